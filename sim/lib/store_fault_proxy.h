// A fault proxy in front of an S3-compatible store (s3rver in tests and the sandbox). It
// passes every request through unchanged, except those an armed fault takes: for requests
// whose method and key match a pattern, the Nth is answered with a 500 or 503, has the
// store's answer cut halfway (an answer without a body: the connection is closed instead
// of answering, after the store has done the work), has the store's answer held back for a
// while, or is told that the token expired.
//
//     StoreFaultProxy proxy(s3.endpoint());
//     proxy.Arm({.method = "PUT", .key = "*/index.*", .kind = StoreFault::Kind::Status503});
//     proxy.Arm({.method = "LIST", .key = "*/dock", .kind = StoreFault::Kind::Cut}, /*nth=*/2);
//
// The key of a request is the object key: the decoded path without the bucket. A listing
// (a GET of the bucket itself) has the method "LIST" and its "prefix" as key. A pattern is a
// shell glob over the whole key ("*" also crosses "/"); method "*" matches any.
//
// Programs and scripts drive it over HTTP on the proxy's own port (the paths cannot be an
// S3 bucket's: bucket names have no "_"):
//   POST /_fault/arm    {"method": "PUT", "key": "*/index.*", "kind": "503", "nth": 1,
//                        "times": 1, "stall_ms": 2000}      kinds: 500 503 cut stall expired
//   POST /_fault/clear  disarm everything and forget what fired
//   GET  /_fault/fired  [{"method", "key", "kind"}, ...] in the order they fired
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/web_server.h"

namespace tavrin::sim {

struct StoreFault {
    enum class Kind { Status500, Status503, Cut, Stall, ExpiredToken };

    std::string method = "*";  // GET, PUT, DELETE, HEAD, LIST or "*"
    std::string key = "*";     // glob over the object key (LIST: the prefix)
    Kind kind = Kind::Status503;
    // Stall: how long the store's answer is held back. A client whose patience is shorter
    // gives up first, though the store has done what was asked.
    std::chrono::milliseconds stall{2000};

    bool Matches(const std::string& method, const std::string& key) const;
    nlohmann::json ToJSON() const;
    static std::optional<StoreFault> FromJSON(const nlohmann::json& j);
};

std::string KindName(StoreFault::Kind k);

// One fault that was applied.
struct FiredFault {
    std::string method, key;
    StoreFault::Kind kind;
};

class StoreFaultProxy {
public:
    // `upstream`: the store's base address, "http://127.0.0.1:PORT" or "127.0.0.1:PORT".
    explicit StoreFaultProxy(std::string upstream, int port = 0);
    ~StoreFaultProxy();
    StoreFaultProxy(const StoreFaultProxy&) = delete;
    StoreFaultProxy& operator=(const StoreFaultProxy&) = delete;

    // The `nth` request from now that the fault matches (1: the next one) and the
    // `times` - 1 matching ones after it (0: every one until cleared) take the fault.
    void Arm(StoreFault fault, int nth = 1, int times = 1);
    void Clear();  // disarms every fault and forgets what fired
    std::vector<FiredFault> Fired() const;

    int port() const { return web_->port(); }
    std::string url() const { return web_->url(); }
    // "127.0.0.1:PORT", what an S3 client takes as its endpoint.
    std::string endpoint() const;

private:
    Reply Handle(const Received& r);
    Reply Forward(const Received& r) const;

    std::string upstream_host_;
    int upstream_port_ = 0;
    Armed<StoreFault> armed_;
    mutable std::mutex mu_;
    std::vector<FiredFault> fired_;
    std::unique_ptr<WebServer> web_;  // last: made when the rest is ready, stopped first
};

}  // namespace tavrin::sim
