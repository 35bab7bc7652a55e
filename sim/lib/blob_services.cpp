/*
 * Serves two object-store dialects from one in-memory map of objects. Each request enters through
 * Answer, which picks a fault rule, checks the signature and hands accepted requests to the
 * derived class's Serve; the derived class also decides what counts as a listing, which path is
 * signed and how errors look. Serve and the methods that inspect or change objects from outside
 * share objects_ under mu_. The map's key order is what makes prefix listings and paging work.
 */
#include "lib/blob_services.h"

#include <strings.h>

#include <charconv>
#include <cstdlib>
#include <ctime>

#include "lib/digests.h"
#include "lib/sync_store_routes.h"

namespace tavrin::sim {
namespace {

using nlohmann::json;

// The list iterator sent with the last page. It is only compared as a whole; a client that sends
// it back gets an empty page.
constexpr const char* kUpyunEndMarker = "g2gCZAAEbmV4dGQAA2VvZg";

// Accepts the whole string or nothing: "10x", "+5", "0", an empty string and a number too large
// for int all give nullopt, and callers then fall back to the page size.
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
        // An inner quote is doubled, so a"b is sent as "a""b".
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    return out + "\"";
}

}  // namespace

BlobService::BlobService(Options opts)
    : bucket_(std::move(opts.bucket)),
      page_size_(opts.page_size),
      tls_(opts.tls),
      web_({.tls = opts.tls,
            .record = opts.record,
            .server = {.who = "blob stand-in",
                       .dns_names = opts.dns_names,
                       .keep_alive_seconds = 2,
                       .keep_alive_max = 100000}}) {}

// Called from the body of each derived constructor, not from the base one: Answer makes virtual
// calls that are still pure while the base is being built.
void BlobService::Start() {
    web_.Route("*", "*", [this](const Received& r) { return Answer(r); });
}

BlobService::~BlobService() = default;

int64_t BlobService::Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Reads through a reference into objects_, so Serve calls it with mu_ held.
Reply BlobService::Read(const StoredBlob& b) {
    Reply a = Reply::Raw(b.body);
    a.content_type = b.content_type.empty() ? "application/octet-stream" : b.content_type;
    a.headers.emplace_back("Last-Modified", HttpDate(b.mtime));
    return a;
}

void BlobService::Inject(BlobFaultRule rule) {
    // Copied out first, so that the values passed to Add do not depend on whether the rule is
    // moved from before they are read.
    const int times = rule.times, skip = rule.skip;
    faults_.Add(std::move(rule), times, skip);
}

void BlobService::ClearFaults() { faults_.Clear(); }

