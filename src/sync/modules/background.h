// Desktop and login-screen backgrounds. Besides the URIs the record carries one file entry
// per image, and the images themselves travel through the versioned store under
// "background/files/<cloud name>".
//
// Layout "1.0" has one slideshow text and a workspace list; layout "2.0" adds slideshow
// settings and wallpapers per key.
#pragma once

#include <optional>
#include <string>

#include "sync/modules/plain_module.h"
#include "sync/store/versioned_store.h"

namespace tavrin::sync::modules {

// One image: where it is on this machine, its name in the cloud and the MD5 of its content
// (or the URI's last path element when the file could not be read).
struct File {
    std::string uri;
    std::string cloud_name;
    std::string md5;

    bool operator==(const File&) const = default;

    // Same image: same cloud name and content; where it lies does not count.
    bool Equal(const File& other) const { return cloud_name == other.cloud_name && md5 == other.md5; }

    static constexpr auto Fields() {
        return std::tuple{F("uri", &File::uri), F("cloud_name", &File::cloud_name), F("md5", &File::md5)};
    }
};

class FileList : public List<File> {
public:
    using List<File>::List;

    // Same length and File::Equal position by position.
    bool Equal(const FileList& other) const;
    // The URIs in order.
    List<std::string> Files() const;
    // Every entry at `old_uri` moves to `new_uri`. `old_uri` is a copy: callers pass an
    // entry's own URI, which the walk changes.
    void ChangeURI(std::string old_uri, const std::string& new_uri);
};

class Background final : public PlainModule<Background> {
public:
    static constexpr std::string_view kName = "background";

    std::string version;
    std::string greeter_background;
    List<std::string> background_uris;
    std::string slide_show;
    Map<std::string> slide_show_config;
    Map<std::string> wallpaper_uris;
    FileList workspace;
    std::optional<File> greeter;
    Map<File> wallpaper;

    static constexpr auto Fields() {
        return std::tuple{F("version", &Background::version),
                          F("greeter_background", &Background::greeter_background),
                          F("background_uris", &Background::background_uris),
                          F("slide_show", &Background::slide_show),
                          F("slide_show_config", &Background::slide_show_config),
                          F("wallpaper_uris", &Background::wallpaper_uris),
                          F("workspace", &Background::workspace),
                          F("greeter", &Background::greeter),
                          F("wallpaper", &Background::wallpaper)};
    }

    bool Equal(const DataIFC& other) const override;
    // The URI lists rebuilt from the file entries.
    DataIFC& GenCache(const DataIFC& current) override;
    Result<> Merge(const DataIFC& current, const DataIFC& cache) override;

    // Completes a record read from the settings daemon with file entries (workspace from
    // the first four background URIs, wallpapers, greeter). Does nothing when the record
    // already has workspace entries and no greeter is missing.
    void Parse();

    // Sends every image of the record to the store as a new version: wallpapers, then
    // workspace images in order, then the login-screen image. The first failure ends it.
    Result<> Upload(store::VersionedStore& store) const;
    // Makes every image of the record present on this machine: an existing local copy is
    // used, otherwise the latest cloud version is written. Entries handled before a failure
    // keep their new URIs.
    Result<> Download(store::VersionedStore& store);
};

}  // namespace tavrin::sync::modules
