// The process's HTTP clients over libcurl. A client keeps a small pool of curl handles so
// that sequential requests reuse their connection (a fresh TLS connection costs tens of
// milliseconds; a reused one a fraction of that). Each exchange:
//  - takes its proxy from HTTP_PROXY/http_proxy or HTTPS_PROXY/https_proxy (by the URL's
//    scheme), honours NO_PROXY/no_proxy, and never proxies localhost or loopback addresses;
//  - verifies TLS peers against the system store, or against SSL_CERT_FILE / SSL_CERT_DIR
//    when those are set (the test stand-ins use this for their own CA);
//  - gives up connecting (name resolution, TCP and TLS set-up) after 5 seconds;
//  - gives up when it stalls: less than 1 byte a second moving for 60 seconds. A request
//    that hangs would tie up a worker forever, while a large transfer on a slow link still
//    completes;
//  - has no overall limit unless one is set (the time-limited client has 30 seconds);
//  - speaks only http and https, follows up to 10 redirects unless told not to.
//
// Bodies can stream instead of sitting in memory: a request body produced while it is sent
// (with or without a known length), a response body handed over piece by piece as it
// arrives. SendFileBody and FileBodySink do this for files, which is how large objects
// move between this machine and an object store.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::web {

struct HttpOutcome;

// Produces a request body while it is sent: called for up to `max` bytes, returns the count
// written, 0 at the end, or nullopt to abort the exchange.
using BodySource = std::function<std::optional<std::size_t>(char* buf, std::size_t max)>;
// Takes a response body piece by piece as it arrives; `response` holds the status and
// headers. Returns false to abort the exchange.
using BodySink = std::function<bool(std::string_view piece, const HttpOutcome& response)>;

struct HttpExchange {
    std::string method;
    std::string url;
    // Sent in this order with these names; an empty value is sent as an empty header.
    std::vector<std::pair<std::string, std::string>> headers;
    bool has_body = false;
    std::string body;
    // A body produced while it is sent; takes the place of `body` when set. It goes out
    // chunked unless `body_length` says how long it is.
    BodySource body_source;
    // The number of bytes body_source produces, when known up front: the body then goes out
    // with a Content-Length (object stores refuse chunked uploads). Negative: unknown.
    std::int64_t body_length = -1;
    // Starts body_source over from its first byte; false when it cannot. Without it a body
    // that must be sent again (a pooled connection found closed, a redirect that keeps the
    // method) fails the exchange.
    std::function<bool()> body_rewind;
    // Takes the body of a successful (2xx) final response in place of HttpOutcome::body, so
    // that a large download never sits in memory. Any other response's body (an error
    // document) still lands in HttpOutcome::body.
    BodySink body_sink;
    // The most bytes of a response body kept in HttpOutcome::body; the rest is read and
    // dropped. Zero: all of it.
    std::size_t max_kept_body = 0;
    // The most bytes a response body may have; a longer one fails the exchange (an error
    // saying so) as soon as it goes past, so memory stays bounded whatever the peer sends.
    // Applies to every response of the exchange, streamed or kept. Zero: no cap.
    std::size_t max_body = 0;
    // Off for a signed address, which must be used exactly as given: a redirect would carry
    // its credentials elsewhere.
    bool follow_redirects = true;
    // Limit on this exchange alone, tighter than the client's (zero: the client's limit).
    std::chrono::milliseconds timeout{0};
    // Request signing by libcurl's AWS Signature Version 4 ("aws:amz:REGION:SERVICE"),
    // with the key pair as "ACCESS:SECRET". Empty: not signed.
    std::string aws_sigv4;
    std::string aws_credentials;
};

struct HttpOutcome {
    // Set when the exchange failed; whether a response had arrived tells a failed request
    // from a failed body read.
    std::string error;
    bool response_arrived = false;  // the final response's status line and headers came in
    long status = 0;
    std::string body;
    long new_connections = 0;  // connections opened for this exchange (0 when one was reused)
    std::int64_t content_length = -1;  // as the final response announced it; -1 when it did not
    // The final response's headers, names as received, in order.
    std::vector<std::pair<std::string, std::string>> headers;

    // The first value of a response header (name case ignored); "" when absent.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
};

class HttpClient {
public:
    static constexpr std::chrono::milliseconds kConnectTimeout{5000};
    static constexpr long kStallBytesPerSecond = 1;
    static constexpr std::chrono::seconds kStallTime{60};

    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Limit on a whole exchange, body included; zero means none. Safe to change at any time.
    void SetOverallTimeout(std::chrono::milliseconds limit);
    // How long an exchange may move less than kStallBytesPerSecond before it fails
    // (whole seconds, at least one). Tests shorten it; the programs keep kStallTime.
    void SetStallTime(std::chrono::seconds time);
    std::chrono::seconds StallTime() const;

    // Safe to call from any number of threads at once.
    HttpOutcome Do(const HttpExchange& ex);

private:
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

// Whether `url` is an http or https address with a host, the only kind a client fetches.
bool IsWebAddress(const std::string& url);

// Streaming from and to files. The descriptor stays the caller's. When the file itself
// fails, the exchange is aborted and the reason left in `*local_error`; the exchange's own
// error then only says that it was aborted.
//
// Makes the `size` bytes from `fd`'s offset the body of `ex`, with that length; a seekable
// file can be sent again from the start. A file that ends sooner changed while it was sent,
// and the body would not be the one announced.
void SendFileBody(HttpExchange& ex, int fd, std::int64_t size, std::string* local_error);
// Appends every piece to `fd`.
BodySink FileBodySink(int fd, std::string* local_error);

// The process-wide clients. Both live for the whole process (a worker may still be inside
// a request while the process exits).
//
// The shared client: the cloud form of the web call and every request outside the
// response envelope (object stores, app file transfers, signing service, unlock API) go
// through it, so they reuse its connections. Stall limit, no overall limit.
HttpClient& SharedClient();

// The time-limited client, for small requests that must not wait long (the login key
// registration, the machine's online state): 30 seconds for the whole exchange.
inline constexpr std::chrono::seconds kTimeLimitedOverall{30};
HttpClient& TimeLimitedClient();

}  // namespace tavrin::web
