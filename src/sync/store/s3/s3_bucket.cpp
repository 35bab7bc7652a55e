/*
 * Implements Bucket over the S3 REST interface with signed HTTP requests. Each operation builds a
 * URL and headers and goes through S3Bucket::Send, which applies the deadline, signs, and turns
 * bad statuses into the shared errors of bucket.h. Uploads are buffered in an S3Writer and leave
 * as one PUT on Close. Listings and error answers are read by a small tag search, with XmlText
 * undoing the escapes, rather than by a full XML parser.
 */
#include "sync/store/s3/s3_bucket.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "sync/store/blob_util.h"

namespace tavrin::sync::store::s3 {
namespace {

// Appends code point `cp` (a Unicode scalar value) as UTF-8.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+20AC takes this branch and gives E2 82 AC: the top 4 bits go into the lead byte, then
        // two groups of 6 bits follow.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        // U+1F600 becomes F0 9F 98 80.
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The code point of a numeric reference's body ("#65", "#x41"): digits only, no sign or
// blank, and a Unicode scalar value other than NUL. A surrogate would come out as bytes
// that are not UTF-8, and a NUL would end the key early wherever it is used as a C string.
std::optional<uint32_t> CharRef(std::string_view ref) {
    // The caller has already seen the leading '#', so cutting one character is valid. Just the
    // lowercase x marks hexadecimal, as in XML; in "#X41" the X is refused as a digit.
    const bool hex = ref.starts_with("#x");
    std::string_view digits = ref.substr(hex ? 2 : 1);
    if (digits.empty()) return std::nullopt;
    uint32_t cp = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        // Checked after each digit, not at the end: cp is at most 0x10FFFF before the next
        // multiplication, so a long run of digits cannot overflow 32 bits and wrap round to a
        // valid code point.
        if (cp > 0x10FFFF) return std::nullopt;
    }
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return cp;
}

}  // namespace

// Decodes the text between two tags. Nested markup, an unknown entity or a bare ampersand fails
// the whole value, because a key decoded wrongly would name a different object.
Result<std::string> XmlText(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '<') return Fail("unexpected markup");
        if (raw[i] != '&') {
            out.push_back(raw[i]);
            continue;
        }
        auto semi = raw.find(';', i);
        // The longest reference needed, "&#x10FFFF;", has its semicolon 9 characters after the
        // ampersand. A semicolon more than 12 away is taken to belong to other text.
        if (semi == std::string_view::npos || semi - i > 12) return Fail("bad entity");
        std::string_view ent = raw.substr(i + 1, semi - i - 1);
        if (ent == "amp") out.push_back('&');
        else if (ent == "lt") out.push_back('<');
        else if (ent == "gt") out.push_back('>');
        else if (ent == "quot") out.push_back('"');
        else if (ent == "apos") out.push_back('\'');
        else if (auto cp = ent.starts_with("#") ? CharRef(ent) : std::nullopt) AppendUtf8(out, *cp);
        else return Fail("bad entity");
        // Continues after the semicolon, so decoded output is not decoded again: "&amp;lt;" gives
        // "&lt;" and not "<".
        i = semi;
    }
    return out;
}

namespace {

// The raw content of the first <tag>...</tag> in `xml` from `from`; npos-like nullopt
// when absent. `next` receives the position after the closing tag.
std::optional<std::string_view> Element(std::string_view xml, std::string_view tag, std::size_t from,
                                        std::size_t* next = nullptr) {
    // Matches the opening tag just without attributes, and ends at the first closing tag of that
    // name, so it does not suit elements nested in their own kind. The result is a view into `xml`
    // and lives no longer than that buffer.
    std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
    auto a = xml.find(open, from);
    if (a == std::string_view::npos) return std::nullopt;
    auto b = xml.find(close, a + open.size());
    if (b == std::string_view::npos) return std::nullopt;
    if (next) *next = b + close.size();
    return xml.substr(a + open.size(), b - a - open.size());
}

// Declared ahead because the two classes need each other: the bucket creates writers and a
// writer's Close calls the bucket's Send. NewTypedWriter is therefore defined after both.
class S3Writer;

// Holds the configuration and the signing strings built from it once. Nothing changes after
// construction, but the HTTP client is held by reference and must outlive the bucket.
class S3Bucket final : public Bucket {
public:
    S3Bucket(S3Config cfg, std::string base, web::HttpClient& http)
        : cfg_(std::move(cfg)), base_(std::move(base)), http_(http) {
        // The provider, region and service form that libcurl's SigV4 option takes: region
        // eu-west-1 gives "aws:amz:eu-west-1:s3". An empty region signs as us-east-1.
        sigv4_ = "aws:amz:" + (cfg_.Region.empty() ? std::string("us-east-1") : cfg_.Region) + ":s3";
        creds_ = cfg_.AccessKeyID + ":" + cfg_.SecretAccessKey;
    }

