#include "lib/blob_services.h"

#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "lib/sync_store_routes.h"
#include "lib/test_ca.h"

namespace tavrin::sim {
namespace {

using nlohmann::json;

constexpr const char* kUpyunEndMarker = "g2gCZAAEbmV4dGQAA2VvZg";

std::string Md5Hex(const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        hex.push_back(kHex[out[i] >> 4]);
        hex.push_back(kHex[out[i] & 15]);
    }
    return hex;
}

std::string HttpDate(int64_t secs) {
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

std::optional<int> PositiveInt(const std::string& s) {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::nullopt;
    return v;
}

// A field of the UpYun listing, quoted when it holds a separator or a quote.
std::string ListField(const std::string& s) {
    if (s.find_first_of("\t\n\r\"") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    return out + "\"";
}

std::string HexOf(const std::string& s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

std::optional<std::string> UnHex(std::string_view s) {
    if (s.size() % 2) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        unsigned v = 0;
        auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
        if (ec != std::errc() || p != s.data() + i + 2) return std::nullopt;
        out.push_back(static_cast<char>(v));
    }
    return out;
}

}  // namespace

BlobService::BlobService(Options opts)
    : bucket_(std::move(opts.bucket)),
      page_size_(opts.page_size),
      tls_(opts.tls),
      record_(opts.record),
      server_({.who = "blob stand-in",
               .tls = opts.tls,
               .dns_names = opts.dns_names,
               .keep_alive_seconds = 2,
               .keep_alive_max = 100000},
              [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); }) {}

void BlobService::Start() { server_.Start(); }

BlobService::~BlobService() { Stop(); }

void BlobService::Stop() { server_.Stop(); }

int64_t BlobService::Now() { return static_cast<int64_t>(std::time(nullptr)); }

void BlobService::Inject(BlobFaultRule rule) {
    std::lock_guard lock(mu_);
    faults_.push_back(std::move(rule));
}

void BlobService::ClearFaults() {
    std::lock_guard lock(mu_);
    faults_.clear();
}

void BlobService::PutObject(const std::string& key, StoredBlob blob) {
    std::lock_guard lock(mu_);
    if (blob.mtime == 0) blob.mtime = Now();
    objects_[key] = std::move(blob);
}

std::optional<StoredBlob> BlobService::Object(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> BlobService::Keys() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [k, v] : objects_) out.push_back(k);
    return out;
}

void BlobService::ClearObjects() {
    std::lock_guard lock(mu_);
    objects_.clear();
}

std::vector<Received> BlobService::Requests() const {
    std::lock_guard lock(mu_);
    return received_;
}

void BlobService::ClearRequests() {
    std::lock_guard lock(mu_);
    received_.clear();
    ports_.clear();
    count_ = 0;
}

int BlobService::Connections() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(ports_.size());
}

int BlobService::RequestCount() const {
    std::lock_guard lock(mu_);
    return count_;
}

std::optional<BlobFault> BlobService::TakeFault(const Received& r, bool listing) {
    std::lock_guard lock(mu_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->method != "*" && it->method != r.method) continue;
        if (!r.path.starts_with(it->path_prefix)) continue;
        if (it->listing && !listing) continue;
        if (it->skip > 0) {
            --it->skip;
            return std::nullopt;
        }
        BlobFault f = it->fault;
        if (it->times > 0 && --it->times == 0) faults_.erase(it);
        return f;
    }
    return std::nullopt;
}

std::optional<BlobService::Answer> BlobService::Authenticate(const Received& r) const {
    std::string auth = r.Header("Authorization"), date = r.Header("Date");
    if (auth.empty() || date.empty()) return Error(401, "40100002", "authorization and date required");
    auto path = SignedPath(r);
    if (!path) return Error(401, "40100012", "bucket not exist");
    if (auth != SyncStoreService::Sign(r.method, *path, r.Header("Content-MD5"), date))
        return Error(401, "40100005", "signature error");
    return std::nullopt;
}

void BlobService::Dispatch(const httplib::Request& req, httplib::Response& res) {
    Call c{.req = req};
    Received& r = c.r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    for (const auto& [n, v] : req.params) r.query.emplace_back(n, v);
    for (const auto& [n, v] : req.headers) {
        if (n == "REMOTE_ADDR" || n == "REMOTE_PORT" || n == "LOCAL_ADDR" || n == "LOCAL_PORT") continue;
        r.headers.emplace_back(n, v);
    }
    r.remote_port = req.remote_port;
    {
        std::lock_guard lock(mu_);
        ++count_;
        ports_.insert(req.remote_port);
        if (record_) {
            received_.push_back(r);
            received_.back().body = req.body;
        }
    }
    c.listing = IsListing(r);

    auto fault = TakeFault(r, c.listing);
    using Kind = BlobFault::Kind;
    if (fault && fault->kind == Kind::Down) {
        ShutdownConnection(req.local_port, req.remote_port);
        res.status = 500;
        return;
    }
    if (fault && fault->kind == Kind::Slow) std::this_thread::sleep_for(fault->delay);
    c.repeat_token = fault && fault->kind == Kind::RepeatToken;

    Answer a;
    if (auto refused = Authenticate(r)) a = std::move(*refused);
    else if (fault && fault->kind == Kind::Refuse) a = Error(fault->status, fault->code, fault->msg);
    else a = Serve(c);

    res.status = a.status;
    for (const auto& [n, v] : a.headers) res.set_header(n, v);
    if (!fault || fault->kind != Kind::Cut || req.method == "HEAD") {
        res.set_content(a.body, a.content_type.c_str());
        return;
    }
    auto body = std::make_shared<std::string>(std::move(a.body));
    std::size_t first = std::min(fault->bytes, body->size());
    res.set_content_provider(body->size(), a.content_type,
                             [body, first](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset >= first) return false;
                                 sink.write(body->data() + offset, first - offset);
                                 return true;
                             });
}

