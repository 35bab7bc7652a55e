/*
 * Compares and merges connection lists by identity, the pair of type and file name, and masks
 * profile contents for logging. Merge works on the cloud record in two passes: additions and
 * changes found by comparing current with cache, then removals. On a first synchronisation
 * workaroundNetwork only adds, as there is no cache to tell a removal from an unknown connection.
 * Both rely on FirstPositions, so where an identity occurs twice the first entry is the one
 * compared or updated.
 */
#include "sync/modules/network.h"

#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii_fold.h"

namespace tavrin::sync::modules {
namespace {

// One text per identity; the length prefix keeps ("a", "bc") and ("ab", "c") apart.
std::string Identity(std::string_view type, std::string_view filename) {
    // ("a", "bc") gives "1:abc" and ("ab", "c") gives "2:abc"; without the length both would be
    // "abc".
    return fmt::format("{}:{}{}", type.size(), type, filename);
}
std::string Identity(const Connection& c) { return Identity(c.type, c.filename); }

// Identity -> position of its first connection. Lists come from other machines and may be
// long; lookups through this index keep merge and equality linear.
std::unordered_map<std::string, std::size_t> FirstPositions(const ConnectionList& list) {
    std::unordered_map<std::string, std::size_t> index;
    index.reserve(list.size());
    // try_emplace leaves an existing key alone, so a repeated identity keeps its lowest position,
    // the same entry Get would return.
    for (std::size_t i = 0; i < list.size(); ++i) index.try_emplace(Identity(list[i]), i);
    return index;
}

void HideContents(nlohmann::json& j) {
    if (j.is_array()) {
        for (auto& e : j) HideContents(e);
    } else if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) {
            // The whole value is replaced whatever its type, so nothing nested under the key
            // survives.
            if (EqualFoldAscii(it.key(), "contents")) *it = "<hidden>";
            else HideContents(*it);
        }
    }
}

}  // namespace

std::string NetworkLogText(std::string_view record) {
    // With exceptions turned off, a parse failure comes back as a discarded value, and only the
    // byte count is reported.
    auto j = nlohmann::json::parse(record, nullptr, false);
    if (j.is_discarded()) return fmt::format("<{} bytes, not JSON>", record.size());
    HideContents(j);
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const Connection* ConnectionList::Get(std::string_view type, std::string_view filename) const {
    for (const auto& c : *this)
        if (c.type == type && c.filename == filename) return &c;
    return nullptr;
}

Connection* ConnectionList::Get(std::string_view type, std::string_view filename) {
    // as_const selects the const overload; without it this function would call itself forever.
    // Casting const away is allowed because this list is itself not const.
    return const_cast<Connection*>(std::as_const(*this).Get(type, filename));
}

ConnectionList ConnectionList::Delete(std::string_view type, std::string_view filename) const {
    ConnectionList out;
    for (const auto& c : *this)
        if (c.type != type || c.filename != filename) out.push_back(c);
    return out;
}

bool ConnectionList::Equal(const ConnectionList& other) const {
    if (size() != other.size()) return false;
    const auto index = FirstPositions(*this);
    for (const auto& theirs : other) {
        auto it = index.find(Identity(theirs));
        if (it == index.end() || (*this)[it->second].contents != theirs.contents) {
            // Only type and file name are printed, never the contents.
            std::fputs(fmt::format("[Network] not equal: {} {}\n", theirs.type, theirs.filename).c_str(), stderr);
            return false;
        }
    }
    return true;
}

bool Network::Equal(const DataIFC& other) const {
    const auto* o = dynamic_cast<const Network*>(&other);
    return o && connections.Equal(o->connections);
}

Result<> Network::Merge(const DataIFC& current, const DataIFC& cache) {
    const auto* cur = dynamic_cast<const Network*>(&current);
    // Both type checks come before the first change, so a failed merge leaves the cloud record
    // untouched.
    if (!cur) return Fail(WrongModule("Merge", kName, current));
    const auto* cached = dynamic_cast<const Network*>(&cache);
    if (!cached) return Fail(WrongModule("Merge", kName, cache));

    // Changed or new here: the cloud's entry takes the contents, or the connection is added.
    const auto cache_index = FirstPositions(cached->connections);
    auto cloud_index = FirstPositions(connections);
    for (const auto& c : cur->connections) {
        const std::string id = Identity(c);
        // An entry unchanged since the cache is skipped, so the cloud's state stands: with
        // contents 1 in cache and current but 2 in the cloud, 2 stays, and a connection already
        // gone from the cloud is not brought back.
        if (auto it = cache_index.find(id); it != cache_index.end() && cached->connections[it->second] == c) continue;
        if (auto it = cloud_index.find(id); it != cloud_index.end()) {
            connections[it->second].contents = c.contents;
        } else {
            // The index must record the size before push_back, which is the new entry's position;
            // a later duplicate in current then updates that entry.
            cloud_index.emplace(id, connections.size());
            connections.push_back(c);
        }
    }

    // Removed here: gone from the cloud too, every entry of that identity.
    std::unordered_set<std::string> present;
    // Removal is judged by identity alone: a connection in the cache but not in current is erased
    // even if its contents in the cloud have changed meanwhile.
    present.reserve(cur->connections.size());
    for (const auto& c : cur->connections) present.insert(Identity(c));
    std::unordered_set<std::string> removed;
    for (const auto& c : cached->connections)
        if (std::string id = Identity(c); !present.contains(id)) removed.insert(std::move(id));
    if (!removed.empty())
        std::erase_if(connections, [&](const Connection& c) { return removed.contains(Identity(c)); });
    return {};
}

bool workaroundNetwork(DataIFC& cloud, const DataIFC& current) {
    auto* cl = dynamic_cast<Network*>(&cloud);
    const auto* cur = dynamic_cast<const Network*>(&current);
    if (!cl || !cur) return false;
    if (cl->connections.empty()) {
        cl->connections = cur->connections;
        return true;
    }
    if (cur->connections.empty()) return false;
    auto known = FirstPositions(cl->connections);
    bool appended = false;
    for (const auto& c : cur->connections) {
        // Inserting succeeds only for an identity not seen before, so known connections keep the
        // cloud's contents and a duplicate in current is added once.
        if (known.try_emplace(Identity(c), cl->connections.size()).second) {
            cl->connections.push_back(c);
            appended = true;
        }
    }
    return appended;
}

}  // namespace tavrin::sync::modules