    Result<ListPage> ListPaged(const Context& ctx, const ListPageOptions& opts) override {
        // Sorted by name and fully encoded: libcurl signs the query exactly as written,
        // and the signature's canonical form is the sorted, encoded one.
        std::vector<std::pair<std::string, std::string>> q;
        // The parameters are appended in alphabetical order, not sorted afterwards, so a new one
        // has to be inserted at its alphabetical place.
        if (!opts.PageToken.empty()) q.emplace_back("continuation-token", opts.PageToken);
        q.emplace_back("list-type", "2");
        if (opts.PageSize > 0) q.emplace_back("max-keys", std::to_string(opts.PageSize));
        q.emplace_back("prefix", opts.Prefix);
        std::string query;
        for (const auto& [n, v] : q) query += (query.empty() ? "" : "&") + n + "=" + UriEncode(v, false);
        auto out = Send(ctx, "GET", base_ + "/" + UriEncode(cfg_.Bucket, false) + "?" + query, {}, nullptr,
                        kMaxListingBody);
        if (!out) return Fail(out.error());
        // Refused before parsing, so an oversized answer is never taken for a listing.
        if (out->body.size() > kMaxListingBody) return Fail("S3 list: answer too large");
        auto parsed = ParseListV2(out->body);
        if (!parsed) return Fail(Error::Wrap("S3 list", parsed.error()));
        ListPage page{.Objects = std::move(parsed->Objects)};
        // The token is passed on just for a truncated page. Otherwise it stays empty, which
        // BlobIterator reads as the end. ParseListV2 has made sure that a truncated page has one.
        if (parsed->IsTruncated) page.NextPageToken = parsed->NextContinuationToken;
        return page;
    }

    Result<ObjectAttrs> Attributes(const Context& ctx, const std::string& key) override {
        auto out = Send(ctx, "HEAD", ObjectURL(key), {});
        if (!out) return Fail(out.error());
        return AttrsOf(*out);
    }

    Result<ObjectReader> NewRangeReader(const Context& ctx, const std::string& key, int64_t offset,
                                        int64_t length) override {
        std::vector<std::pair<std::string, std::string>> hdrs;
        // The end of a Range is inclusive: offset 100 with length 50 asks for bytes=100-149.
        // Offset 0 with length -1, as ReadAll calls it, sends no Range header and gets the whole
        // object.
        if (offset > 0 || length >= 0)
            hdrs.emplace_back("Range", length >= 0 ? fmt::format("bytes={}-{}", offset, offset + length - 1)
                                                   : fmt::format("bytes={}-", offset));
        auto out = Send(ctx, "GET", ObjectURL(key), std::move(hdrs), nullptr, kMaxObjectBody);
        if (!out) return Fail(out.error());
        auto attrs = AttrsOf(*out);
        if (!attrs) return Fail(attrs.error());
        return ObjectReader{.Attributes = std::move(*attrs), .Body = std::move(out->body)};
    }

    Result<std::unique_ptr<BlobWriter>> NewTypedWriter(const Context& ctx, const std::string& key,
                                                       const std::string& content_type,
                                                       const WriterOptions& opts) override;

    Result<> Delete(const Context& ctx, const std::string& key) override {
        auto out = Send(ctx, "DELETE", ObjectURL(key), {});
        if (!out) return Fail(out.error());
        return {};
    }

