/*
 * Turns one web service call into a request, sends it and reduces the outcome to answer bytes, an
 * error or both. Both public calls run through Call: Build assembles body, URL, headers and
 * cookies, InvalidHeader can stop the send, and a handler for the chosen form interprets the
 * outcome. Failures in Build return directly, before a client is involved. The clients are the
 * state shared between calls, so a limit set on the general one affects later general calls
 * throughout the process.
 */
#include "common/web/http_call.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "common/ascii_fold.h"
#include "common/web/cookie.h"
#include "common/web/http_client.h"
#include "common/json/json_text.h"
#include "common/log.h"
#include "common/web/response_st.h"

namespace tavrin::web {
namespace {

using Json = nlohmann::json;

// The general form has a client of its own, because the system helper puts an overall
// limit on it; the cloud form shares the process's shared client. Neither is ever
// destroyed: a worker thread may still be inside a request while the process exits.
HttpClient& GeneralClient() {
    // Created on first use, by a request or by SetGeneralRequestTimeout, whichever comes first;
    // C++ makes this initialization safe between threads.
    static HttpClient& c = *new HttpClient;
    return c;
}
HttpClient& CloudClient() { return SharedClient(); }

// The characters of an HTTP token. Build applies the same rule to the method as InvalidHeader does
// to header names.
bool IsTokenChar(unsigned char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidHeaderName(std::string_view n) {
    // all_of is true for an empty range, so the empty name needs its own test.
    return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return IsTokenChar(c); });
}

// No control characters other than a tab: a line break would let a value add headers.
bool ValidHeaderValue(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
}

// Encodes byte by byte in form style: "a b&c" becomes "a+b%26c". The cast to unsigned keeps the
// table index within 0 to 15 for bytes above 0x7f.
std::string QueryEscape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(ch);
        else if (c == ' ') out.push_back('+');
        else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reverses QueryEscape. An escape that is cut short or not hexadecimal, such as "%4" or "%zz",
// gives nothing rather than partial text, and MergeQuery then drops the pair.
std::optional<std::string> QueryUnescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') out.push_back(' ');
        else if (s[i] == '%') {
            int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
            int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            // Skips the two hex digits; the loop itself steps past the percent sign. "%41" adds 4
            // * 16 + 1 = 65, the letter A.
            i += 2;
        } else out.push_back(s[i]);
    }
    return out;
}

