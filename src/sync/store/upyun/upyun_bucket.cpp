#include "sync/store/upyun/upyun_bucket.h"

#include <fmt/format.h>

#include <algorithm>

#include "sync/store/blob_util.h"
#include "sync/store/shared_writer.h"
#include "sync/store/upyun/upyun_errors.h"

namespace tavrin::sync::store::upyun {
namespace {

Result<> HasError(const web::HttpOutcome& out) {
    if (out.status == 200) return {};
    std::string code = out.Header("X-Error-Code");
    if (code == kNotFoundCode) return Fail(Error::Wrap("API", ErrNotFound));
    return Fail(Error::Wrap("API", Error(fmt::format("{}: {}", code, ErrorDescription(code)))));
}

class UpyunBucket final : public Bucket {
public:
    UpyunBucket(std::string bucket, std::string host, std::string scheme, std::shared_ptr<Authorizer> auth,
                web::HttpClient& http)
        : Bucket_(std::move(bucket)), Host_(std::move(host)), Scheme_(std::move(scheme)), Auth_(std::move(auth)),
          Http_(http) {}

    // A signed request for `path` (the key, or the directory of a listing).
    Result<web::HttpExchange> NewRequest(const std::string& method, const std::string& path,
                                         const std::string& content_type, const std::string& content_md5) {
        web::HttpExchange ex{.method = method,
                             .url = fmt::format("{}://{}/{}/{}", Scheme_, Host_, UriEncode(Bucket_, false),
                                                UriEncode(path, true))};
        auto h = Auth_->Authorization({.Bucket = Bucket_,
                                       .Method = method,
                                       .Path = fmt::format("/{}/{}", Bucket_, path),
                                       .ContentType = content_type,
                                       .ContentMD5 = content_md5,
                                       .ListPrefix = ""});
        if (!h) return Fail(Error::Wrap("Authorization", h.error()));
        for (auto& [n, v] : *h) ex.headers.emplace_back(n, v);
        return ex;
    }

    Result<web::HttpOutcome> Do(const Context* ctx, web::HttpExchange& ex) {
        if (ctx)
            if (auto d = ApplyDeadline(*ctx, ex); !d) return Fail(Error::Wrap("Http", d.error()));
        web::HttpOutcome out = Http_.Do(ex);
        if (!out.error.empty()) return Fail(Error::Wrap("Http", Error(out.error)));
        return out;
    }

    Result<ListPage> ListPaged(const Context& ctx, const ListPageOptions& opts) override {
        int limit = opts.PageSize <= 0 || opts.PageSize > 1000 ? 1000 : opts.PageSize;
        auto slash = opts.Prefix.rfind('/');
        std::string dir = slash == std::string::npos ? std::string() : opts.Prefix.substr(0, slash + 1);
        std::string name = slash == std::string::npos ? opts.Prefix : opts.Prefix.substr(slash + 1);
        auto ex = NewRequest("GET", dir, "", "");
        if (!ex) return Fail(Error::Wrap("NewRequest", ex.error()));
        ex->headers.emplace_back("X-List-Iter", opts.PageToken);
        ex->headers.emplace_back("X-List-Limit", std::to_string(limit));
        auto out = Do(&ctx, *ex);
        if (!out) return Fail(out.error());
        if (auto e = HasError(*out); !e) {
            // A directory that was never written to does not exist yet: nothing stored.
            if (IsNotExist(e.error())) return ListPage{};
            return Fail(e.error());
        }
        if (out->body.size() > kMaxListingBody) return Fail(Error::Wrap("Parse List", Error("listing too large")));
        auto objs = ParseListing(out->body, dir, name);
        if (!objs) return Fail(objs.error());
        ListPage page{.Objects = std::move(*objs)};
        std::string iter = out->Header("x-upyun-list-iter");
        if (!iter.empty() && iter != kListEndMarker) page.NextPageToken = iter;
        return page;
    }

    Result<ObjectAttrs> Attributes(const Context& ctx, const std::string& key) override {
        auto ex = NewRequest("HEAD", key, "", "");
        if (!ex) return Fail(Error::Wrap("NewRequest", ex.error()));
        auto out = Do(&ctx, *ex);
        if (!out) return Fail(out.error());
        if (auto e = HasError(*out); !e) return Fail(e.error());
        ObjectAttrs a;
        for (const auto& [n, v] : out->headers) {
            std::string lower = n;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            if (!lower.starts_with("x-upyun-meta-") || v.empty()) continue;
            a.Metadata.emplace(lower.substr(lower.rfind('-') + 1), v);
        }
        auto size = ParseInt64(out->Header("x-upyun-file-size"));
        if (!size) return Fail(Error::Wrap("Parse size", Error("bad size \"" + out->Header("x-upyun-file-size") + "\"")));
        a.Size = *size;
        a.ContentType = out->Header("Content-Type");
        auto t = ParseHttpDate(out->Header("Last-Modified"));
        if (!t) return Fail(Error::Wrap("Parse ModTime", Error("bad date \"" + out->Header("Last-Modified") + "\"")));
        a.ModTime = *t;
        return a;
    }

