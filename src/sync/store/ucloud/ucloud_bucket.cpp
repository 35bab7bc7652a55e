#include "sync/store/ucloud/ucloud_bucket.h"

#include <fmt/format.h>
#include <strings.h>

#include <nlohmann/json.hpp>

#include "sync/store/blob_util.h"
#include "sync/store/shared_writer.h"

namespace tavrin::sync::store::ucloud {
namespace {

using json = nlohmann::json;

// A member by name, letter case ignored (an exact match first).
const json* Member(const json& obj, std::string_view name) {
    if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (it.key().size() == name.size() && strncasecmp(it.key().c_str(), name.data(), name.size()) == 0)
            return &*it;
    return nullptr;
}

Result<> HasError(const web::HttpOutcome& out) {
    if (out.status == 404) return Fail(Error::Wrap("API", ErrNotFound));
    if (out.status < 400) return {};
    auto e = DecodeRespError(out.body);
    if (!e) return Fail(Error::Wrap("Parse RespError", e.error()));
    return Fail(Error::Wrap("API", Error(*e)));
}

struct RequestOptions {
    std::string Method;
    std::string Path;
    std::string ContentType;
    std::string ContentMD5;
    std::string ListPrefix;
    std::vector<std::pair<std::string, std::optional<std::string>>> QueryParams;
};

class UcloudBucket final : public Bucket {
public:
    UcloudBucket(std::string scheme, std::string host, std::string bucket, std::shared_ptr<Authorizer> auth,
                 web::HttpClient& http)
        : Scheme_(std::move(scheme)), Host_(std::move(host)), Bucket_(std::move(bucket)), Auth_(std::move(auth)),
          Http_(http) {}

    Result<web::HttpExchange> NewRequest(const RequestOptions& o) {
        std::string url = fmt::format("{}://{}.{}/{}", Scheme_, Bucket_, Host_, UriEncode(o.Path, true));
        // Values are percent-encoded so that a key cannot add or change parameters.
        for (std::size_t i = 0; i < o.QueryParams.size(); ++i) {
            const auto& [n, v] = o.QueryParams[i];
            url += (i == 0 ? "?" : "&") + n + (v ? "=" + UriEncode(*v, false) : "");
        }
        web::HttpExchange ex{.method = o.Method, .url = std::move(url)};
        auto h = Auth_->Authorization({.Bucket = Bucket_,
                                       .Method = o.Method,
                                       .Path = o.Path,
                                       .ContentType = o.ContentType,
                                       .ContentMD5 = o.ContentMD5,
                                       .ListPrefix = o.ListPrefix});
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
        RequestOptions o{.Method = "GET", .ListPrefix = opts.Prefix};
        o.QueryParams.emplace_back("list", std::nullopt);
        o.QueryParams.emplace_back("prefix", opts.Prefix);
        o.QueryParams.emplace_back("marker", opts.PageToken);
        if (opts.PageSize > 0) o.QueryParams.emplace_back("limit", std::to_string(opts.PageSize));
        auto ex = NewRequest(o);
        if (!ex) return Fail(Error::Wrap("NewRequest", ex.error()));
        auto out = Do(&ctx, *ex);
        if (!out) return Fail(out.error());
        if (auto e = HasError(*out); !e) return Fail(e.error());
        if (out->body.size() > kMaxListingBody) return Fail(Error::Wrap("Parse list", Error("listing too large")));
        auto page = DecodeListing(out->body);
        if (!page) return Fail(Error::Wrap("Parse list", page.error()));
        return page;
    }

    Result<ObjectAttrs> Attributes(const Context& ctx, const std::string& key) override {
        auto ex = NewRequest({.Method = "HEAD", .Path = key});
        if (!ex) return Fail(Error::Wrap("NewRequest", ex.error()));
        auto out = Do(&ctx, *ex);
        if (!out) return Fail(out.error());
        if (auto e = HasError(*out); !e) return Fail(e.error());
        ObjectAttrs a;
        a.ContentType = out->Header("Content-Type");
        if (auto len = ParseInt64(out->Header("Content-Length"))) a.Size = *len;
        auto t = ParseHttpDate(out->Header("Last-Modified"));
        if (!t) return Fail(Error::Wrap("Parse modTime", Error("bad date \"" + out->Header("Last-Modified") + "\"")));
        a.ModTime = *t;
        return a;
    }