// A query value as plain text.
std::string PlainText(const Json& v) {
    switch (v.type()) {
        case Json::value_t::string: return v.get<std::string>();
        case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
        case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
        case Json::value_t::number_float: {
            double d = v.get<double>();
            // Whole values below 1e15 in size are written without fraction or exponent, so 3.0
            // becomes "3". Infinities and NaN fail the first test and take the general format.
            if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) return fmt::format("{:.0f}", d);
            return fmt::format("{}", d);
        }
        case Json::value_t::null: return "<nil>";
        // Arrays and objects become compact JSON. Invalid UTF-8 is replaced, because the library's
        // default handling would throw here.
        default: return v.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

std::string BodyForLog(const std::string& body) { return fmt::format("<{} bytes withheld>", body.size()); }

// Selects the client, the extra cookie and content type rules in Build, and the handler that reads
// the outcome.
enum class Form { General, Cloud };

struct Built {
    HttpExchange ex;
    std::vector<std::string> header_names;  // for the log, never the values
};

// Assembles the request without sending it. An error from here reaches the caller as it is,
// without the handlers' mapping to ErrNetworkFail.
Result<Built> Build(Form form, std::string_view method, const std::string& url, const Headers* headers,
                    const Json* query, const Json* body, const Headers* cookies) {
    Built b;
    if (body) {
        auto text = tavrin::json::MarshalJSON(*body);
        if (!text) return Fail(text.error());
        b.ex.has_body = true;
        b.ex.body = std::move(*text);
    }
    b.ex.method = method.empty() ? "GET" : std::string(method);
    // This runs after the default is filled in, so an empty method passes as GET, while one with a
    // space or line break is refused.
    if (!ValidHeaderName(b.ex.method)) return Fail("net/http: invalid method \"" + b.ex.method + "\"");
    if (std::any_of(url.begin(), url.end(), [](char ch) {
            auto c = static_cast<unsigned char>(ch);
            return c < 0x20 || c == 0x7f;
        }))
        return Fail("parse URL: invalid control character in URL");
    b.ex.url = url;
    if (query) {
        auto merged = MergeQuery(url, *query);
        if (!merged) return Fail(merged.error());
        b.ex.url = std::move(*merged);
    }

    // Canonical names, last entry winning when two names meet in one canonical form.
    std::map<std::string, std::string> out_headers;
    // These views point into the caller's maps, which must stay unchanged until the cookies are
    // written below.
    std::vector<std::pair<std::string_view, std::string_view>> cookie_list;
    if (headers) {
        for (const auto& [name, value] : *headers) {
            // The source map is in byte order, capitals first, so with both "Token" and "token"
            // present the value of "token" is sent. Both still become cookies, under the caller's
            // spelling.
            out_headers[CanonicalHeaderKey(name)] = value;
            bool as_cookie = EqualFoldAscii(name, "token") ||
                             (form == Form::General && EqualFoldAscii(name, "X-TavrinID-SessionID"));
            if (as_cookie) cookie_list.emplace_back(name, value);
        }
    }
    if (form == Form::General) {
        if (cookies)
            for (const auto& [name, value] : *cookies) cookie_list.emplace_back(name, value);
        // The method is compared exactly, so "post" does not get this header.
        if (!headers && b.ex.method == "POST") out_headers["Content-Type"] = "application/json";
    }
    // Runs after the headers are merged, so a Cookie header from the caller is kept and extended:
    // "a=1" becomes "a=1; token=...". An empty list creates no Cookie header.
    for (const auto& [name, value] : cookie_list) AppendCookie(out_headers["Cookie"], name, value);
    for (auto& [name, value] : out_headers) {
        b.header_names.push_back(name);
        b.ex.headers.emplace_back(name, std::move(value));
    }
    return b;
}

// Header names and values are checked as they would be on the wire; a bad one fails the
// send, like any other failure to send.
std::optional<std::string> InvalidHeader(const HttpExchange& ex) {
    // CanonicalHeaderKey leaves malformed names unchanged, so they are caught here. The message
    // names the header but leaves out its value, since the text is logged.
    for (const auto& [name, value] : ex.headers) {
        if (!ValidHeaderName(name)) return "invalid header field name \"" + name + "\"";
        if (!ValidHeaderValue(value)) return "invalid header field value for \"" + name + "\"";
    }
    return std::nullopt;
}

std::string SendErrorText(const HttpExchange& ex, const std::string& why) {
    return fmt::format("{} \"{}\": {}", ex.method, URLForLog(ex.url), why);
}

std::string URLPath(std::string_view url) {
    std::string u = URLForLog(url);
    auto scheme = u.find("://");
    if (scheme == std::string::npos) return u;
    auto slash = u.find('/', scheme + 3);
    return slash == std::string::npos ? std::string() : u.substr(slash);
}

// Result true: the data, written again, or nothing when there is none.
CallResult Answer(const ResponseSt& r) {
    // Null data is a success with an empty answer, not the text "null".
    if (r.Data.is_null()) return {};
    auto text = tavrin::json::MarshalJSON(r.Data);
    if (!text) return {.err = text.error()};
    return {.data = std::move(*text)};
}

// 10016 and 10022 come back as a value carrying the service's data, with that data as
// the answer too.
CallResult WithData(int code, const char* msg, const ResponseSt& r) {
    auto text = tavrin::json::MarshalJSON(r.Data);
    // Data that cannot be written falls back to "null", so the numbered error is still returned.
    std::string data = text ? *text : "null";
    return {.data = data, .err = Error::Numbered(code, msg, data)};
}

// Translates service codes to the program's own errors. Null means no mapping, and HandleGeneral
// then tries the two codes that carry data before falling back to the service's message.
const Error* GeneralMapping(int64_t code) {
    switch (code) {
        case 2004: return &ErrRecordNotExist;
        case 9999:
        case 10004: return &ErrNetworkFail;
        case 10000:
        case 10002:
        case 10005:
        case 10008:
        case 10009: return &ErrParamInvalid;
        case 10001:
        case 10003: return &ErrParamsFormat;
        case 10006: return &ErrCodeCheck;
        case 10007: return &ErrCaptchaTooFast;
        case 10011: return &ErrNicknameIllegal;
        case 10021: return &ErrNicknameOncePerDay;
        default: return nullptr;
    }
}

// The checks go from transport to content: arrival, status, body read, parsing, then the service's
// own result. Each step relies on the earlier ones; the body is parsed only after a 200 whose body
// was read without error.
CallResult HandleGeneral(const HttpExchange& ex, const HttpOutcome& o) {
    std::string url = URLForLog(ex.url);
    if (!o.response_arrived) {
        LOG_ERROR("request request error {} return errno.ErrNetworkFail=errno.ErrNetworkFail",
                  SendErrorText(ex, o.error));
        return {.err = ErrNetworkFail};
    }
    if (o.status != 200) {
        LOG_ERROR("http response code:[{}],url={}", o.status, url);
        return {.err = o.status == 401 ? ErrLoginExpired : ErrNetworkFail};
    }
    // A response can arrive with status 200 and still break off while its body is read, so the
    // error text is tested again here.
    if (!o.error.empty()) {
        LOG_ERROR("read response body url:[{}],data:[{}],error:[{}]", url, BodyForLog(o.body), o.error);
        return {.err = Error(o.error)};
    }
    auto r = ParseResponseSt(o.body);
    if (!r) {
        LOG_DEBUG("parse response body url:[{}],data:[{}],error:[{}]", url, BodyForLog(o.body), r.error().Text());
        return {.err = r.error()};
    }
    if (r->Result) return Answer(*r);

    LOG_ERROR("parse response body url:[{}],data:[{}]", url, BodyForLog(o.body));
    if (const Error* e = GeneralMapping(r->Code)) return {.err = *e};
    if (r->Code == 10016) return WithData(7520, "password error", *r);
    if (r->Code == 10022) return WithData(7519, "phone or email exist", *r);
    LOG_DEBUG("parse response data error. code:[{}], msg:[{}]", r->Code, r->Message);
    return {.err = Error(r->Message)};
}

// Follows the same order as HandleGeneral but maps less: 2004 is the one service code with an
// error of its own, and others, including 10016 and 10022, return the service's message without
// data.
CallResult HandleCloud(const HttpExchange& ex, const HttpOutcome& o, const std::vector<std::string>& header_names) {
    if (!o.response_arrived) {
        LOG_ERROR("http request do error:[{}],header=[{}]", SendErrorText(ex, o.error), fmt::join(header_names, " "));
        return {.err = ErrNetworkFail};
    }
    if (o.status != 200) {
        LOG_DEBUG("http response code:[{}],url={}", o.status, URLPath(ex.url));
        if (o.status == 401) return {.err = ErrLoginExpired};
        // In the cloud form a 404 counts as success with an empty answer; HandleGeneral reports it
        // as ErrNetworkFail.
        if (o.status == 404) return {};
        return {.err = ErrNetworkFail};
    }
    if (!o.error.empty()) {
        LOG_ERROR("read response body error:[{}]", o.error);
        return {.err = Error(o.error)};
    }
    auto r = ParseResponseSt(o.body);
    if (!r) {
        LOG_ERROR("parse response body error:[{}]", r.error().Text());
        return {.err = r.error()};
    }
    if (r->Result) return Answer(*r);
    if (r->Code == 2004) return {.err = ErrRecordNotExist};
    LOG_DEBUG("parse response data error. code:[{}], msg:[{}]", r->Code, r->Message);
    return {.err = Error(r->Message)};
}

CallResult Call(Form form, std::string_view method, const std::string& url, const Headers* headers,
                const Json* query, const Json* body, const Headers* cookies) {
    auto built = Build(form, method, url, headers, query, body, cookies);
    if (!built) return {.err = built.error()};
    const HttpExchange& ex = built->ex;

    HttpOutcome o;
    // A bad header skips Do, so nothing is sent; the reason goes into the outcome and is left to
    // the form's handler.
    if (auto bad = InvalidHeader(ex)) o.error = "net/http: " + *bad;
    else o = (form == Form::General ? GeneralClient() : CloudClient()).Do(ex);

    return form == Form::General ? HandleGeneral(ex, o) : HandleCloud(ex, o, built->header_names);
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
    // A name that is not a valid token stays as it is.
    if (!ValidHeaderName(name)) return std::string(name);
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // A hyphen makes the next letter a capital and other letters become small, so
        // "X-TavrinID-SessionID" becomes "X-Tavrinid-Sessionid".
        upper = c == '-';
    }
    return out;
}

