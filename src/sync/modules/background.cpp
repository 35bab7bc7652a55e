/*
 * Compares, merges and completes background records, working between the plain URI fields and the
 * per-image file entries. Parse turns URIs into entries carrying a content sum; Equal and Merge
 * rely on those entries, because they judge images by cloud name and sum and not by path. GenCache
 * goes the other way and rebuilds URIs from entries. Merge changes the cloud's record in place,
 * taking from the local one what differs from the cached one.
 */
#include "sync/modules/background.h"

#include <fmt/format.h>

#include "common/log.h"
#include "sync/modules/background_files.h"

namespace tavrin::sync::modules {

bool FileList::Equal(const FileList& other) const {
    if (size() != other.size()) return false;
    for (std::size_t i = 0; i < size(); ++i)
        if (!(*this)[i].Equal(other[i])) return false;
    return true;
}

List<std::string> FileList::Files() const {
    List<std::string> out;
    out.reserve(size());
    for (const auto& f : *this) out.push_back(f.uri);
    return out;
}

void FileList::ChangeURI(std::string old_uri, const std::string& new_uri) {
    if (old_uri == new_uri) return;
    for (auto& f : *this)
        if (f.uri == old_uri) f.uri = new_uri;
}

namespace {

// Entries that are missing compare equal only to missing ones.
bool SameImage(const std::optional<File>& a, const std::optional<File>& b) {
    if (a.has_value() != b.has_value()) return false;
    // Both are present or both absent by now, so testing one is enough before dereferencing the
    // two.
    return !a || a->Equal(*b);
}

}  // namespace

bool Background::Equal(const DataIFC& other) const {
    const auto* o = dynamic_cast<const Background*>(&other);
    if (!o || version != o->version) return false;
    if (version == "2.0") {
        if (!Same(slide_show_config, o->slide_show_config) || !Same(wallpaper_uris, o->wallpaper_uris)) return false;
        for (const auto& [key, entry] : wallpaper) {
            auto it = o->wallpaper.find(key);
            if (it != o->wallpaper.end() && !entry.Equal(it->second)) return false;
        }
    } else if (version == "1.0") {
        // A running slideshow replaces the per-workspace images altogether.
        if (!slide_show.empty() || !o->slide_show.empty()) return slide_show == o->slide_show;
        if (!workspace.Equal(o->workspace)) return false;
    }
    return SameImage(greeter, o->greeter);
}

// Fields without entries behind them keep their URIs, so a record that has no workspace entries
// does not lose its list.
DataIFC& Background::GenCache(const DataIFC& /*current*/) {
    if (greeter) greeter_background = greeter->uri;
    if (!workspace.empty()) background_uris = workspace.Files();
    if (!wallpaper.empty()) {
        // A fresh map drops keys that have no entry.
        Map<std::string> uris;
        for (const auto& [key, entry] : wallpaper) uris[key] = entry.uri;
        wallpaper_uris = std::move(uris);
    }
    return *this;
}

Result<> Background::Merge(const DataIFC& current, const DataIFC& cache) {
    const auto* cur = dynamic_cast<const Background*>(&current);
    if (!cur) return Fail(WrongModule("Merge", kName, current));
    const auto* cached = dynamic_cast<const Background*>(&cache);
    if (!cached) return Fail(WrongModule("Merge", kName, cache));

    version = cur->version;
    if (!Same(cur->slide_show_config, cached->slide_show_config)) slide_show_config = cur->slide_show_config;
    // URIs and entries are taken together as whole maps, so a local change to one key also
    // replaces the cloud's other keys.
    if (!Same(cur->wallpaper_uris, cached->wallpaper_uris)) {
        wallpaper_uris = cur->wallpaper_uris;
        wallpaper = cur->wallpaper;
    }
    if (cur->slide_show != cached->slide_show) slide_show = cur->slide_show;

    if (cur->greeter && cached->greeter) {
        if (!cur->greeter->Equal(*cached->greeter)) {
            greeter = cur->greeter;
        } else if (greeter) {
            // Same image, possibly moved here: the cloud keeps its entry, with our path.
            greeter->uri = cur->greeter->uri;
        } else {
            // The cloud has no entry to keep; ours loses nothing.
            greeter = cur->greeter;
            greeter_background = greeter->uri;
        }
    } else if (cur->greeter) {
        greeter = cur->greeter;
        greeter_background = greeter->uri;
    }

    // Slots are merged by position: an unchanged local slot keeps the cloud's image, a changed or
    // new one wins, and extra cloud slots stay. With cached [A, B], local [A, C] and cloud [D, B,
    // E] the result is [D, C, E], D now carrying A's path.
    const std::size_t n = workspace.size();
    for (std::size_t i = 0; i < cur->workspace.size(); ++i) {
        const File& mine = cur->workspace[i];
        if (i < cached->workspace.size() && i < n) {
            if (mine.Equal(cached->workspace[i])) {
                workspace.ChangeURI(workspace[i].uri, mine.uri);
            } else {
                workspace[i] = mine;
            }
        } else if (i < n) {
            workspace[i] = mine;
        } else {
            workspace.push_back(mine);
        }
    }
    if (!cur->workspace.empty()) background_uris = workspace.Files();

    if (log::DebugEnabled()) {
        auto text = ToJSON();
        LOG_DEBUG("[background local change] merge end : {}", text ? *text : text.error().Text());
    }
    return {};
}

void Background::Parse() {
    // Workspace entries alone are not enough to stop: a greeter URI without its entry makes
    // everything below run, and the workspace and wallpapers are rebuilt too.
    if (!workspace.empty() && (greeter_background.empty() || greeter)) return;

    FileList files;
    // Five URIs give workspace0 to workspace3; the fifth gets no entry.
    for (std::size_t i = 0; i < background_uris.size() && i < 4; ++i) {
        const std::string& uri = background_uris[i];
        files.push_back({uri, fmt::format("workspace{}", i), Md5OrName(uri)});
    }
    workspace = std::move(files);

    Map<File> wallpapers;
    for (const auto& [key, uri] : wallpaper_uris) wallpapers[key] = File{uri, key, Md5OrName(uri)};
    wallpaper = std::move(wallpapers);

    if (!greeter_background.empty()) {
        greeter = File{greeter_background, "greeter", Md5OrName(greeter_background)};
    } else {
        // Present but empty: Upload and Download skip it by its empty URI.
        greeter = File{};
    }
}

}  // namespace tavrin::sync::modules
