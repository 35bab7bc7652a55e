/*
 * Turns bucket operations into signed HTTP requests and their answers into attributes, bytes or
 * listing pages. The operations share one request builder and one signed client, which judges
 * answers by a common set of status rules, so each operation handles only what is particular to
 * it. Error bodies and listings are JSON and go through decoders that need no connection. No
 * paging position is kept between calls: it comes in with the caller's options and goes out with
 * the page.
 */
#include "sync/store/ucloud/ucloud_bucket.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "sync/store/blob_util.h"
#include "sync/store/signed_request.h"

namespace tavrin::sync::store::ucloud {
namespace {

using Json = nlohmann::json;

// A member by name, letter case ignored (an exact match first).
const Json* Member(const Json& obj, std::string_view name) {
    // The result points into `obj`, so it must not outlive the parsed document.
    if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
    // Comparing lengths first keeps "Size" from matching a longer name that begins with it, and
    // bounds the comparison, since a string_view need not end in a null byte.
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (it.key().size() == name.size() && strncasecmp(it.key().c_str(), name.data(), name.size()) == 0)
            return &*it;
    return nullptr;
}

// Any status below 400 is a success; an error answer's body says what went wrong.
constexpr AnswerRules kAnswers{
    .Ok = [](const web::HttpOutcome& out) { return out.status < 400; },
    .Missing = [](const web::HttpOutcome& out) { return out.status == 404; },
    .Describe = [](const web::HttpOutcome& out) -> Result<std::string> {
        // A body that cannot be decoded yields a "Parse RespError" failure in place of a
        // description.
        auto e = DecodeRespError(out.body);
        if (!e) return Fail(Error::Wrap("Parse RespError", e.error()));
        return e;
    },
};

using Query = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Scheme, host and bucket are set once at construction; every request URL is put together from
// them in Request and sent through Client_.
class UcloudBucket final : public Bucket {
public:
    UcloudBucket(std::string scheme, std::string host, std::string bucket, std::shared_ptr<Authorizer> auth,
                 web::HttpClient* http)
        : Scheme_(std::move(scheme)), Host_(std::move(host)), Bucket_(std::move(bucket)),
          Client_(std::move(auth), http, kAnswers) {}

    // A request on `sign.Path` (the key) at the bucket's own host name; a parameter
    // without a value is sent as its bare name.
    SignedRequest Request(AuthOptions sign, const Query& query = {}) const {
        // The URL carries the encoded key while `sign.Path` keeps the raw one, so the signing hook
        // sees the key as the caller gave it.
        std::string url = fmt::format("{}://{}.{}/{}", Scheme_, Bucket_, Host_, UriEncode(sign.Path, true));
        // Values are percent-encoded so that a key cannot add or change parameters.
        for (std::size_t i = 0; i < query.size(); ++i) {
            const auto& [n, v] = query[i];
            url += i == 0 ? '?' : '&';
            url += n;
            if (v) url += fmt::format("={}", UriEncode(*v, false));
        }
        // Filled in here for all operations, so callers of Request leave the bucket out of their
        // options.
        sign.Bucket = Bucket_;
        return {.Url = std::move(url), .Sign = std::move(sign)};
    }

    Result<ListPage> ListPaged(const Context& ctx, const ListPageOptions& opts) override {
        // On a first page the token is an empty string, which still counts as a value and is sent
        // as "marker="; only "list" goes out as a bare name.
        Query q{{"list", std::nullopt}, {"prefix", opts.Prefix}, {"marker", opts.PageToken}};
        // With a size of 0 or less no limit is sent, which leaves the page length to the server.
        if (opts.PageSize > 0) q.emplace_back("limit", std::to_string(opts.PageSize));
        auto req = Request({.Method = "GET", .ListPrefix = opts.Prefix}, q);
        req.MaxBody = kMaxListingBody;
        auto out = Client_.Call(&ctx, req);
        if (!out) return Fail(out.error());
        // Checked before decoding, so an oversized answer is reported as such and not as malformed
        // JSON.
        if (out->body.size() > kMaxListingBody) return Fail(Error::Wrap("Parse list", Error("listing too large")));
        auto page = DecodeListing(out->body);
        if (!page) return Fail(Error::Wrap("Parse list", page.error()));
        return page;
    }

    Result<ObjectAttrs> Attributes(const Context& ctx, const std::string& key) override {
        auto out = Client_.Call(&ctx, Request({.Method = "HEAD", .Path = key}));
        if (!out) return Fail(out.error());
        return AnswerAttributes(*out, "Parse modTime");
    }

    Result<ObjectReader> NewRangeReader(const Context& ctx, const std::string& key, int64_t offset,
                                        int64_t length) override {
        auto req = Request({.Method = "GET", .Path = key});
        req.MaxBody = kMaxObjectBody;
        const int64_t from = std::max<int64_t>(offset, 0);
        // Range ends are inclusive, hence the minus one: offset 100 with length 50 asks for
        // "bytes=100-149". A negative length means to the end, "bytes=100-".
        req.Extra.emplace_back("Range", length >= 0 ? fmt::format("bytes={}-{}", from, from + length - 1)
                                                    : fmt::format("bytes={}-", from));
        auto out = Client_.Call(&ctx, req);
        if (!out) return Fail(out.error());
        // A 200 passes the client's status rule too, but it would carry the whole object from byte
        // 0 and not the part asked for, so only 206 is accepted.
        if (out->status != 206) return Fail("Range no support");
        // The range's answer describes the object as a HEAD would; a second request (and
        // its signing round trip) is made only when it does not.
        if (auto attrs = RangeAttributes(*out, from))
            return ObjectReader{.Attributes = std::move(*attrs), .Body = std::move(out->body)};
        // The bytes already received are kept and only the attributes are fetched again; if that
        // fails, the read fails as a whole.
        auto attrs = Attributes(ctx, key);
        if (!attrs) return Fail(Error::Wrap("Reader attribute", attrs.error()));
        return ObjectReader{.Attributes = std::move(*attrs), .Body = std::move(out->body)};
    }

