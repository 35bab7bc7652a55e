/*
 * Stores, reads, lists and deletes the objects of one bucket over signed HTTP. Request builds the
 * URL and the data to sign, Client_ sends it, and kAnswers tells a success from a missing object
 * or another error. A listing asks the service for a directory, then passes the body through
 * ReadDelimited and ParseListing, which filters by name. No paging state is kept here: the caller
 * hands the token of one page back to get the next.
 */
#include "sync/store/upyun/upyun_bucket.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>

#include "sync/store/blob_util.h"
#include "sync/store/signed_request.h"
#include "sync/store/upyun/upyun_errors.h"

namespace tavrin::sync::store::upyun {
namespace {

// Only a 200 is a success; any other answer names its error in X-Error-Code.
constexpr AnswerRules kAnswers{
    .Ok = [](const web::HttpOutcome& out) { return out.status == 200; },
    .Missing = [](const web::HttpOutcome& out) { return out.Header("X-Error-Code") == kNotFoundCode; },
    .Describe = [](const web::HttpOutcome& out) -> Result<std::string> {
        std::string code = out.Header("X-Error-Code");
        return fmt::format("{}: {}", code, ErrorDescription(code));
    },
};

class UpyunBucket final : public Bucket {
public:
    UpyunBucket(std::string bucket, std::string host, std::string scheme, std::shared_ptr<Authorizer> auth,
                web::HttpClient* http)
        : Bucket_(std::move(bucket)), Host_(std::move(host)), Scheme_(std::move(scheme)),
          Client_(std::move(auth), http, kAnswers) {}

    // A request on `path` (the key, or the directory of a listing): the bucket is the
    // first path element, and the hook signs the path with it.
    SignedRequest Request(const std::string& method, const std::string& path, std::string content_md5 = {}) const {
        // The URL carries the encoded names, while the path to sign is built from the raw ones:
        // bucket b and key "x y" sign as "/b/x y". An empty path, the top directory of a listing,
        // leaves the closing slash in both.
        return {.Url = fmt::format("{}://{}/{}/{}", Scheme_, Host_, UriEncode(Bucket_, false), UriEncode(path, true)),
                .Sign = {.Bucket = Bucket_,
                         .Method = method,
                         .Path = fmt::format("/{}/{}", Bucket_, path),
                         .ContentMD5 = std::move(content_md5)}};
    }

    Result<ListPage> ListPaged(const Context& ctx, const ListPageOptions& opts) override {
        int limit = opts.PageSize <= 0 || opts.PageSize > 1000 ? 1000 : opts.PageSize;
        // The split is at the last slash: "a/b/ver" lists "a/b/" and keeps the names beginning
        // with "ver". Without a slash the top directory is listed; with a slash at the end the
        // name is empty and filters nothing out.
        auto slash = opts.Prefix.rfind('/');
        std::string dir = slash == std::string::npos ? std::string() : opts.Prefix.substr(0, slash + 1);
        std::string name = slash == std::string::npos ? opts.Prefix : opts.Prefix.substr(slash + 1);
        auto req = Request("GET", dir);
        req.Extra = {{"X-List-Iter", opts.PageToken}, {"X-List-Limit", std::to_string(limit)}};
        req.MaxBody = kMaxListingBody;
        auto ex = Client_.NewRequest(req);
        if (!ex) return Fail(Error::Wrap("NewRequest", ex.error()));
        auto out = Client_.Do(&ctx, *ex);
        if (!out) return Fail(out.error());
        if (auto e = Client_.Check(*out); !e) {
            // A directory that was never written to does not exist yet: nothing stored.
            if (IsNotExist(e.error())) return ListPage{};
            return Fail(e.error());
        }
        // Refused before parsing, because a listing cut between two lines would still parse and
        // simply lack objects.
        if (out->body.size() > kMaxListingBody) return Fail(Error::Wrap("Parse List", Error("listing too large")));
        auto objs = ParseListing(out->body, dir, name);
        if (!objs) return Fail(objs.error());
        ListPage page{.Objects = std::move(*objs)};
        // The token does not depend on what the filter kept: a page may hold no objects and still
        // have a successor, so callers must go on by the token and not by the object count.
        std::string iter = out->Header("x-upyun-list-iter");
        if (!iter.empty() && iter != kListEndMarker) page.NextPageToken = iter;
        return page;
    }

