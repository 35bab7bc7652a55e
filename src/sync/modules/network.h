// Network connection profiles. A connection is known by its type and file name; its
// contents are the profile file's bytes.
#pragma once

#include <string>

#include "sync/modules/plain_module.h"

namespace tavrin::sync::modules {

struct Connection {
    std::string type;
    std::string filename;
    Bytes contents;

    bool operator==(const Connection&) const = default;

    static constexpr auto Fields() {
        return std::tuple{F("type", &Connection::type), F("filename", &Connection::filename),
                          F("contents", &Connection::contents)};
    }
};

class ConnectionList : public List<Connection> {
public:
    using List<Connection>::List;

    // The first connection of that type and file name, or nullptr.
    const Connection* Get(std::string_view type, std::string_view filename) const;
    Connection* Get(std::string_view type, std::string_view filename);
    // A new list without any connection of that type and file name, order kept.
    ConnectionList Delete(std::string_view type, std::string_view filename) const;
    // Same length, and every connection of `other` has a same-named one here with the same
    // contents (order does not matter). The first mismatch is written to standard error.
    bool Equal(const ConnectionList& other) const;
};

class Network final : public PlainModule<Network> {
public:
    static constexpr std::string_view kName = "network";

    std::string version;
    ConnectionList connections;

    static constexpr auto Fields() {
        return std::tuple{F("version", &Network::version), F("connections", &Network::connections)};
    }

    // Compares the connection lists only; the version does not count.
    bool Equal(const DataIFC& other) const override;
    // Connections changed or added here reach the cloud list, ones removed here leave it.
    Result<> Merge(const DataIFC& current, const DataIFC& cache) override;
};

// The network record as a log line may show it: connection profiles hold Wi-Fi and VPN
// secrets, so every connection's contents (a key "contents" in any letter case, at any
// depth) become a placeholder. Text that is not JSON is not shown at all.
std::string NetworkLogText(std::string_view record);

// Run on the cloud record when this machine synchronises the module for the first time:
// adds the local connections the cloud does not know yet, so that joining a machine to an
// account never drops its own connections. True when the cloud record changed. False for
// records of any other module.
bool workaroundNetwork(DataIFC& cloud, const DataIFC& current);

}  // namespace tavrin::sync::modules
