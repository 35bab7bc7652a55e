/*
 * Runs HTTP exchanges by lending a pooled libcurl easy handle to each Do call, which sets it up
 * afresh, performs the transfer on the calling thread and hands it back. During the transfer
 * libcurl drives the callbacks: OnHeader records status and headers, OnBody then routes bytes by
 * that status, and OnRead and OnSeek supply and restart a produced request body. The callbacks
 * work on state in Do's stack frame and the caller's exchange, so both must last until the
 * transfer returns. Threads using one client share just its Pool, whose idle list is under a mutex
 * and whose limits are atomics.
 */
#include "common/web/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>

namespace tavrin::web {
namespace {

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStrDeleter {
    void operator()(char* s) const { curl_free(s); }
};

// Runs from the HttpClient constructor, so it precedes any handle that client creates. The
// once_flag lets several clients be constructed, even concurrently, with a single global
// initialisation.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The first of the variables that is set and not empty.
std::string EnvAny(std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (const char* v = std::getenv(n); v && *v) return v;
    return {};
}

// Decides from the text alone, without a name lookup: a name other than localhost counts as not
// loopback. IPv6 hosts come out of libcurl's URL parser in brackets, which inet_pton rejects, so
// "[::1]" is cut to "::1" first.
bool IsLoopbackHost(std::string host) {
    if (strcasecmp(host.c_str(), "localhost") == 0) return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    }
    return false;
}

// Scheme and host of a URL; empty when it does not parse.
std::pair<std::string, std::string> SchemeAndHost(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    // With flags 0 the parser requires a scheme, so "example.com/x" gives the empty pair instead
    // of a guessed http.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
    // curl_url_get allocates these strings for the caller. The owners free them after the returned
    // pair has copied them, and accept null for a part that the URL lacks.
    std::unique_ptr<char, CurlStrDeleter> s(scheme), h(host);
    return {scheme ? scheme : "", host ? host : ""};
}

// State of one transfer, shared by OnHeader and OnBody. The block fields restart at each status
// line, so max_body applies to each response of a redirect chain separately, not to their sum.
struct Collector {
    HttpOutcome* out;
    const HttpExchange* ex;
    bool in_headers = false;
    long block_status = 0;
    std::size_t received = 0;  // body bytes of the current response
    bool over_cap = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* c = static_cast<Collector*>(user);
    const size_t len = size * n;
    // Counted before anything is stored or handed on, so the piece that crosses the cap is dropped
    // whole. With max_body 100 and two pieces of 60, the first is kept, the second brings the
    // count to 120 and aborts, and Do turns over_cap into the error text.
    c->received += len;
    if (c->ex->max_body != 0 && c->received > c->ex->max_body) {
        c->over_cap = true;
        return 0;  // aborts the transfer
    }
    // OnHeader has completed the status and headers by the time body bytes come, so the sink can
    // consult them in the outcome it is passed.
    if (c->ex->body_sink && c->block_status >= 200 && c->block_status < 300)
        return c->ex->body_sink(std::string_view(data, len), *c->out) ? len : 0;  // 0 aborts
    std::string& body = c->out->body;
    const size_t cap = c->ex->max_kept_body;
    if (cap == 0) body.append(data, len);
    else if (body.size() < cap) body.append(data, std::min(len, cap - body.size()));
    return len;
}

// Watches the header blocks go by: a block starts with its status line and ends with an
// empty line; interim (1xx) blocks do not count as the response.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* c = static_cast<Collector*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        c->in_headers = true;
        // A block cut off before its empty line leaves this false, even when an earlier redirect
        // response was complete.
        c->out->response_arrived = false;
        auto sp = line.find(' ');
        // "HTTP/1.1 404 Not Found" has its first space at 8, so the three characters from 9 give
        // 404; "HTTP/2 200" works the same way. Without a space the status is 0, which the
        // empty-line branch does not accept as a final response.
        c->block_status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
        c->out->headers.clear();
        c->received = 0;
    } else if (c->in_headers && (line == "\r\n" || line == "\n")) {
        // Lines that follow the empty line, such as the trailers of a chunked body, find this
        // false and are not added to the headers.
        c->in_headers = false;
        if (c->block_status >= 200) {
            c->out->response_arrived = true;
            c->out->status = c->block_status;
        }
    } else if (c->in_headers) {
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            auto trim = [](std::string_view v) {
                while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
                while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
                    v.remove_suffix(1);
                return v;
            };
            c->out->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                         std::string(trim(line.substr(colon + 1))));
        }
    }
    return size * n;
}