    Result<ObjectAttrs> Attributes(const Context& ctx, const std::string& key) override {
        auto out = Client_.Call(&ctx, Request("HEAD", key));
        if (!out) return Fail(out.error());
        // The service's own size header is required and stands over Content-Length.
        auto size = ParseInt64(out->Header("x-upyun-file-size"));
        if (!size) return Fail(Error::Wrap("Parse size", Error("bad size \"" + out->Header("x-upyun-file-size") + "\"")));
        auto a = AnswerAttributes(*out, "Parse ModTime");
        if (!a) return Fail(a.error());
        a->Size = *size;
        for (const auto& [n, v] : out->headers) {
            // HTTP header names are case-insensitive, so the prefix is matched on a lowered copy,
            // and metadata names come back in lower case whatever was written.
            std::string lower = n;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            if (!lower.starts_with("x-upyun-meta-") || v.empty()) continue;
            a->Metadata.emplace(lower.substr(lower.rfind('-') + 1), v);
        }
        return a;
    }

    Result<ObjectReader> NewRangeReader(const Context& ctx, const std::string& key, int64_t, int64_t) override {
        auto req = Request("GET", key);
        req.MaxBody = kMaxObjectBody;
        auto out = Client_.Call(&ctx, req);
        if (!out) return Fail(out.error());
        auto a = AnswerAttributes(*out, "Parse ModTime");
        if (!a) return Fail(a.error());
        return ObjectReader{.Attributes = std::move(*a), .Body = std::move(out->body)};
    }

    Result<std::unique_ptr<BlobWriter>> NewTypedWriter(const Context& ctx, const std::string& key,
                                                       const std::string& content_type,
                                                       const WriterOptions& opts) override {
        auto ex = Client_.NewRequest(Request("PUT", key, HexLower(opts.ContentMD5)));
        if (!ex) return Fail(Error::Wrap("NewTypedWriter", ex.error()));
        // A Content-Type that NewRequest may have set is dropped, in whatever case it is written,
        // so that it does not stand beside the caller's.
        std::erase_if(ex->headers, [](const auto& h) { return strcasecmp(h.first.c_str(), "Content-Type") == 0; });
        ex->headers.emplace_back("Content-Type", content_type);
        // Names beginning with "Content" go out as plain headers and the rest get the service's
        // prefix: "Content-Language" stays as it is, "owner" becomes "x-upyun-meta-owner". The
        // test is case-sensitive.
        for (const auto& [k, v] : opts.Metadata)
            ex->headers.emplace_back(k.starts_with("Content") ? k : "x-upyun-meta-" + k, v);
        return Client_.UploadWriter(std::move(*ex), ctx);
    }

    Result<> Delete(const Context& ctx, const std::string& key) override {
        auto out = Client_.Call(&ctx, Request("DELETE", key));
        if (!out) return Fail(out.error());
        return {};
    }

private:
    std::string Bucket_;
    std::string Host_;
    std::string Scheme_;
    SignedClient Client_;
};

}  // namespace

// One cursor walks the body: the outer loop makes the records, the inner one their fields.
// "a\tb\n\nc" split at tabs gives {a, b} and {c}. The first malformed field ends the parse with an
// error, and the records read so far are dropped.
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
                        // Two quotes in a row inside a quoted field stand for one, so "a""b"
                        // yields a"b; a single one closes the field.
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
                    // A carriage return belongs to the line end only before a newline; alone, as
                    // in a\rb, it stays in the field.
                    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') break;
                    field.push_back(body[i++]);
                }
            }
            rec.push_back(std::move(field));
            // Going round again after a separator means one more field even at the end of the
            // body: "a\t" gives a and an empty field.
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
        // The field count is checked ahead of the name filter, so a malformed line fails the whole
        // page even if its name would be skipped. Size and date are checked just for the names
        // kept.
        if (r.size() != 4) return Fail(Error::Wrap("Parse List", Error("bad result")));
        if (!r[0].starts_with(name_part)) continue;
        auto size = ParseInt64(r[2]);
        if (!size) return Fail(Error::Wrap("Parse file size", Error("bad size \"" + r[2] + "\"")));
        auto secs = ParseInt64(r[3]);
        auto mtime = secs ? FromUnixSeconds(*secs) : std::nullopt;
        if (!mtime) return Fail(Error::Wrap("Parse file date", Error("bad date \"" + r[3] + "\"")));
        // With dir_part "app/" and name_part "v", the fields v1, N, 12, 100 become key "app/v1" of
        // 12 bytes, modified 100 seconds after the epoch; a line named w1 is skipped.
        out.push_back({.Key = dir_part + r[0], .Size = *size, .ModTime = *mtime});
    }
    return out;
}

std::unique_ptr<Bucket> OpenUpyunBucket(const std::string& bucket, std::shared_ptr<Authorizer> auth,
                                        const std::string& scheme, const std::string& host, web::HttpClient* http) {
    // The constructor takes the host before the scheme, the reverse of this function; both are
    // strings, so a swap would compile.
    return std::make_unique<UpyunBucket>(bucket, host, scheme, std::move(auth), http);
}

}  // namespace tavrin::sync::store::upyun