    Result<ObjectReader> NewRangeReader(const Context& ctx, const std::string& key, int64_t offset,
                                        int64_t length) override {
        auto ex = NewRequest({.Method = "GET", .Path = key});
        if (!ex) return Fail(Error::Wrap("NewRequest", ex.error()));
        ex->headers.emplace_back("Range", length >= 0 ? fmt::format("bytes={}-{}", std::max<int64_t>(offset, 0),
                                                                     std::max<int64_t>(offset, 0) + length - 1)
                                                       : fmt::format("bytes={}-", std::max<int64_t>(offset, 0)));
        auto out = Do(&ctx, *ex);
        if (!out) return Fail(out.error());
        if (auto e = HasError(*out); !e) return Fail(e.error());
        if (out->status != 206) return Fail("Range no support");
        auto attrs = Attributes(ctx, key);
        if (!attrs) return Fail(Error::Wrap("Reader attribute", attrs.error()));
        return ObjectReader{.Attributes = std::move(*attrs), .Body = std::move(out->body)};
    }

    Result<std::unique_ptr<BlobWriter>> NewTypedWriter(const Context&, const std::string& key,
                                                       const std::string& content_type,
                                                       const WriterOptions& opts) override {
        auto ex = NewRequest({.Method = "POST",
                              .Path = key,
                              .ContentType = content_type,
                              .ContentMD5 = opts.ContentMD5.empty() ? std::string() : HexLower(opts.ContentMD5)});
        if (!ex) return Fail(Error::Wrap("NewRequest", ex.error()));
        return std::unique_ptr<BlobWriter>(
            std::make_unique<SharedWriter>([this, ex = std::move(*ex)](UploadBody& body) mutable -> Result<> {
                body.AttachTo(ex);
                auto out = Do(nullptr, ex);
                if (!out) return Fail(out.error());
                return HasError(*out);
            }));
    }

    Result<> Delete(const Context&, const std::string& key) override {
        auto ex = NewRequest({.Method = "DELETE", .Path = key});
        if (!ex) return Fail(Error::Wrap("NewRequest", ex.error()));
        auto out = Do(nullptr, *ex);
        if (!out) return Fail(out.error());
        return HasError(*out);
    }

private:
    std::string Scheme_;
    std::string Host_;
    std::string Bucket_;
    std::shared_ptr<Authorizer> Auth_;
    web::HttpClient& Http_;
};

Result<int64_t> Int(const json& obj, std::string_view name) {
    const json* m = Member(obj, name);
    if (!m || m->is_null()) return 0;
    if (!m->is_number_integer()) return Fail(fmt::format("{} is not an integer", name));
    return m->get<int64_t>();
}

Result<std::string> Str(const json& obj, std::string_view name) {
    const json* m = Member(obj, name);
    if (!m || m->is_null()) return std::string();
    if (!m->is_string()) return Fail(fmt::format("{} is not a string", name));
    return m->get<std::string>();
}

}  // namespace

Result<std::string> DecodeRespError(std::string_view body) {
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Fail("not a JSON object");
    auto code = Int(j, "RetCode");
    if (!code) return Fail(code.error());
    if (*code < INT32_MIN || *code > INT32_MAX) return Fail("RetCode out of range");
    auto msg = Str(j, "ErrMsg");
    if (!msg) return Fail(msg.error());
    return fmt::format("{}: {}", *code, *msg);
}

Result<ListPage> DecodeListing(std::string_view body) {
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Fail("not a JSON object");
    ListPage page;
    auto marker = Str(j, "NextMarker");
    if (!marker) return Fail(marker.error());
    page.NextPageToken = std::move(*marker);
    const json* ds = Member(j, "DataSet");
    if (ds && !ds->is_null()) {
        if (!ds->is_array()) return Fail("DataSet is not a list");
        for (const auto& e : *ds) {
            if (!e.is_object()) return Fail("DataSet entry is not an object");
            auto name = Str(e, "FileName");
            auto size = Int(e, "Size");
            auto mtime = Int(e, "ModifyTime");
            if (!name) return Fail(name.error());
            if (!size) return Fail(size.error());
            if (!mtime) return Fail(mtime.error());
            if (*mtime < -kMaxUnixSeconds || *mtime > kMaxUnixSeconds) return Fail("ModifyTime out of range");
            page.Objects.push_back({.Key = std::move(*name),
                                    .Size = *size,
                                    .ModTime = std::chrono::system_clock::time_point(std::chrono::seconds(*mtime))});
        }
    }
    return page;
}

std::unique_ptr<Bucket> OpenUcloudBucket(const std::string& bucket, std::shared_ptr<Authorizer> auth,
                                         const std::string& scheme, const std::string& host, web::HttpClient* http) {
    return std::make_unique<UcloudBucket>(scheme, host, bucket, std::move(auth), http ? *http : web::SharedClient());
}

}  // namespace tavrin::sync::store::ucloud