struct SourceState {
    const BodySource* source;
};

// Nullopt aborts the transfer, while a count of 0 tells libcurl that the body has ended.
size_t OnRead(char* buf, size_t size, size_t n, void* user) {
    auto* st = static_cast<SourceState*>(user);
    auto got = (*st->source)(buf, size * n);
    if (!got) return CURL_READFUNC_ABORT;
    return *got;
}

// The tests short-circuit, so the source is rewound only for a seek to the very start; any other
// position is refused with the source untouched.
int OnSeek(void* user, curl_off_t offset, int origin) {
    auto* rewind = static_cast<const std::function<bool()>*>(user);
    // curl asks only to go back to the start, to send the body once more.
    if (offset != 0 || origin != SEEK_SET || !(*rewind)()) return CURL_SEEKFUNC_CANTSEEK;
    return CURL_SEEKFUNC_OK;
}

}  // namespace

// Handles and limits shared by a client's concurrent exchanges. A handle belongs to one exchange
// at a time: Take moves it out of the idle list and Give moves it back. A changed limit applies to
// exchanges that read it afterwards, not to running ones.
struct HttpClient::Pool {
    std::mutex mu;
    std::vector<CurlPtr> idle;
    std::atomic<long> overall_ms{0};
    std::atomic<long> stall_s{HttpClient::kStallTime.count()};

    static constexpr std::size_t kKeepIdle = 8;

    // Takes the handle returned last, whose connection has been idle the shortest. The lock's
    // scope ends before a new handle is created, so that work does not hold up other threads. The
    // result is null when libcurl cannot create one.
    CurlPtr Take() {
        {
            std::lock_guard lock(mu);
            if (!idle.empty()) {
                CurlPtr h = std::move(idle.back());
                idle.pop_back();
                return h;
            }
        }
        return CurlPtr(curl_easy_init());
    }
    // Limits the idle handles, not those in use: if 12 exchanges run at once and all finish, 8
    // handles stay and 4 are destroyed along with their connections.
    void Give(CurlPtr h) {
        std::lock_guard lock(mu);
        if (idle.size() < kKeepIdle) idle.push_back(std::move(h));
    }
};

std::string HttpOutcome::Header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n.size() == name.size() && strncasecmp(n.c_str(), name.data(), name.size()) == 0) return v;
    return {};
}

// Tells a header sent with an empty value from an absent one, which Header reports alike.
bool HttpOutcome::HasHeader(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n.size() == name.size() && strncasecmp(n.c_str(), name.data(), name.size()) == 0) return true;
    return false;
}

HttpClient::HttpClient() : pool_(std::make_unique<Pool>()) { GlobalInit(); }
// Defined here because destroying the unique_ptr needs the complete Pool type.
HttpClient::~HttpClient() = default;

void HttpClient::SetOverallTimeout(std::chrono::milliseconds limit) { pool_->overall_ms = limit.count(); }

// A low-speed time of 0 would switch libcurl's stall detection off, so 0 or a negative time
// becomes 1 second.
void HttpClient::SetStallTime(std::chrono::seconds time) { pool_->stall_s = std::max<long>(1, time.count()); }

std::chrono::seconds HttpClient::StallTime() const { return std::chrono::seconds(pool_->stall_s.load()); }

bool IsWebAddress(const std::string& url) {
    auto [scheme, host] = SchemeAndHost(url);
    return !host.empty() && (strcasecmp(scheme.c_str(), "http") == 0 || strcasecmp(scheme.c_str(), "https") == 0);
}

