/*
 * Maps keys and optional versions to object paths in a bucket, and opens that bucket on the
 * service the cloud server names. NewStorage asks for the backend, then builds either an S3 bucket
 * from fetched credentials or a driver whose requests are signed through tavrinSyncAuth. Storage
 * writes objects at the path ToPath builds, and listings run the same mapping backwards through
 * SplitObjectPath, so the two must change together. Versions come from the sync server, and
 * finding the latest one or removing all of them works by listing.
 */
#include "sync/store/storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/settings.h"
#include "common/web/cookie.h"
#include "common/web/http_client.h"
#include "sync/store/blob_util.h"
#include "sync/store/s3/s3_bucket.h"
#include "sync/store/store_settings.h"
#include "sync/store/ucloud/ucloud_bucket.h"
#include "sync/store/upyun/upyun_bucket.h"

namespace tavrin::sync::store {
namespace {

using Json = nlohmann::json;

std::string CloudServerAddr() { return GetOVCloudConf().OVCloudServerAddr; }

std::string SyncServerAPI() {
    std::string v = EnvValue(kSyncServerAPIVar);
    // The environment is initialised only when the variable is empty, then read once more; the
    // result can still be empty.
    if (v.empty()) {
        InitEnv();
        v = EnvValue(kSyncServerAPIVar);
    }
    return v;
}

// Decoding follows the service's encoder: unknown members are ignored, null leaves a
// member empty, a member of the wrong type fails the whole answer.
Result<> Str(const Json& j, const char* key, std::string& out) {
    auto it = j.find(key);
    // A missing or null member returns success and leaves `out` untouched, so callers pass in a
    // string that already holds the wanted default.
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(fmt::format("member \"{}\" is not a string", key));
    out = it->get<std::string>();
    return {};
}

// Three outcomes: a failure for a malformed member, an empty optional when the service reported no
// error, and a value when it did. Presence alone decides, so {"error":{"code":0}} still counts as
// an error.
Result<std::optional<RespError>> ErrMember(const Json& j) {
    auto it = j.find("error");
    if (it == j.end() || it->is_null()) return std::optional<RespError>();
    if (!it->is_object()) return Fail("member \"error\" is not an object");
    RespError e;
    if (auto c = it->find("code"); c != it->end() && !c->is_null()) {
        if (!c->is_number_integer()) return Fail("member \"code\" is not an integer");
        e.Code = c->get<int64_t>();
    }
    if (auto r = Str(*it, "msg", e.Msg); !r) return Fail(r.error());
    return std::optional<RespError>(std::move(e));
}

Result<Json> ParseObject(const std::string& body) {
    // With exceptions switched off, a syntax error comes back as a discarded value, which has to
    // be tested before the value is used.
    Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded()) return Fail("invalid JSON");
    if (!j.is_object()) return Fail("answer is not a JSON object");
    return j;
}

// "2006-01-02T15:04:05[.fff](Z|+hh:mm)".
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string s) {
    std::chrono::seconds shift{0};
    // A numeric offset takes the last six characters, with the sign first and the colon third from
    // the end. Text without one goes to ParseIso8601 unchanged.
    if (s.size() > 6 && (s[s.size() - 6] == '+' || s[s.size() - 6] == '-') && s[s.size() - 3] == ':') {
        auto h = ParseInt64(std::string_view(s).substr(s.size() - 5, 2));
        auto m = ParseInt64(std::string_view(s).substr(s.size() - 2, 2));
        if (!h || !m) return std::nullopt;
        shift = std::chrono::hours(*h) + std::chrono::minutes(*m);
        if (s[s.size() - 6] == '-') shift = -shift;
        s = s.substr(0, s.size() - 6) + "Z";
    }
    auto t = ParseIso8601(s);
    if (!t) return std::nullopt;
    // Local time minus its offset gives UTC: 10:00:00+02:00 is parsed as 10:00:00Z and shifted
    // back two hours to 08:00:00Z. A negative offset moves the time forward instead.
    return *t - shift;
}