// ---------------------------------------------------------------- UpYun

UpyunService::UpyunService(Options opts) : BlobService(std::move(opts)) { Start(); }

std::string UpyunService::host() const { return "127.0.0.1:" + std::to_string(port()); }

bool UpyunService::IsListing(const Received& r) const {
    return r.method == "GET" && (r.path.ends_with('/') || r.path == "/" + bucket_);
}

std::optional<std::string> UpyunService::SignedPath(const Received& r) const {
    if (r.path != "/" + bucket_ && !r.path.starts_with("/" + bucket_ + "/")) return std::nullopt;
    return r.path;
}

BlobService::Answer UpyunService::Error(int status, const std::string& code, const std::string& msg) const {
    Answer a{.status = status, .content_type = "application/json"};
    if (!code.empty()) a.headers.emplace_back("X-Error-Code", code);
    long n = std::strtol(code.c_str(), nullptr, 10);
    a.body = json{{"msg", msg}, {"code", n}, {"id", "sim"}}.dump();
    return a;
}

BlobService::Answer UpyunService::Serve(Call& c) {
    const Received& r = c.r;
    std::string rel = r.path.size() > bucket_.size() + 1 ? r.path.substr(bucket_.size() + 2) : std::string();
    std::lock_guard lock(mu_);

    if (c.listing) {
        // One directory level: files, and the folders that hold deeper objects.
        std::map<std::string, std::pair<bool, const StoredBlob*>> entries;  // name -> (folder, object)
        for (auto it = objects_.lower_bound(rel); it != objects_.end() && it->first.starts_with(rel); ++it) {
            std::string rest = it->first.substr(rel.size());
            auto slash = rest.find('/');
            if (slash == std::string::npos) entries[rest] = {false, &it->second};
            else entries.emplace(rest.substr(0, slash), std::pair{true, nullptr});
        }
        if (!rel.empty() && entries.empty()) return Error(404, "40400001", "file or directory not found");
        int limit = std::min(PositiveInt(r.Header("X-List-Limit")).value_or(page_size_), page_size_);
        std::string iter = r.Header("X-List-Iter");
        auto it = entries.begin();
        if (!iter.empty()) {
            if (iter == kUpyunEndMarker) it = entries.end();
            else if (auto after = iter.starts_with("it-") ? UnHex(iter.substr(3)) : std::nullopt)
                it = entries.upper_bound(*after);
            else return Error(400, "40000001", "bad list iter");
        }
        Answer a{.content_type = "text/plain"};
        std::string last;
        for (int n = 0; it != entries.end() && n < limit; ++it, ++n) {
            const auto& [name, e] = *it;
            if (!a.body.empty()) a.body.push_back('\n');
            a.body += ListField(name) + "\t" + (e.first ? "F" : "N") + "\t" +
                      std::to_string(e.second ? e.second->body.size() : 0) + "\t" +
                      std::to_string(e.second ? e.second->mtime : Now());
            last = name;
        }
        std::string next = it == entries.end() ? std::string(kUpyunEndMarker) : "it-" + HexOf(last);
        if (c.repeat_token && !iter.empty()) next = iter;
        a.headers.emplace_back("x-upyun-list-iter", next);
        return a;
    }

    if (r.method == "PUT") {
        if (rel.empty() || rel.ends_with('/')) return Error(400, "40000002", "bad file name");
        std::string md5 = r.Header("Content-MD5");
        if (!md5.empty() && strcasecmp(md5.c_str(), Md5Hex(c.req.body).c_str()) != 0)
            return Error(400, "40000006", "Content-MD5 not match");
        StoredBlob b{.body = c.req.body, .content_type = r.Header("Content-Type"), .mtime = Now()};
        for (const auto& [n, v] : r.headers) {
            if (n.size() <= 13 || strncasecmp(n.c_str(), "x-upyun-meta-", 13) != 0) continue;
            std::string key = n.substr(13);
            for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            b.meta[key] = v;
        }
        objects_[rel] = std::move(b);
        return Answer{};
    }

    auto obj = objects_.find(rel);
    if (obj == objects_.end()) return Error(404, "40400001", "file or directory not found");
    if (r.method == "DELETE") {
        objects_.erase(obj);
        return Answer{};
    }
    const StoredBlob& b = obj->second;
    Answer a{.body = b.body, .content_type = b.content_type.empty() ? "application/octet-stream" : b.content_type};
    a.headers.emplace_back("Last-Modified", HttpDate(b.mtime));
    if (r.method == "HEAD") {
        a.headers.emplace_back("x-upyun-file-type", "file");
        a.headers.emplace_back("x-upyun-file-size", std::to_string(b.body.size()));
        a.headers.emplace_back("x-upyun-file-date", std::to_string(b.mtime));
        for (const auto& [k, v] : b.meta) a.headers.emplace_back("x-upyun-meta-" + k, v);
    }
    return a;
}