    // One signed exchange; the body travels whole (S3 wants its digest up front). The
    // answer's body is capped at `max_body` bytes (zero: no cap).
    Result<web::HttpOutcome> Send(const Context& ctx, const std::string& method, const std::string& url,
                                  std::vector<std::pair<std::string, std::string>> headers,
                                  const std::string* body = nullptr, std::size_t max_body = 0) {
        web::HttpExchange ex{.method = method, .url = url};
        ex.max_body = max_body;
        // A failure here returns before a request is made.
        if (auto d = ApplyDeadline(ctx, ex); !d) return Fail(d.error());
        ex.headers = std::move(headers);
        // Sent without a body as well, as the digest of zero bytes, because S3 expects this header
        // on signed requests.
        ex.headers.emplace_back("x-amz-content-sha256", Sha256Hex(body ? *body : std::string_view()));
        if (!cfg_.SessionToken.empty()) ex.headers.emplace_back("x-amz-security-token", cfg_.SessionToken);
        if (body) {
            ex.has_body = true;
            ex.body = *body;
        }
        ex.aws_sigv4 = sigv4_;
        ex.aws_credentials = creds_;
        web::HttpOutcome out = http_.Do(ex);
        // Tested before the status, so a failed exchange is not judged by a status it may not
        // have.
        if (!out.error.empty()) return Fail(Error::Wrap("Http", Error(out.error)));
        // Decided by the status alone, since the answer to a HEAD carries no body with an error
        // code. The wrapped ErrNotFound is what IsNotExist looks for.
        if (out.status == 404) return Fail(Error::Wrap("API", ErrNotFound));
        // Redirects count as failures here too; just a status below 300 reaches the caller as an
        // outcome.
        if (out.status >= 300) {
            auto [code, msg] = ParseS3Error(out.body);
            Error e(fmt::format("S3 {}: {} {}", out.status, code.empty() ? "error" : code, msg));
            // These two codes become the error on which CloudStorage::Run reopens the store and
            // tries once more. Other codes stay plain API errors and are not retried there.
            if (code == "ExpiredToken" || code == "TokenRefreshRequired")
                return Fail(Error::Wrap(e.Text(), ErrCredentialsExpired));
            return Fail(Error::Wrap("API", e));
        }
        return out;
    }

private:
    std::string ObjectURL(const std::string& key) const {
        return base_ + "/" + UriEncode(cfg_.Bucket, false) + "/" + UriEncode(key, true);
    }

    static Result<ObjectAttrs> AttrsOf(const web::HttpOutcome& out) {
        ObjectAttrs a;
        a.ContentType = out.Header("Content-Type");
        // If the length does not parse, Size stays at -1 and ReadAll has nothing to compare the
        // body with.
        if (auto len = ParseInt64(out.Header("Content-Length"))) a.Size = *len;
        // A missing date is accepted and leaves ModTime at its default, while one that cannot be
        // parsed fails the call.
        if (std::string lm = out.Header("Last-Modified"); !lm.empty()) {
            auto t = ParseHttpDate(lm);
            if (!t) return Fail(Error::Wrap("Parse modTime", Error("bad date " + lm)));
            a.ModTime = *t;
        }
        for (const auto& [n, v] : out.headers) {
            // Header names are case-insensitive, so they are lowered before the prefix test, and
            // metadata names come out in lower case: "X-Amz-Meta-Hash" is stored as "hash". The 11
            // is the length of the prefix.
            std::string lower = n;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            if (lower.starts_with("x-amz-meta-") && !v.empty()) a.Metadata.emplace(lower.substr(11), v);
        }
        return a;
    }

    S3Config cfg_;
    std::string base_;
    web::HttpClient& http_;
    std::string sigv4_;
    std::string creds_;
};

// Collects the bytes and sends them on Close: S3 needs the body's length and digest
// before the first byte goes out.
class S3Writer final : public BlobWriter {
public:
    // Opening a writer sends nothing. A writer destroyed without Close drops its bytes and leaves
    // the object as it was.
    S3Writer(S3Bucket* b, Context ctx, std::string url, std::vector<std::pair<std::string, std::string>> headers)
        : b_(b), ctx_(ctx), url_(std::move(url)), headers_(std::move(headers)) {}
    Result<std::size_t> Write(std::string_view data) override {
        if (closed_) return Fail("write after close");
        body_.append(data);
        return data.size();
    }
    Result<> Close() override {
        if (closed_) return Fail("close after close");
        // Set before sending, so a failed upload cannot be repeated through a second Close; the
        // headers have been moved out by then.
        closed_ = true;
        auto out = b_->Send(ctx_, "PUT", url_, std::move(headers_), &body_);
        if (!out) return Fail(out.error());
        return {};
    }

private:
    // Not owned, so the bucket must outlive its writers.
    S3Bucket* b_;
    // A copy, but its deadline is a fixed point in time: the time spent between opening the writer
    // and Close counts against the upload.
    Context ctx_;
    std::string url_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
    bool closed_ = false;
};

Result<std::unique_ptr<BlobWriter>> S3Bucket::NewTypedWriter(const Context& ctx, const std::string& key,
                                                             const std::string& content_type,
                                                             const WriterOptions& opts) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!content_type.empty()) h.emplace_back("Content-Type", content_type);
    // The option holds the raw digest and the header wants it in Base64. S3 refuses the upload
    // when the body it received does not match.
    if (!opts.ContentMD5.empty()) h.emplace_back("Content-MD5", Base64(opts.ContentMD5));
    for (const auto& [k, v] : opts.Metadata) h.emplace_back("x-amz-meta-" + k, v);
    return std::make_unique<S3Writer>(this, ctx, ObjectURL(key), std::move(h));
}

}  // namespace