// Keys name objects below the account's prefix; an element that climbs out of it or an
// empty one would make the path name another object than the key says.
Result<> CheckKey(const std::string& key) {
    if (key.empty() || key.front() == '/' || key.back() == '/') return Fail(fmt::format("invalid key \"{}\"", key));
    std::size_t start = 0;
    for (;;) {
        // Each element between slashes is checked alone, so "a/../b" and "a//b" fail, while
        // "a/..b" passes because its second element is not exactly "..".
        auto slash = key.find('/', start);
        std::string_view el = std::string_view(key).substr(start, slash == std::string::npos ? slash : slash - start);
        if (el.empty() || el == "." || el == "..") return Fail(fmt::format("invalid key \"{}\"", key));
        if (slash == std::string::npos) return {};
        start = slash + 1;
    }
}

web::HttpOutcome SendShared(web::HttpExchange& ex, const std::string& token) {
    web::AddCookie(ex, "token", token);
    return web::SharedClient().Do(ex);
}

// An empty token is refused here with the caller's own text, before a request is sent with an
// empty cookie.
Result<std::string> CurrentToken(web::TokenSource& ts, const char* empty_text) {
    auto t = ts.Token();
    if (!t) return Fail(t.error());
    if (t->empty()) return Fail(empty_text);
    return *t;
}

}  // namespace