// ---------------------------------------------------------------- UCloud

UcloudService::UcloudService(Options opts) : BlobService(std::move(opts)) { Start(); }

std::string UcloudService::host() const { return "localhost:" + std::to_string(port()); }

bool UcloudService::IsListing(const Received& r) const {
    if (r.method != "GET" || r.path != "/") return false;
    for (const auto& [n, v] : r.query)
        if (n == "list") return true;
    return false;
}

std::optional<std::string> UcloudService::SignedPath(const Received& r) const {
    // The bucket is the first label of the host name.
    if (!r.Header("Host").starts_with(bucket_ + ".")) return std::nullopt;
    if (IsListing(r)) return std::string();
    return r.path.empty() ? std::string() : r.path.substr(1);
}

BlobService::Answer UcloudService::Error(int status, const std::string& code, const std::string& msg) const {
    long n = code.empty() ? -1 : std::strtol(code.c_str(), nullptr, 10);
    return Answer{.status = status, .body = json{{"RetCode", n}, {"ErrMsg", msg}}.dump(),
                  .content_type = "application/json"};
}

BlobService::Answer UcloudService::Serve(Call& c) {
    const Received& r = c.r;
    std::lock_guard lock(mu_);

    if (c.listing) {
        std::string prefix = r.Query("prefix"), marker = r.Query("marker");
        int limit = std::min(PositiveInt(r.Query("limit")).value_or(page_size_), page_size_);
        json set = json::array();
        auto it = marker.empty() ? objects_.lower_bound(prefix) : objects_.upper_bound(marker);
        if (!marker.empty() && it != objects_.end() && it->first < prefix) it = objects_.lower_bound(prefix);
        std::string last;
        for (int n = 0; it != objects_.end() && it->first.starts_with(prefix) && n < limit; ++it, ++n) {
            set.push_back({{"BucketName", bucket_},
                           {"FileName", it->first},
                           {"Hash", Md5Hex(it->second.body)},
                           {"MimeType", it->second.content_type},
                           {"Size", it->second.body.size()},
                           {"CreateTime", it->second.mtime},
                           {"ModifyTime", it->second.mtime}});
            last = it->first;
        }
        bool more = it != objects_.end() && it->first.starts_with(prefix);
        std::string next = more ? last : std::string();
        if (c.repeat_token && !marker.empty()) next = marker;
        return Answer{.body = json{{"BucketName", bucket_}, {"BucketId", "sim-" + bucket_}, {"NextMarker", next},
                                   {"DataSet", set}}
                                  .dump(),
                      .content_type = "application/json"};
    }

    std::string key = r.path.size() > 1 ? r.path.substr(1) : std::string();
    if (key.empty()) return Error(400, "-1", "no file name");
    if (r.method == "POST" || r.method == "PUT") {
        std::string md5 = r.Header("Content-MD5");
        if (!md5.empty() && strcasecmp(md5.c_str(), Md5Hex(c.req.body).c_str()) != 0)
            return Error(400, "-148653", "Content-MD5 not match");
        objects_[key] = StoredBlob{.body = c.req.body, .content_type = r.Header("Content-Type"), .mtime = Now()};
        Answer a;
        a.headers.emplace_back("ETag", "\"" + Md5Hex(c.req.body) + "\"");
        return a;
    }
    auto obj = objects_.find(key);
    if (obj == objects_.end()) return Error(404, "-148654", "file not exist");
    if (r.method == "DELETE") {
        objects_.erase(obj);
        return Answer{.status = 204};
    }
    const StoredBlob& b = obj->second;
    Answer a{.body = b.body, .content_type = b.content_type.empty() ? "application/octet-stream" : b.content_type};
    a.headers.emplace_back("Last-Modified", HttpDate(b.mtime));
    a.headers.emplace_back("ETag", "\"" + Md5Hex(b.body) + "\"");
    // A range read of the whole object or its tail; the server cuts the body to the range.
    if (r.method == "GET" && r.HasHeader("Range")) a.status = 206;
    return a;
}

}  // namespace tavrin::sim