// The closures keep the bare descriptor and the error pointer, so both must stay valid until the
// exchange is over.
void SendFileBody(HttpExchange& ex, int fd, std::int64_t size, std::string* local_error) {
    // Read by position from where the file stood, so that a rewind needs no seek of the
    // caller's descriptor; a pipe or the like is read as it comes and cannot rewind.
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    // Shared by the source and the rewind closure, and by copies of either, so a reset by one is
    // seen by the other.
    auto sent = std::make_shared<std::int64_t>(0);
    ex.body_length = size;
    ex.body_source = [fd, start, size, sent, local_error](char* buf, std::size_t max) -> std::optional<std::size_t> {
        // With size 100, 70 sent and room for 64, this asks for 30. At 100 it is 0 and ends the
        // body, so bytes added to a growing file are not sent beyond the announced length.
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(max), size - *sent));
        if (want == 0) return 0;
        ssize_t got;
        do got = start >= 0 ? ::pread(fd, buf, want, start + *sent) : ::read(fd, buf, want);
        while (got < 0 && errno == EINTR);
        if (got < 0) {
            *local_error = std::string("read: ") + std::strerror(errno);
            return std::nullopt;
        }
        if (got == 0) {
            *local_error = "file changed while it was sent";
            return std::nullopt;
        }
        *sent += got;
        return static_cast<std::size_t>(got);
    };
    if (start >= 0)
        ex.body_rewind = [sent] {
            *sent = 0;
            return true;
        };
}

BodySink FileBodySink(int fd, std::string* local_error) {
    return [fd, local_error](std::string_view piece, const HttpOutcome&) {
        // A write may take only part of a piece: if 10000 of 16384 bytes go out, the loop
        // continues with the remaining 6384.
        while (!piece.empty()) {
            ssize_t w = ::write(fd, piece.data(), piece.size());
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                *local_error = std::string("write: ") + std::strerror(errno);
                return false;
            }
            piece.remove_prefix(static_cast<std::size_t>(w));
        }
        return true;
    };
}

HttpClient& SharedClient() {
    // Deliberately never deleted: a static object would be destroyed at exit while another thread
    // could still be inside Do.
    static HttpClient& c = *new HttpClient;
    return c;
}

HttpClient& TimeLimitedClient() {
    // The limit is set inside the static's initialiser, so no caller can obtain the client before
    // it applies.
    static HttpClient& c = []() -> HttpClient& {
        auto* client = new HttpClient;
        client->SetOverallTimeout(kTimeLimitedOverall);
        return *client;
    }();
    return c;
}

