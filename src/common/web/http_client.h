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
//  - speaks only http and https, follows up to 10 redirects.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::web {

struct HttpExchange {
    std::string method;
    std::string url;
    // Sent in this order with these names; an empty value is sent as an empty header.
    std::vector<std::pair<std::string, std::string>> headers;
    bool has_body = false;
    std::string body;
    // A body produced while it is sent (chunked): called for up to `max` bytes, returns the
    // count written, 0 at the end, or nullopt to abort the exchange. Takes the place of
    // `body` when set.
    std::function<std::optional<std::size_t>(char* buf, std::size_t max)> body_source;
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

    // Safe to call from any number of threads at once.
    HttpOutcome Do(const HttpExchange& ex);

private:
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

// The process-wide clients. Both live for the whole process (a worker may still be inside
// a request while the process exits).
//
// The shared client: the cloud form of the web call and every request outside the
// response envelope (object store, signing service, unlock API) go through it, so they
// reuse its connections. Stall limit, no overall limit.
HttpClient& SharedClient();

// The time-limited client, for small requests that must not wait long (the login key
// registration, the machine's online state): 30 seconds for the whole exchange.
inline constexpr std::chrono::seconds kTimeLimitedOverall{30};
HttpClient& TimeLimitedClient();

}  // namespace tavrin::web