Result<std::string> MergeQuery(const std::string& url, const Json& query) {
    if (!query.is_object()) return Fail("query is not an object");
    std::string_view u(url);
    std::string fragment;
    // The fragment must go first, since a question mark inside it does not start a query.
    if (auto hash = u.find('#'); hash != std::string_view::npos) {
        fragment = std::string(u.substr(hash));
        u = u.substr(0, hash);
    }
    std::string_view existing;
    if (auto q = u.find('?'); q != std::string_view::npos) {
        existing = u.substr(q + 1);
        u = u.substr(0, q);
    }

    // The URL's own parameters first, then the added ones; pairs that do not decode are
    // dropped, as is a pair with a semicolon.
    std::vector<std::pair<std::string, std::string>> params;
    while (!existing.empty()) {
        auto amp = existing.find('&');
        std::string_view pair = existing.substr(0, amp);
        // After the last pair this leaves an empty view, which ends the loop.
        existing = amp == std::string_view::npos ? std::string_view() : existing.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        auto eq = pair.find('=');
        auto k = QueryUnescape(pair.substr(0, eq));
        // A name without an equals sign gets an empty value, so "flag" is written back as "flag=".
        auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (!k || !v) continue;
        params.emplace_back(std::move(*k), std::move(*v));
    }
    for (auto it = query.begin(); it != query.end(); ++it) params.emplace_back(it.key(), PlainText(*it));
    // The stable sort keeps equal names in insertion order, the URL's own values before the added
    // ones.
    std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::string encoded;
    for (const auto& [k, v] : params) {
        if (!encoded.empty()) encoded.push_back('&');
        encoded += QueryEscape(k) + "=" + QueryEscape(v);
    }
    std::string out(u);
    // With no parameters left the question mark is dropped too, so "/p?" becomes "/p".
    if (!encoded.empty()) out += "?" + encoded;
    return out + fragment;
}

std::string URLForLog(std::string_view url) {
    // When neither character occurs, cut is npos and substr returns the whole URL.
    auto cut = url.find_first_of("?#");
    return std::string(url.substr(0, cut));
}

void SetGeneralRequestTimeout(std::chrono::milliseconds limit) { GeneralClient().SetOverallTimeout(limit); }

CallResult HTTPCall(std::string_view method, const std::string& url, const Headers* headers, const Json* query,
                    const Json* body, const Headers* cookies) {
    return Call(Form::General, method, url, headers, query, body, cookies);
}

CallResult CloudHTTPCall(std::string_view method, const std::string& url, const Headers* headers,
                         const Json* query, const Json* body) {
    // No cookie map is passed, but Build still turns a "token" header into a cookie.
    return Call(Form::Cloud, method, url, headers, query, body, nullptr);
}

}  // namespace tavrin::web