    // The upload and the delete run without the operation's deadline.
    Result<std::unique_ptr<BlobWriter>> NewTypedWriter(const Context&, const std::string& key,
                                                       const std::string& content_type,
                                                       const WriterOptions& opts) override {
        // Content type and MD5 are part of the signed options, so both must be known when the
        // writer is opened, before any content is written.
        auto ex = Client_.NewRequest(Request(
            {.Method = "POST", .Path = key, .ContentType = content_type, .ContentMD5 = HexLower(opts.ContentMD5)}));
        if (!ex) return Fail(Error::Wrap("NewRequest", ex.error()));
        return Client_.UploadWriter(std::move(*ex), std::nullopt);
    }

    Result<> Delete(const Context&, const std::string& key) override {
        // The null context is what detaches the delete from the caller's deadline.
        auto out = Client_.Call(nullptr, Request({.Method = "DELETE", .Path = key}));
        if (!out) return Fail(out.error());
        return {};
    }

private:
    std::string Scheme_;
    // The host without the bucket, which Request puts in front of it with a dot.
    std::string Host_;
    std::string Bucket_;
    SignedClient Client_;
};

// An absent or null member counts as 0; only a wrong type is an error. A number written as 3.0 is
// refused as well, because the parser stores it as floating point.
Result<int64_t> Int(const Json& obj, std::string_view name) {
    const Json* m = Member(obj, name);
    if (!m || m->is_null()) return 0;
    if (!m->is_number_integer()) return Fail(fmt::format("{} is not an integer", name));
    return m->get<int64_t>();
}

// Works as Int does, with the empty string for an absent or null member.
Result<std::string> Str(const Json& obj, std::string_view name) {
    const Json* m = Member(obj, name);
    if (!m || m->is_null()) return std::string();
    if (!m->is_string()) return Fail(fmt::format("{} is not a string", name));
    return m->get<std::string>();
}

}  // namespace

// An empty result is not an error: it tells NewRangeReader to ask for the attributes separately.
std::optional<ObjectAttrs> RangeAttributes(const web::HttpOutcome& out, int64_t from) {
    auto attrs = AnswerAttributes(out, "Parse modTime");
    if (!attrs) return std::nullopt;
    const std::string range = out.Header("Content-Range");
    if (range.empty()) {
        // No Content-Range: the body is the range asked for, `from` to the end; only a
        // read from the first byte then tells the object's size.
        if (from != 0 || attrs->Size < 0) return std::nullopt;
        return std::move(*attrs);
    }
    // "bytes FIRST-LAST/TOTAL"; the size of the object is TOTAL.
    int64_t first = 0, last = 0, total = 0;
    int used = 0;
    if (std::sscanf(range.c_str(), "bytes %" SCNd64 "-%" SCNd64 "/%" SCNd64 "%n", &first, &last, &total, &used) != 3 ||
        used != static_cast<int>(range.size()) || first != from || last < first || total <= last)
        return std::nullopt;
    // Replaces the length of the part with that of the object, 1000 and not 50 in the example
    // above.
    attrs->Size = total;
    return std::move(*attrs);
}

Result<std::string> DecodeRespError(std::string_view body) {
    // With exceptions turned off, malformed input comes back as a discarded value, which the next
    // line tests.
    Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Fail("not a JSON object");
    auto code = Int(j, "RetCode");
    if (!code) return Fail(code.error());
    if (*code < INT32_MIN || *code > INT32_MAX) return Fail("RetCode out of range");
    auto msg = Str(j, "ErrMsg");
    if (!msg) return Fail(msg.error());
    // A code of -5 with the message "denied" becomes "-5: denied"; an empty JSON object becomes
    // "0: ".
    return fmt::format("{}: {}", *code, *msg);
}

// Decoding is all or nothing: one bad entry fails the page, so a caller does not mistake a partial
// listing for a full one.
Result<ListPage> DecodeListing(std::string_view body) {
    Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Fail("not a JSON object");
    ListPage page;
    auto marker = Str(j, "NextMarker");
    if (!marker) return Fail(marker.error());
    // This is the value ListPaged takes as PageToken to request the following page; it is empty
    // when the answer has no marker.
    page.NextPageToken = std::move(*marker);
    const Json* ds = Member(j, "DataSet");
    // A missing or null DataSet is a valid page without objects.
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
            // The conversion can refuse a value, so a timestamp it cannot represent fails the page
            // instead of giving a wrong date.
            auto when = FromUnixSeconds(*mtime);
            if (!when) return Fail("ModifyTime out of range");
            page.Objects.push_back({.Key = std::move(*name), .Size = *size, .ModTime = *when});
        }
    }
    return page;
}

std::unique_ptr<Bucket> OpenUcloudBucket(const std::string& bucket, std::shared_ptr<Authorizer> auth,
                                         const std::string& scheme, const std::string& host, web::HttpClient* http) {
    // The constructor takes scheme and host before the bucket, unlike this function; all three are
    // strings, so a mix-up would still compile.
    return std::make_unique<UcloudBucket>(scheme, host, bucket, std::move(auth), http);
}

}  // namespace tavrin::sync::store::ucloud