// Joins with a slash and then resolves the path by text alone: "a/b" with "../c" gives "a/c". Two
// empty inputs give "", but a path that cancels itself out, such as "a/..", gives ".".
std::string CleanJoin(const std::string& prefix, const std::string& key) {
    std::string joined = prefix;
    if (!prefix.empty() && !key.empty()) joined.push_back('/');
    joined.append(key);
    if (joined.empty()) return {};
    bool rooted = joined.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    std::string_view j(joined);
    // The bound includes the end of the string, so a trailing slash produces one last empty
    // element, which is then dropped.
    while (start <= j.size()) {
        auto slash = j.find('/', start);
        std::string_view el = j.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (el.empty() || el == ".") {
        } else if (el == "..") {
            // A ".." removes the element before it unless that is itself a kept "..". With nothing
            // left to remove, a relative path keeps it ("../x") and a rooted one drops it ("/../x"
            // becomes "/x").
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(el);
        } else {
            parts.push_back(el);
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    std::string out;
    if (rooted) out.push_back('/');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    if (out.empty()) out.push_back('.');
    return out;
}

std::string CleanPrefix(const std::string& prefix) {
    if (prefix.empty()) return {};
    std::string clean = CleanJoin(prefix, "");
    // A prefix that resolves to "." means no prefix; left as it is, it would never match the start
    // of a listed path.
    return clean == "." ? std::string() : clean;
}

namespace {

// ParseObjectPath with the prefix already cleaned.
std::pair<std::string, std::string> SplitObjectPath(const std::string& clean_prefix, const std::string& path) {
    std::string p = path;
    if (!clean_prefix.empty()) {
        // The prefix and the separator after it; a path that is the prefix alone leaves
        // nothing rather than reading past its end.
        const bool rooted_only = clean_prefix == "/";
        // The prefix must end at a separator: with "u1", the path "u1/a" becomes "a", while
        // "u10/a" stays whole. For the prefix "/" the slash is itself the separator, so no further
        // character is skipped.
        if (p == clean_prefix) p.clear();
        else if (p.starts_with(clean_prefix) && (rooted_only || p[clean_prefix.size()] == '/'))
            p = p.substr(clean_prefix.size() + (rooted_only ? 0 : 1));
    }
    auto last_slash = p.rfind('/');
    auto dot = p.rfind('.');
    // A version is what follows the last dot when it is exactly 14 characters long, which makes 15
    // with the dot. "docs/a.txt.20240102030405" splits into "docs/a.txt" and "20240102030405",
    // while "docs/a.txt" has no version. The slash test keeps a dot in a directory name from
    // counting.
    if (dot != std::string::npos && (last_slash == std::string::npos || dot > last_slash) && p.size() - dot == 15)
        return {p.substr(0, dot), p.substr(dot + 1)};
    return {p, ""};
}

}  // namespace

std::pair<std::string, std::string> ParseObjectPath(const std::string& prefix, const std::string& path) {
    return SplitObjectPath(CleanPrefix(prefix), path);
}

Result<ListObject> ListIterator::Next(const Context& ctx) {
    auto o = it_.Next(ctx);
    if (!o) {
        // A bare end-of-list error passes through unwrapped because callers test for it without a
        // cause; one that carries a cause is a real failure and gets wrapped.
        if (o.error().Is(ErrEndOfList) && !o.error().Cause()) return Fail(o.error());
        return Fail(Error::Wrap("Next", o.error()));
    }
    auto [key, version] = SplitObjectPath(prefix_, o->Key);
    return ListObject{.Key = std::move(key), .Version = std::move(version), .Size = o->Size};
}

std::string Storage::ToPath(const std::string& key, const std::string& version) const {
    std::string p = CleanJoin(prefix_, key);
    // The version is appended after a dot, the form SplitObjectPath takes apart again. Without a
    // version the path is the joined key alone.
    return version.empty() ? p : p + "." + version;
}

Result<std::string> Storage::Set(const Context& ctx, const std::string& key, std::string_view content,
                                 const SetOptions* opts) {
    if (auto k = CheckKey(key); !k) return Fail(k.error());
    std::string version;
    // Without NewVersion the version stays empty, so the write goes to the plain path and the
    // caller gets "" back.
    if (opts && opts->NewVersion) {
        auto v = NewVersion(ctx);
        if (!v) return Fail(Error::Wrap("NewVersion", v.error()));
        version = *v;
    }
    std::string spath = ToPath(key, version);
    // The MD5 of the content goes along with the write, computed from the same bytes that are
    // sent.
    if (auto w = WriteAll(*bucket_, ctx, spath, content, Md5Raw(content)); !w)
        return Fail(Error::Wrap("WriteAll spath:" + spath, w.error()));
    return version;
}

Result<GetResult> Storage::Get(const Context& ctx, const std::string& key, const GetOptions* opts) {
    if (auto k = CheckKey(key); !k) return Fail(k.error());
    std::string version = opts ? opts->Version : std::string();
    // "latest" is a request word, not a stored version: it is replaced by the newest version found
    // in a listing before the path is built. An empty version reads the unversioned object.
    if (version == "latest") {
        auto v = Latest(ctx, key);
        if (!v) {
            if (v.error().Is(ErrKeyOrVersionNotFound)) return Fail(ErrKeyOrVersionNotFound);
            return Fail(Error::Wrap("Latest", v.error()));
        }
        version = *v;
    }
    auto body = ReadAll(*bucket_, ctx, ToPath(key, version));
    if (!body) {
        // Not-found is translated after the read too, since the object may be gone by the time a
        // version found by listing is fetched.
        if (IsNotExist(body.error())) return Fail(ErrKeyOrVersionNotFound);
        return Fail(Error::Wrap("ReadAll", body.error()));
    }
    return GetResult{.Version = version, .Content = std::vector<uint8_t>(body->begin(), body->end())};
}

Result<std::string> Storage::Latest(const Context& ctx, const std::string& key) {
    auto versions = Versions(ctx, key);
    if (!versions) return Fail(versions.error());
    if (versions->empty()) return Fail(ErrKeyOrVersionNotFound);
    // Versions are sorted, so the last is the greatest. An unversioned object is listed as "" and
    // sorts first; if it is the only one, "" is returned and Get reads the plain path.
    return versions->back();
}

Result<std::vector<std::string>> Storage::Versions(const Context& ctx, const std::string& key) {
    if (auto k = CheckKey(key); !k) return Fail(Error::Wrap("List", k.error()));
    ListOptions lo{.Prefix = key};
    ListIterator it = List(&lo);
    std::vector<std::string> versions;
    for (;;) {
        auto o = it.Next(ctx);
        if (!o) {
            if (o.error().Is(ErrEndOfList) && !o.error().Cause()) break;
            return Fail(Error::Wrap("Next", o.error()));
        }
        // The key serves as a listing prefix, which can also match longer names: asking for
        // "docs/a" may bring back "docs/ab". Only an exact match counts.
        if (o->Key == key) versions.push_back(std::move(o->Version));
    }
    // Text order decides. Version strings of the same 14-digit form sort by their digits from left
    // to right, so no number parsing is needed.
    std::sort(versions.begin(), versions.end());
    return versions;
}

Result<> Storage::Remove(const Context& ctx, const std::string& key, const DeleteOptions* opts) {
    if (auto k = CheckKey(key); !k) return Fail(k.error());
    // A named version needs one delete and no listing, and the bucket's result is returned as it
    // is.
    if (opts && !opts->Version.empty()) return bucket_->Delete(ctx, ToPath(key, opts->Version));
    ListOptions lo{.Prefix = key};
    ListIterator it = List(&lo);
    int deleted = 0;
    for (;;) {
        auto o = it.Next(ctx);
        if (!o) {
            if (o.error().Is(ErrEndOfList) && !o.error().Cause()) break;
            return Fail(Error::Wrap("Next", o.error()));
        }
        if (o->Key != key) continue;
        // Deletes run one by one while the listing is still being read, the unversioned object
        // included. The first failure stops the loop, and objects already deleted stay deleted.
        if (auto d = bucket_->Delete(ctx, ToPath(o->Key, o->Version)); !d) return Fail(Error::Wrap("Delete", d.error()));
        ++deleted;
    }
    if (deleted == 0) return Fail("Not Found");
    return {};
}

ListIterator Storage::List(const ListOptions* opts) {
    // The cleaned prefix is what the iterator strips from each path, and ToPath resolves the
    // listing prefix the same way, so both agree on the form of the paths. Null options list
    // everything under the store's prefix.
    return ListIterator(CleanPrefix(prefix_), bucket_.get(), ToPath(opts ? opts->Prefix : std::string(), ""));
}

Result<std::string> Storage::NewVersion(const Context& ctx) {
    // The token of this moment: a store outlives token renewals.
    auto token = tokenSource_ ? tokenSource_->Token() : Result<std::string>(token_);
    if (!token) return Fail(token.error());
    web::HttpExchange ex{.method = "GET", .url = SyncServerAPI() + "/timeVersion"};
    // The deadline has to be set on the exchange before it is sent, so the version request counts
    // against the same context as the write that follows.
    if (auto d = ApplyDeadline(ctx, ex); !d) return Fail(Error::Wrap("time version", d.error()));
    web::HttpOutcome out = SendShared(ex, *token);
    if (!out.error.empty()) return Fail(Error::Wrap("http do", Error(out.error)));
    auto j = ParseObject(out.body);
    if (!j) return Fail(Error::Wrap("decode result", j.error()));
    std::string v;
    if (auto r = Str(*j, "timeVersion", v); !r) return Fail(Error::Wrap("decode result", r.error()));
    // A version that is not 14 characters would be read back as part of the key (and an
    // empty one would silently overwrite the unversioned object).
    if (v.size() != 14) return Fail(Error::Wrap("decode result", Error(fmt::format("bad version \"{}\"", v))));
    return v;
}

Result<BackendResp> DecodeBackendResp(const std::string& body) {
    auto j = ParseObject(body);
    if (!j) return Fail(j.error());
    BackendResp b;
    // Each JSON name is paired with the field it fills, so a new string member needs only another
    // pair. The first one of a wrong type fails the whole decode.
    for (auto [k, out] : {std::pair{"service", &b.Service}, {"bucket", &b.Bucket}, {"pathPrefix", &b.PathPrefix}})
        if (auto r = Str(*j, k, *out); !r) return Fail(r.error());
    auto e = ErrMember(*j);
    if (!e) return Fail(e.error());
    b.Error = std::move(*e);
    return b;
}

Result<Credentials> DecodeCredentials(const std::string& body) {
    auto j = ParseObject(body);
    if (!j) return Fail(j.error());
    Credentials c;
    for (auto [k, out] : {std::pair{"access_key_id", &c.AccessKeyID},
                          {"secret_access_key", &c.SecretAccessKey},
                          {"session_token", &c.SessionToken},
                          {"bucket", &c.Bucket},
                          {"minio_url", &c.MinioURL},
                          {"region", &c.Region}})
        if (auto r = Str(*j, k, *out); !r) return Fail(r.error());
    std::string exp;
    if (auto r = Str(*j, "expiration", exp); !r) return Fail(r.error());
    // Expiration stays unset when the member is absent, null or empty; text that does not parse
    // fails the decode instead of passing as no expiry.
    if (!exp.empty()) {
        auto t = ParseRFC3339(exp);
        if (!t) return Fail(fmt::format("bad expiration \"{}\"", exp));
        c.Expiration = *t;
    }
    return c;
}

Result<BackendResp> Backend(web::TokenSource& token_source) {
    auto token = CurrentToken(token_source, "Backend get Token empty");
    if (!token) return Fail(token.error());
    web::HttpExchange ex{.method = "GET", .url = CloudServerAddr() + "/api/v1/backend"};
    web::HttpOutcome out = SendShared(ex, *token);
    if (!out.error.empty()) {
        LOG_ERROR("utils.HttpTimeoutClient().Do fail err={}", out.error);
        return Fail(Error::Wrap("Http do", Error(out.error)));
    }
    auto b = DecodeBackendResp(out.body);
    if (!b) {
        LOG_ERROR("json.NewDecoder(resp.Body).Decode err={}", b.error().Text());
        return Fail(Error::Wrap("Decode response", b.error()));
    }
    // An answer can decode well and still report a service error, so this is checked apart from
    // the transport and decoding failures above.
    if (b->Error) {
        LOG_ERROR("json.NewDecoder(resp.Body).Decode err={}({})", b->Error->Msg, b->Error->Code);
        return Fail(fmt::format("Backend: {}({})", b->Error->Msg, b->Error->Code));
    }
    return b;
}

Result<Credentials> MinioAuthToken(const tavrinSyncAuth& auth) {
    auto token = CurrentToken(auth.tokenSource(), "MinioAuthToken get Token empty");
    if (!token) return Fail(token.error());
    web::HttpExchange ex{.method = "GET", .url = fmt::format("{}/{}/auth", SyncServerAPI(), "minio")};
    // The machine ID goes in a header, while the token travels as a cookie that SendShared adds.
    ex.headers.emplace_back("X-Machine-ID", auth.hwID());
    web::HttpOutcome out = SendShared(ex, *token);
    if (!out.error.empty()) return Fail(Error::Wrap("http do", Error(out.error)));
    auto c = DecodeCredentials(out.body);
    if (!c) return Fail(Error::Wrap("decode auto response", c.error()));
    return c;
}

Result<HeaderMap> tavrinSyncAuth::Authorization(const AuthOptions& opts) {
    // An ordered object keeps the members in the sequence written here; the plain JSON type would
    // sort them by name.
    nlohmann::ordered_json req = {{"method", opts.Method},
                                  {"path", opts.Path},
                                  {"contentType", opts.ContentType},
                                  {"contentMd5", opts.ContentMD5},
                                  {"listPrefix", opts.ListPrefix}};
    std::string body;
    try {
        // dump throws on text that is not valid UTF-8, which a path could contain, so the
        // exception is turned into an ordinary failure.
        body = req.dump();
    } catch (const nlohmann::json::exception& e) {
        return Fail(Error::Wrap("marshal auth request", Error(e.what())));
    }
    auto token = CurrentToken(*tokenSource_, "storage Authorization get Token empty");
    if (!token) return Fail(token.error());
    web::HttpExchange ex{.method = "POST",
                         .url = fmt::format("{}/{}/signature", CloudServerAddr() + "/api/v1", cloud_),
                         .has_body = true,
                         .body = std::move(body)};
    ex.headers.emplace_back("X-Machine-ID", hwID_);
    web::HttpOutcome out = SendShared(ex, *token);
    if (!out.error.empty()) return Fail(Error::Wrap("http do", Error(out.error)));
    auto j = ParseObject(out.body);
    if (!j) return Fail(Error::Wrap("decode auto response", j.error()));
    std::string auth, date;
    if (auto r = Str(*j, "auth", auth); !r) return Fail(Error::Wrap("decode auto response", r.error()));
    if (auto r = Str(*j, "date", date); !r) return Fail(Error::Wrap("decode auto response", r.error()));
    auto e = ErrMember(*j);
    if (!e) return Fail(Error::Wrap("decode auto response", e.error()));
    if (*e) return Fail(fmt::format("Auth: {}({})", (*e)->Msg, (*e)->Code));
    HeaderMap h{{"Authorization", auth}, {"Date", date}};
    // The type and MD5 put into the signing request are returned as headers with the same values,
    // so what is sent matches what was signed. Empty ones are left out.
    if (!opts.ContentType.empty()) h["Content-Type"] = opts.ContentType;
    if (!opts.ContentMD5.empty()) h["Content-MD5"] = opts.ContentMD5;
    return h;
}

Result<std::unique_ptr<Storage>> NewStorage(std::shared_ptr<web::TokenSource> token_source, const std::string& hw_id) {
    auto backend = Backend(*token_source);
    if (!backend) return Fail(Error::Wrap("Backend", backend.error()));
    // The token that this store belongs to; the backend query has just used it.
    auto token = CurrentToken(*token_source, "Backend get Token empty");
    if (!token) return Fail(token.error());

    std::unique_ptr<Bucket> bucket;
    std::optional<std::chrono::system_clock::time_point> expiration;
    // S3 credentials are fetched once and handed to the driver, so only this branch records an
    // expiration. The other two give their driver an authorizer that takes the current token from
    // the token source for each signature.
    if (backend->Service == "minio") {
        tavrinSyncAuth auth("minio", hw_id, token_source);
        auto creds = MinioAuthToken(auth);
        if (!creds) {
            LOG_ERROR("minio credentials err={}", creds.error().Text());
            // The detailed cause goes to the log only; the caller gets a fixed text.
            return Fail("minio service token errors");
        }
        if (creds->MinioURL.empty()) return Fail("minio service connect error");
        auto b = s3::OpenS3Bucket({.Endpoint = creds->MinioURL,
                                   .Region = creds->Region,
                                   .Bucket = creds->Bucket,
                                   .AccessKeyID = creds->AccessKeyID,
                                   .SecretAccessKey = creds->SecretAccessKey,
                                   .SessionToken = creds->SessionToken},
                                  web::SharedClient());
        if (!b) {
            LOG_ERROR("open S3 bucket err={}", b.error().Text());
            return Fail(creds->Bucket.empty() ? "Unknown service" : "minio service connect error");
        }
        bucket = std::move(*b);
        expiration = creds->Expiration;
    } else if (backend->Service == "upyun") {
        SyncStoreSettings s = LoadSyncStoreSettings();
        bucket = upyun::OpenUpyunBucket(backend->Bucket, std::make_shared<tavrinSyncAuth>("upyun", hw_id, token_source),
                                        s.UpyunScheme, s.UpyunHost);
    } else if (backend->Service == "ucloud") {
        SyncStoreSettings s = LoadSyncStoreSettings();
        bucket = ucloud::OpenUcloudBucket(backend->Bucket, std::make_shared<tavrinSyncAuth>("ucloud", hw_id, token_source),
                                          s.UcloudScheme, s.UcloudHost);
    } else {
        return Fail("Unknown service");
    }
    // The store receives both the token read above and its source; NewVersion prefers the source
    // and falls back to the stored token when there is none.
    return std::make_unique<Storage>(std::move(*token), backend->PathPrefix, std::move(bucket), token_source,
                                     expiration);
}

}  // namespace tavrin::sync::store
