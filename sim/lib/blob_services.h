// Stand-ins for the two object stores whose requests the cloud service signs: an UpYun
// REST store (bucket as the first path element, one directory level per listing, paged
// by "x-list-iter", errors in "X-Error-Code") and a UCloud store (bucket in the host name,
// flat listings paged by "marker", errors as {"RetCode", "ErrMsg"}).
//
// Both refuse a request that lacks the hook's Authorization and Date headers or whose
// signature is not the one SyncStoreService::Sign hands out for it, and refuse an upload
// whose Content-MD5 does not match its body. Tests inject faults by method and path:
//
//     upyun.Inject({.method = "GET", .path_prefix = "/bkt/users/",
//                   .fault = BlobFault::Cut(10)});
//     ucloud.Inject({.listing = true, .skip = 1, .fault = BlobFault::Down()});
//
// Plain HTTP, or TLS with a fresh test CA whose certificate also names `dns_names`
// (UCloud requests go to "<bucket>.<host>", so tests use host "localhost:PORT" and name
// "<bucket>.localhost").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/web_server.h"

namespace tavrin::sim {

struct BlobFault {
    enum class Kind { Refuse, Cut, Slow, RepeatToken, Down };
    Kind kind = Kind::Refuse;
    int status = 503;       // Refuse
    std::string code;       // Refuse: X-Error-Code (UpYun) or RetCode (UCloud)
    std::string msg;        // Refuse: the UCloud ErrMsg
    std::size_t bytes = 0;  // Cut: body bytes sent before the connection is cut
    std::chrono::milliseconds delay{0};  // Slow: before the answer

    static BlobFault Refuse(int status, std::string code, std::string msg = "refused") {
        return {.kind = Kind::Refuse, .status = status, .code = std::move(code), .msg = std::move(msg)};
    }
    // The service's own answer with its body cut after `bytes`.
    static BlobFault Cut(std::size_t bytes) { return {.kind = Kind::Cut, .bytes = bytes}; }
    static BlobFault Slow(std::chrono::milliseconds d) { return {.kind = Kind::Slow, .delay = d}; }
    // A listing answers with the continuation token it was asked with (paging forever).
    static BlobFault RepeatToken() { return {.kind = Kind::RepeatToken}; }
    // The connection is closed without an answer.
    static BlobFault Down() { return {.kind = Kind::Down}; }
};

struct BlobFaultRule {
    std::string method = "*";  // "*": any (HEAD is its own method)
    std::string path_prefix;   // of the decoded path; empty: any
    bool listing = false;      // only listing requests
    int skip = 0;              // matching requests let through first
    int times = 1;             // 0: until cleared
    BlobFault fault;
};

struct StoredBlob {
    std::string body;
    std::string content_type;
    int64_t mtime = 0;  // Unix seconds
    std::map<std::string, std::string> meta;  // UpYun user metadata, names lower case
};

class BlobService {
public:
    struct Options {
        std::string bucket = "tavrin-blobs";
        bool tls = false;
        std::vector<std::string> dns_names;  // TLS: further names of the certificate
        bool record = true;                  // keep the received requests (benchmarks turn it off)
        int page_size = 100;                 // most listing entries in one answer
    };

    virtual ~BlobService();
    BlobService(const BlobService&) = delete;
    BlobService& operator=(const BlobService&) = delete;

    int port() const { return web_.port(); }
    const std::string& bucket() const { return bucket_; }
    std::string scheme() const { return tls_ ? "https" : "http"; }
    const std::string& ca_file() const { return web_.ca_file(); }  // TLS only

    void Inject(BlobFaultRule rule);
    void ClearFaults();
    // Stops answering: every later request finds the port closed.
    void Stop() { web_.Stop(); }

    // The objects behind the driver's back.
    void PutObject(const std::string& key, StoredBlob blob);
    std::optional<StoredBlob> Object(const std::string& key) const;
    std::vector<std::string> Keys() const;
    void ClearObjects();

    std::vector<Received> Requests() const { return web_.Requests(); }
    void ClearRequests() { web_.ClearRequests(); }
    // Since the last ClearRequests, recorded or not: distinct client connections, requests.
    int Connections() const { return web_.Connections(); }
    int RequestCount() const { return web_.RequestCount(); }

protected:
    explicit BlobService(Options opts);
    // Starts answering as the service: until then every request finds 404. The service's
    // own part (the derived class) must be ready.
    void Start();

    struct Call {
        const Received& r;
        bool listing = false;
        bool repeat_token = false;
    };

    // The service's own answer to an authenticated request.
    virtual Reply Serve(const Call& c) = 0;
    virtual bool IsListing(const Received& r) const = 0;
    // The path the signature covers, or nullopt when the request is not for this bucket.
    virtual std::optional<std::string> SignedPath(const Received& r) const = 0;
    virtual Reply Error(int status, const std::string& code, const std::string& msg) const = 0;

    static int64_t Now();
    // The answer to a read of `b`: its body, type and time.
    static Reply Read(const StoredBlob& b);

    mutable std::mutex mu_;
    std::map<std::string, StoredBlob> objects_;
    const std::string bucket_;
    const int page_size_;

private:
    Reply Answer(const Received& r);
    std::optional<Reply> Authenticate(const Received& r) const;

    const bool tls_;
    Armed<BlobFaultRule> faults_;
    WebServer web_;  // last: made when the rest is ready, stopped first
};

class UpyunService final : public BlobService {
public:
    explicit UpyunService(Options opts = {});
    ~UpyunService() override { Stop(); }  // no request may reach Serve once this part is gone
    // "127.0.0.1:PORT", the driver's host.
    std::string host() const;

protected:
    Reply Serve(const Call& c) override;
    bool IsListing(const Received& r) const override;
    std::optional<std::string> SignedPath(const Received& r) const override;
    Reply Error(int status, const std::string& code, const std::string& msg) const override;
};

class UcloudService final : public BlobService {
public:
    explicit UcloudService(Options opts = {});
    ~UcloudService() override { Stop(); }
    // "localhost:PORT": the driver sends to "<bucket>.localhost:PORT", which libcurl takes
    // to the loopback address.
    std::string host() const;

protected:
    Reply Serve(const Call& c) override;
    bool IsListing(const Received& r) const override;
    std::optional<std::string> SignedPath(const Received& r) const override;
    Reply Error(int status, const std::string& code, const std::string& msg) const override;
};

}  // namespace tavrin::sim