// Blocks until the exchange ends and reports libcurl failures in the outcome's error. The error
// buffer, collector, source state and header list are lent to the handle by pointer, so they are
// declared at a scope that outlasts the transfer.
HttpOutcome HttpClient::Do(const HttpExchange& ex) {
    HttpOutcome out;
    CurlPtr h = pool_->Take();
    if (!h) {
        out.error = "cannot create an HTTP handle";
        return out;
    }
    CURL* c = h.get();
    // Resetting keeps the handle's live connections and caches, which is the point of
    // keeping it.
    curl_easy_reset(c);
    char errbuf[CURL_ERROR_SIZE] = {};
    Collector col{&out, &ex};

    curl_easy_setopt(c, CURLOPT_URL, ex.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, ex.follow_redirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // Keeps libcurl from using signals for name lookup timeouts, which would disturb a process
    // with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
    long overall_ms = pool_->overall_ms.load();
    // The tighter limit wins, with 0 meaning none: client 30000 and exchange 5000 give 5000,
    // exchange 60000 stays at 30000, and client 0 with exchange 5000 gives 5000.
    if (ex.timeout.count() > 0 && (overall_ms == 0 || ex.timeout.count() < overall_ms))
        overall_ms = static_cast<long>(ex.timeout.count());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, overall_ms);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, pool_->stall_s.load());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &col);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &col);
    // Otherwise a proxy's 200 answer to CONNECT would reach OnHeader and pass for the server's
    // response.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // A body announced as larger than the cap is refused before any of it is read.
    if (ex.max_body != 0) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(ex.max_body));

    // The proxy is chosen here rather than by libcurl's own environment reading, which
    // ignores HTTP_PROXY and would proxy loopback addresses.
    auto [scheme, host] = SchemeAndHost(ex.url);
    std::string proxy = strcasecmp(scheme.c_str(), "https") == 0 ? EnvAny({"HTTPS_PROXY", "https_proxy"})
                                                                : EnvAny({"HTTP_PROXY", "http_proxy"});
    if (IsLoopbackHost(host)) proxy.clear();
    std::string no_proxy = EnvAny({"NO_PROXY", "no_proxy"});
    // Set even when empty: an unset option makes libcurl consult the environment itself, while an
    // empty string turns proxying off.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    if (!no_proxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());

    std::string ca_file = EnvAny({"SSL_CERT_FILE"});
    std::string ca_dir = EnvAny({"SSL_CERT_DIR"});
    if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    if (!ca_dir.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, ca_dir.c_str());

    SourceState source{&ex.body_source};
    if (ex.body_source) {
        // Sent as it is produced: chunked when its length is not known up front.
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        if (ex.body_length >= 0) curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(ex.body_length));
        curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
        curl_easy_setopt(c, CURLOPT_READDATA, &source);
        if (ex.body_rewind) {
            curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, OnSeek);
            curl_easy_setopt(c, CURLOPT_SEEKDATA, &ex.body_rewind);
        }
        // The upload option makes the request a PUT; for another method this changes just the word
        // on the request line.
        if (ex.method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
    } else if (ex.method == "GET" && !ex.has_body) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (ex.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (ex.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
        // Also takes a GET with a body. Setting the post fields below turns the request into a
        // POST inside libcurl, and this keeps the caller's method on the request line.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
    }
    bool sends_body = !ex.body_source && (ex.has_body || ex.method == "POST" || ex.method == "PUT" || ex.method == "PATCH");
    if (sends_body) {
        // The explicit size lets the body contain zero bytes, where libcurl would otherwise
        // measure it as a C string. The fields are not copied, so ex.body must stay unchanged
        // during the transfer.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, ex.body.data());
    }

    // Only what the caller gives goes out: libcurl's own Accept, Expect and form content
    // type are switched off unless the caller sets them.
    curl_slist* raw = nullptr;
    bool has_accept = false, has_ctype = false, has_expect = false;
    for (const auto& [name, value] : ex.headers) {
        has_accept |= strcasecmp(name.c_str(), "Accept") == 0;
        has_ctype |= strcasecmp(name.c_str(), "Content-Type") == 0;
        has_expect |= strcasecmp(name.c_str(), "Expect") == 0;
        // libcurl reads "X-Tag:" as a request to remove the header, and "X-Tag;" as one to send it
        // with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        raw = curl_slist_append(raw, line.c_str());
    }
    // libcurl's request signing also signs these removal lines, which never go out, so a
    // signed request keeps libcurl's defaults instead (unsigned, which the signature allows).
    bool signs = !ex.aws_sigv4.empty();
    if (!has_accept && !signs) raw = curl_slist_append(raw, "Accept:");
    if (!has_ctype && !signs) raw = curl_slist_append(raw, "Content-Type:");
    if (!has_expect && !signs) raw = curl_slist_append(raw, "Expect:");
    SlistPtr list(raw);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    if (!ex.aws_sigv4.empty()) {
        curl_easy_setopt(c, CURLOPT_AWS_SIGV4, ex.aws_sigv4.c_str());
        curl_easy_setopt(c, CURLOPT_USERPWD, ex.aws_credentials.c_str());
    }

    CURLcode rc = curl_easy_perform(c);
    // Replaces the status that OnHeader stored for the sink's use; it is 0 when no response came.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &out.new_connections);
    curl_off_t announced = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    out.content_length = announced;
    if (rc != CURLE_OK) out.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    else out.response_arrived = true;
    // Comes after the general error text so as to replace it: an abort from OnBody is otherwise
    // reported as a mere write failure. The second condition covers a Content-Length already above
    // the cap.
    if (col.over_cap || rc == CURLE_FILESIZE_EXCEEDED)
        out.error = "response body larger than " + std::to_string(ex.max_body) + " bytes";

    // The handle must not keep pointers into this call's buffers.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_READDATA, nullptr);
    // libcurl holds its own copy of this string, so clearing it keeps the key pair from staying in
    // an idle pooled handle.
    curl_easy_setopt(c, CURLOPT_USERPWD, nullptr);
    pool_->Give(std::move(h));
    return out;
}

}  // namespace tavrin::web