    Result<ObjectReader> NewRangeReader(const Context& ctx, const std::string& key, int64_t, int64_t) override {
        auto ex = NewRequest("GET", key, "", "");
        if (!ex) return Fail(Error::Wrap("NewRequest", ex.error()));
        auto out = Do(&ctx, *ex);
        if (!out) return Fail(out.error());
        if (auto e = HasError(*out); !e) return Fail(e.error());
        ObjectAttrs a;
        a.ContentType = out->Header("Content-Type");
        if (auto len = ParseInt64(out->Header("Content-Length"))) a.Size = *len;
        auto t = ParseHttpDate(out->Header("Last-Modified"));
        if (!t) return Fail(Error::Wrap("Parse ModTime", Error("bad date \"" + out->Header("Last-Modified") + "\"")));
        a.ModTime = *t;
        return ObjectReader{.Attributes = std::move(a), .Body = std::move(out->body)};
    }

    Result<std::unique_ptr<BlobWriter>> NewTypedWriter(const Context& ctx, const std::string& key,
                                                       const std::string& content_type,
                                                       const WriterOptions& opts) override {
        std::string md5 = opts.ContentMD5.empty() ? std::string() : HexLower(opts.ContentMD5);
        auto ex = NewRequest("PUT", key, "", md5);
        if (!ex) return Fail(Error::Wrap("NewTypedWriter", ex.error()));
        std::erase_if(ex->headers, [](const auto& h) { return strcasecmp(h.first.c_str(), "Content-Type") == 0; });
        ex->headers.emplace_back("Content-Type", content_type);
        for (const auto& [k, v] : opts.Metadata)
            ex->headers.emplace_back(k.starts_with("Content") ? k : "x-upyun-meta-" + k, v);
        return std::unique_ptr<BlobWriter>(std::make_unique<SharedWriter>(
            [this, ctx, ex = std::move(*ex)](UploadBody& body) mutable -> Result<> {
                body.AttachTo(ex);
                auto out = Do(&ctx, ex);
                if (!out) return Fail(out.error());
                return HasError(*out);
            }));
    }

    Result<> Delete(const Context& ctx, const std::string& key) override {
        auto ex = NewRequest("DELETE", key, "", "");
        if (!ex) return Fail(Error::Wrap("NewRequest", ex.error()));
        auto out = Do(&ctx, *ex);
        if (!out) return Fail(out.error());
        return HasError(*out);
    }

private:
    std::string Bucket_;
    std::string Host_;
    std::string Scheme_;
    std::shared_ptr<Authorizer> Auth_;
    web::HttpClient& Http_;
};

}  // namespace

Result<std::vector<std::vector<std::string>>> ReadDelimited(std::string_view body, char sep) {
    std::vector<std::vector<std::string>> records;
    std::size_t i = 0;
    int line = 1;
    while (i < body.size()) {
        // Empty lines are no records.
        if (body[i] == '\n' || (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n')) {
            i += body[i] == '\r' ? 2 : 1;
            ++line;
            continue;
        }
        std::vector<std::string> rec;
        for (;;) {
            std::string field;
            if (i < body.size() && body[i] == '"') {
                ++i;
                for (;;) {
                    if (i >= body.size()) return Fail(fmt::format("line {}: extraneous or missing \" in quoted-field", line));
                    char c = body[i++];
                    if (c == '"') {
                        if (i < body.size() && body[i] == '"') {
                            field.push_back('"');
                            ++i;
                            continue;
                        }
                        break;
                    }
                    if (c == '\n') ++line;
                    field.push_back(c);
                }
                if (i < body.size() && body[i] != sep && body[i] != '\n' && body[i] != '\r')
                    return Fail(fmt::format("line {}: extraneous or missing \" in quoted-field", line));
            } else {
                while (i < body.size() && body[i] != sep && body[i] != '\n') {
                    if (body[i] == '"') return Fail(fmt::format("line {}: bare \" in non-quoted-field", line));
                    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') break;
                    field.push_back(body[i++]);
                }
            }
            rec.push_back(std::move(field));
            if (i < body.size() && body[i] == sep) {
                ++i;
                continue;
            }
            if (i < body.size() && body[i] == '\r') ++i;
            if (i < body.size() && body[i] == '\n') ++i;
            ++line;
            break;
        }
        records.push_back(std::move(rec));
    }
    return records;
}

Result<std::vector<ListedObject>> ParseListing(std::string_view body, const std::string& dir_part,
                                               const std::string& name_part) {
    auto records = ReadDelimited(body, '\t');
    if (!records) return Fail(Error::Wrap("Parse List", records.error()));
    std::vector<ListedObject> out;
    for (const auto& r : *records) {
        if (r.size() != 4) return Fail(Error::Wrap("Parse List", Error("bad result")));
        if (!r[0].starts_with(name_part)) continue;
        auto size = ParseInt64(r[2]);
        if (!size) return Fail(Error::Wrap("Parse file size", Error("bad size \"" + r[2] + "\"")));
        auto secs = ParseInt64(r[3]);
        if (!secs || *secs < -kMaxUnixSeconds || *secs > kMaxUnixSeconds) return Fail(Error::Wrap("Parse file date", Error("bad date \"" + r[3] + "\"")));
        out.push_back({.Key = dir_part + r[0],
                       .Size = *size,
                       .ModTime = std::chrono::system_clock::time_point(std::chrono::seconds(*secs))});
    }
    return out;
}

std::unique_ptr<Bucket> OpenUpyunBucket(const std::string& bucket, std::shared_ptr<Authorizer> auth,
                                        const std::string& scheme, const std::string& host, web::HttpClient* http) {
    return std::make_unique<UpyunBucket>(bucket, host, scheme, std::move(auth), http ? *http : web::SharedClient());
}

}  // namespace tavrin::sync::store::upyun