void BlobService::PutObject(const std::string& key, StoredBlob blob) {
    std::lock_guard lock(mu_);
    // An mtime of 0 means unset and becomes the current time.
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

// Returns nullopt when the request may go on. Content-MD5 enters the signature just as it was
// sent; whether it fits the body is checked later, in Serve.
std::optional<Reply> BlobService::Authenticate(const Received& r) const {
    std::string auth = r.Header("Authorization"), date = r.Header("Date");
    if (auth.empty() || date.empty()) return Error(401, "40100002", "authorization and date required");
    auto path = SignedPath(r);
    if (!path) return Error(401, "40100012", "bucket not exist");
    if (auth != SyncStoreService::Sign(r.method, *path, r.Header("Content-MD5"), date))
        return Error(401, "40100005", "signature error");
    return std::nullopt;
}

Reply BlobService::Answer(const Received& r) {
    const bool listing = IsListing(r);
    // A rule with listing set matches listings only, one without it matches listings and other
    // requests alike. The rule is taken before authentication, so a badly signed request can use
    // it up too.
    auto rule = faults_.Take([&r, listing](const BlobFaultRule& f) {
        return (f.method == "*" || f.method == r.method) && r.path.starts_with(f.path_prefix) && (listing || !f.listing);
    });
    using Kind = BlobFault::Kind;
    auto is = [&rule](Kind k) { return rule && rule->fault.kind == k; };
    if (is(Kind::Down)) return Reply::Close();

    Reply a;
    // A signature error wins over an injected refusal, so a Refuse rule cannot hide a wrongly
    // signed request. Slow and Cut below apply to whichever answer was chosen, errors included.
    if (auto refused = Authenticate(r)) a = std::move(*refused);
    else if (is(Kind::Refuse)) a = Error(rule->fault.status, rule->fault.code, rule->fault.msg);
    else a = Serve({.r = r, .listing = listing, .repeat_token = is(Kind::RepeatToken)});
    if (is(Kind::Slow)) a.After(rule->fault.delay);
    // An answer to HEAD carries no body that could be cut.
    if (is(Kind::Cut) && r.method != "HEAD") a.CutAfter(rule->fault.bytes);
    return a;
}

// ---------------------------------------------------------------- UpYun

UpyunService::UpyunService(Options opts) : BlobService(std::move(opts)) { Start(); }

std::string UpyunService::host() const { return "127.0.0.1:" + std::to_string(port()); }

bool UpyunService::IsListing(const Received& r) const {
    // Looks at the form of the path only; a foreign bucket is turned away in SignedPath.
    return r.method == "GET" && (r.path.ends_with('/') || r.path == "/" + bucket_);
}

std::optional<std::string> UpyunService::SignedPath(const Received& r) const {
    // The slash after the name matters: with bucket "bkt", "/bkt/a" belongs to it and "/bkt2/a"
    // does not.
    if (r.path != "/" + bucket_ && !r.path.starts_with("/" + bucket_ + "/")) return std::nullopt;
    return r.path;
}

Reply UpyunService::Error(int status, const std::string& code, const std::string& msg) const {
    // An empty code gives 0 in the body and no X-Error-Code header.
    long n = std::strtol(code.c_str(), nullptr, 10);
    Reply a = Reply::Raw(json{{"msg", msg}, {"code", n}, {"id", "sim"}}.dump(), status);
    if (!code.empty()) a.headers.emplace_back("X-Error-Code", code);
    return a;
}

Reply UpyunService::Serve(const Call& c) {
    const Received& r = c.r;
    // Drops "/bucket/": with bucket "bkt", "/bkt/users/a" becomes "users/a", while "/bkt" and
    // "/bkt/" both become empty, the root.
    std::string rel = r.path.size() > bucket_.size() + 1 ? r.path.substr(bucket_.size() + 2) : std::string();
    // Held to the end of the call, because entries and b below point into objects_.
    std::lock_guard lock(mu_);

    if (c.listing) {
        // One directory level: files, and the folders that hold deeper objects.
        std::map<std::string, std::pair<bool, const StoredBlob*>> entries;  // name -> (folder, object)
        // Keys sharing a prefix are adjacent in the map. For rel "users/", the keys "users/a",
        // "users/b/1" and "users/b/2" give the file "a" and a single folder "b". A file wins over
        // a folder of the same name.
        for (auto it = objects_.lower_bound(rel); it != objects_.end() && it->first.starts_with(rel); ++it) {
            std::string rest = it->first.substr(rel.size());
            auto slash = rest.find('/');
            if (slash == std::string::npos) entries[rest] = {false, &it->second};
            else entries.emplace(rest.substr(0, slash), std::pair{true, nullptr});
        }
        // Folders exist only through the objects in them, so an empty one is not found; the root
        // of an empty bucket still lists, with no entries.
        if (!rel.empty() && entries.empty()) return Error(404, "40400001", "file or directory not found");
        int limit = std::min(PositiveInt(r.Header("X-List-Limit")).value_or(page_size_), page_size_);
        std::string iter = r.Header("X-List-Iter");
        auto it = entries.begin();
        // A token holds the last name already sent, in hex. upper_bound resumes behind that name
        // even if its object has been deleted since.
        if (!iter.empty()) {
            if (iter == kUpyunEndMarker) it = entries.end();
            else if (auto after = iter.starts_with("it-") ? UnHex(iter.substr(3)) : std::nullopt)
                it = entries.upper_bound(*after);
            else return Error(400, "40000001", "bad list iter");
        }
        Reply a = Reply::Status(200);
        std::string last;
        for (int n = 0; it != entries.end() && n < limit; ++it, ++n) {
            const auto& [name, e] = *it;
            if (!a.body.empty()) a.body.push_back('\n');
            // A line holds name, F for folder or N for file, size and time, split by tabs. A
            // folder has no object, so it shows size 0 and the current time.
            a.body += ListField(name) + "\t" + (e.first ? "F" : "N") + "\t" +
                      std::to_string(e.second ? e.second->body.size() : 0) + "\t" +
                      std::to_string(e.second ? e.second->mtime : Now());
            last = name;
        }
        // With entries a, b and c and a limit of 2, the first page ends with "it-62", the hex of
        // "b", and the second with the end marker. A page that is exactly filled by the last entry
        // gets the end marker at once.
        std::string next = it == entries.end() ? std::string(kUpyunEndMarker) : "it-" + HexLower(last);
        // The first page has no token to repeat, so it keeps its real one.
        if (c.repeat_token && !iter.empty()) next = iter;
        a.headers.emplace_back("x-upyun-list-iter", next);
        return a;
    }

    if (r.method == "PUT") {
        if (rel.empty() || rel.ends_with('/')) return Error(400, "40000002", "bad file name");
        std::string md5 = r.Header("Content-MD5");
        // The hex digest is compared without regard to case, and only when sent. A mismatch
        // returns before anything is stored, so an existing object stays as it was.
        if (!md5.empty() && strcasecmp(md5.c_str(), Md5Hex(r.body).c_str()) != 0)
            return Error(400, "40000006", "Content-MD5 not match");
        StoredBlob b{.body = r.body, .content_type = r.Header("Content-Type"), .mtime = Now()};
        for (const auto& [n, v] : r.headers) {
            // 13 is the length of "x-upyun-meta-"; a header with nothing after the prefix is
            // skipped. "X-Upyun-Meta-Owner" is stored as "owner".
            if (n.size() <= 13 || strncasecmp(n.c_str(), "x-upyun-meta-", 13) != 0) continue;
            std::string key = n.substr(13);
            for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            b.meta[key] = v;
        }
        // Replaces the whole object, so metadata from an earlier upload does not survive.
        objects_[rel] = std::move(b);
        return Reply::Status(200);
    }

    auto obj = objects_.find(rel);
    if (obj == objects_.end()) return Error(404, "40400001", "file or directory not found");
    if (r.method == "DELETE") {
        objects_.erase(obj);
        return Reply::Status(200);
    }
    const StoredBlob& b = obj->second;
    Reply a = Read(b);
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

// A name and not an IP address, because the bucket is put in front of it as a host label.
std::string UcloudService::host() const { return "localhost:" + std::to_string(port()); }

bool UcloudService::IsListing(const Received& r) const {
    if (r.method != "GET" || r.path != "/") return false;
    // Only the presence of the parameter counts, whatever its value.
    for (const auto& [n, v] : r.query)
        if (n == "list") return true;
    return false;
}

std::optional<std::string> UcloudService::SignedPath(const Received& r) const {
    // The bucket is the first label of the host name.
    if (!r.Header("Host").starts_with(bucket_ + ".")) return std::nullopt;
    // A listing signs an empty path, an object its key without the leading slash: "/users/a" signs
    // "users/a".
    if (IsListing(r)) return std::string();
    return r.path.empty() ? std::string() : r.path.substr(1);
}

Reply UcloudService::Error(int status, const std::string& code, const std::string& msg) const {
    long n = code.empty() ? -1 : std::strtol(code.c_str(), nullptr, 10);
    return Reply::Raw(json{{"RetCode", n}, {"ErrMsg", msg}}.dump(), status);
}

Reply UcloudService::Serve(const Call& c) {
    const Received& r = c.r;
    std::lock_guard lock(mu_);

    if (c.listing) {
        std::string prefix = r.Query("prefix"), marker = r.Query("marker");
        int limit = std::min(PositiveInt(r.Query("limit")).value_or(page_size_), page_size_);
        json set = json::array();
        // The marker is the last key already sent, so the page starts strictly after it. A marker
        // that sorts before the prefix would land on foreign keys and end the loop at once, hence
        // the jump to the first key with the prefix.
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
        // With keys a, b and c and a limit of 2, the first page answers marker "b" and the second
        // an empty one, which ends the paging.
        bool more = it != objects_.end() && it->first.starts_with(prefix);
        std::string next = more ? last : std::string();
        if (c.repeat_token && !marker.empty()) next = marker;
        return Reply::Raw(
            json{{"BucketName", bucket_}, {"BucketId", "sim-" + bucket_}, {"NextMarker", next}, {"DataSet", set}}.dump());
    }

    std::string key = r.path.size() > 1 ? r.path.substr(1) : std::string();
    if (key.empty()) return Error(400, "-1", "no file name");
    if (r.method == "POST" || r.method == "PUT") {
        std::string md5 = r.Header("Content-MD5");
        if (!md5.empty() && strcasecmp(md5.c_str(), Md5Hex(r.body).c_str()) != 0)
            return Error(400, "-148653", "Content-MD5 not match");
        objects_[key] = StoredBlob{.body = r.body, .content_type = r.Header("Content-Type"), .mtime = Now()};
        Reply a = Reply::Status(200);
        // The same quoted MD5 that a later read returns, so a client can compare the two.
        a.headers.emplace_back("ETag", "\"" + Md5Hex(r.body) + "\"");
        return a;
    }
    auto obj = objects_.find(key);
    if (obj == objects_.end()) return Error(404, "-148654", "file not exist");
    if (r.method == "DELETE") {
        objects_.erase(obj);
        return Reply::Status(204);
    }
    const StoredBlob& b = obj->second;
    Reply a = Read(b);
    a.headers.emplace_back("ETag", "\"" + Md5Hex(b.body) + "\"");
    // A range read of the whole object or its tail; the server cuts the body to the range.
    if (r.method == "GET" && r.HasHeader("Range")) a.status = 206;
    return a;
}

}  // namespace tavrin::sim