Result<ListV2Result> ParseListV2(std::string_view xml) {
    // Searched without the closing bracket because S3 puts a namespace attribute in this tag. An
    // answer of another kind fails here instead of passing as an empty listing.
    if (xml.find("<ListBucketResult") == std::string_view::npos) return Fail("not a ListBucketResult");
    ListV2Result r;
    std::size_t pos = 0;
    for (;;) {
        std::size_t next = 0;
        // Each round searches from behind the previous entry's closing tag, and the loop ends when
        // no further complete entry is found.
        auto contents = Element(xml, "Contents", pos, &next);
        if (!contents) break;
        pos = next;
        // The search is limited to this entry, so a missing Key or Size is noticed instead of
        // being filled from the next entry. One bad entry fails the whole page, since skipping it
        // would hide an object.
        auto key = Element(*contents, "Key", 0);
        auto size = Element(*contents, "Size", 0);
        if (!key || !size) return Fail("Contents without Key or Size");
        auto k = XmlText(*key);
        if (!k) return Fail(Error::Wrap("Key", k.error()));
        auto n = ParseInt64(*size);
        if (!n || *n < 0) return Fail("bad Size");
        ListedObject o{.Key = std::move(*k), .Size = *n};
        if (auto lm = Element(*contents, "LastModified", 0)) {
            auto t = ParseIso8601(*lm);
            if (!t) return Fail("bad LastModified");
            o.ModTime = *t;
        }
        r.Objects.push_back(std::move(o));
    }
    // These two are searched from the start of the document, so it does not matter whether they
    // stand before or after the entries.
    if (auto t = Element(xml, "IsTruncated", 0)) r.IsTruncated = *t == "true";
    if (auto t = Element(xml, "NextContinuationToken", 0)) {
        auto tok = XmlText(*t);
        if (!tok) return Fail(Error::Wrap("NextContinuationToken", tok.error()));
        r.NextContinuationToken = std::move(*tok);
    }
    // A truncated page must say where the next one starts; without it the listing would
    // either stop early (and miss versions) or start over for ever.
    if (r.IsTruncated && r.NextContinuationToken.empty()) return Fail("truncated page without continuation token");
    return r;
}

// Makes the best of the answer: a tag that is missing or malformed gives an empty string, never an
// error. Send still has the status to report and puts "error" in place of an empty code.
std::pair<std::string, std::string> ParseS3Error(std::string_view xml) {
    auto text = [&](std::string_view tag) {
        auto e = Element(xml, tag, 0);
        if (!e) return std::string();
        auto t = XmlText(*e);
        return t ? *t : std::string();
    };
    return {text("Code"), text("Message")};
}

Result<std::unique_ptr<Bucket>> OpenS3Bucket(const S3Config& cfg, web::HttpClient& http) {
    if (cfg.Bucket.empty()) return Fail("S3: no bucket");
    std::string base = cfg.Endpoint;
    while (base.ends_with("/")) base.pop_back();
    if (base.empty()) return Fail("S3: no endpoint");
    auto sep = base.find("://");
    if (sep == std::string::npos) {
        base = "http://" + base;
    } else {
        std::string scheme = base.substr(0, sep);
        std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
        if (scheme != "http" && scheme != "https") return Fail("S3: endpoint scheme " + scheme + " not supported");
    }
    // The configuration is copied into the bucket, while the client is kept by reference and has
    // to outlive it.
    return std::unique_ptr<Bucket>(std::make_unique<S3Bucket>(cfg, std::move(base), http));
}

}  // namespace tavrin::sync::store::s3
