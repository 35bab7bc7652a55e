// The stand-in for the object store behind the app file store: an HTTP(S) server on
// 127.0.0.1 that serves objects only through signed addresses it (or whoever holds its
// secret) made, and checks what a real store checks:
//
//   - the signature in the address covers the method, the Content-MD5, the expiry and the
//     object's path, made with the store's secret: any other address is refused with 403
//     SignatureDoesNotMatch;
//   - the address expires: 403 AccessDenied after its time;
//   - a PUT's Content-MD5 must equal the body's digest: 400 BadDigest otherwise;
//   - a missing object answers 404 with an XML error body (Code NoSuchKey).
//
// A GET answers the object with its Content-MD5. Tests make it answer slowly, cut the body
// short, stall, send a wrong Content-MD5 or refuse, for a number of requests:
//
//     store.SetFault({.kind = PresignedStore::FaultKind::Cut, .after = 100}, 1);
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/web_server.h"

namespace tavrin::sim {

class PresignedStore {
public:
    struct Options {
        bool tls = false;
        std::string bucket = "app-files";
        std::string secret = "sim-store-secret";
        std::string ca_dir;  // with tls: where the test CA goes (empty: a temp dir of its own)
    };
    enum class FaultKind { None, Slow, Cut, Stall, WrongMd5, Refuse };
    struct Fault {
        FaultKind kind = FaultKind::None;
        std::chrono::milliseconds delay {0};  // Slow: before answering; Stall: after `after` bytes
        std::size_t after = 0;                // Cut/Stall: body bytes sent first
        int status = 503;                     // Refuse
        std::string code = "ServiceUnavailable";
    };
    struct Object {
        std::string data;
        std::string md5_b64;
    };
    // One request as it arrived.
    struct Request {
        std::string method;
        std::string path;
        std::string query;
        std::string content_md5;
        int status = 0;  // what it was answered
    };

    PresignedStore();
    explicit PresignedStore(Options opts);
    PresignedStore(const PresignedStore&) = delete;
    PresignedStore& operator=(const PresignedStore&) = delete;

    std::string url() const { return web_.url(); }  // "http(s)://127.0.0.1:PORT"
    const std::string& ca_file() const { return web_.ca_file(); }
    const std::string& bucket() const { return opts_.bucket; }

    // A signed address for `method` ("PUT" or "GET") on `object`, valid for `ttl`. A PUT
    // address is bound to the Content-MD5 (base64) the upload must carry.
    std::string Sign(const std::string& method, const std::string& object, const std::string& content_md5_b64,
                     std::chrono::seconds ttl) const;

    std::optional<Object> Get(const std::string& object) const;
    // Size and digest without a copy of the data.
    struct Info {
        std::size_t size = 0;
        std::string md5_b64;
    };
    std::optional<Info> Describe(const std::string& object) const;
    void Put(const std::string& object, std::string data);
    bool Remove(const std::string& object);
    void RemoveAll();
    std::size_t Count() const;

    // The next `times` object requests (0: until cleared) meet `fault`.
    void SetFault(Fault fault, int times = 0);
    void ClearFault();
    // Whether GET answers carry Content-MD5 (a real store leaves it out for some objects).
    void SendContentMd5(bool on);

    std::vector<Request> Requests() const;
    void ClearRequests() { web_.ClearRequests(); }

private:
    Reply Answer(const Received& r);
    Reply Serve(const Received& r, const Fault& fault);

    const Options opts_;

    mutable std::mutex mu_;
    std::map<std::string, Object> objects_;
    bool send_md5_ = true;
    Armed<Fault> faults_;
    WebServer web_;  // last: made when the rest is ready, stopped first
};

}  // namespace tavrin::sim
