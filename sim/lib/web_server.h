// The stand-in for the vendor's web services: an HTTP server on 127.0.0.1 (plain, or TLS
// with a fresh test CA) that answers in the services' envelope
// {"result":..,"code":..,"msg":..,"data":..} and records every request it receives.
//
// A route is one small function:
//
//     web.Route("GET", "/api/v0/refresh", [](const Received& r) {
//         return Reply::Ok({{"token", "t2"}});
//     });
//
// A test scripts the answer for a path, ahead of any route, for a number of requests or
// until cleared: service codes, HTTP statuses, delays, malformed bodies, a connection
// closed before the answer or in the middle of the body, a body that stalls:
//
//     web.Script("/api/v0/refresh", Reply::Fail(10016, "wrong", {{"left", 2}}));
//     web.Script("/x", Reply::Status(401), 1);
//     web.Script("/x", Reply::Ok(1).After(std::chrono::seconds(4)));
//
// A path without route or script answers 404. The server reads no body of a GET request,
// and drops request headers with an empty value from what it records.
//
// The stand-ins of other services (object stores) are a WebServer too: they listen as
// they need (Options::server), answer every path with one route (path "*") and arm
// faults of their own kinds with Armed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/loopback_server.h"

namespace tavrin::sim {

// One request as the server received it.
struct Received {
    std::string method;
    std::string path;    // decoded path
    std::string target;  // as on the request line (absolute for a proxied request)
    std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::map<std::string, std::string> cookies;
    std::string body;
    int remote_port = 0;  // the client's port: equal ports mean a reused connection
    int status = 0;       // what it was answered (0: not yet, or closed without an answer)

    bool HasHeader(std::string_view name) const;               // name case ignored
    std::string Header(std::string_view name) const;           // "" when absent
    std::string Query(std::string_view name) const;            // "" when absent
    nlohmann::json Json() const;  // the body as JSON; a discarded value when it is none
    nlohmann::json ToJSON() const;
};

// One scripted answer.
struct Reply {
    enum class Fault { None, Close, Cut, Stall };

    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // before anything is sent
    Fault fault = Fault::None;
    std::size_t fault_after = 0;  // Cut/Stall: body bytes sent first
    std::chrono::milliseconds stall{0};
    std::size_t piece = 0;  // no fault: the body goes out in writes of this many bytes (0: one)

    // Envelopes.
    static Reply Ok(nlohmann::json data);  // result true with data
    static Reply OkNoData();               // result true, no data member
    static Reply Fail(int code, std::string msg, nlohmann::json data = nullptr);
    static Reply Envelope(const nlohmann::json& envelope);
    // Anything else.
    static Reply Status(int status, std::string body = "");
    static Reply Raw(std::string body, int status = 200);
    static Reply Close();  // the connection is closed before any answer

    Reply& After(std::chrono::milliseconds d);  // answer only after a delay
    // Status and headers go out with the full length, then `bytes` of the body, then the
    // connection is closed.
    Reply& CutAfter(std::size_t bytes);
    // As CutAfter, but the rest follows after `d`.
    Reply& StallAfter(std::size_t bytes, std::chrono::milliseconds d);
    // The body goes out in writes of at most `bytes`, as a store streams a large object.
    Reply& InPieces(std::size_t bytes);

    nlohmann::json ToJSON() const;
    static std::optional<Reply> FromJSON(const nlohmann::json& j);
};

// What a test arms for coming requests: each armed thing is taken by the requests it
// matches, the first armed first, `times` of them (0: until cleared) once `skip` of them
// have been let through.
template <class T>
class Armed {
public:
    void Add(T thing, int times = 0, int skip = 0) {
        std::lock_guard lock(mu_);
        armed_.push_back({std::move(thing), times, skip});
    }
    void Clear() {
        std::lock_guard lock(mu_);
        armed_.clear();
    }
    // The first armed thing `matches` accepts; nullopt when there is none, or when that one
    // lets this request through.
    template <class Match>
    std::optional<T> Take(const Match& matches) {
        std::lock_guard lock(mu_);
        for (auto it = armed_.begin(); it != armed_.end(); ++it) {
            if (!matches(it->thing)) continue;
            if (it->skip > 0) {
                --it->skip;
                return std::nullopt;
            }
            T thing = it->thing;
            if (it->times > 0 && --it->times == 0) armed_.erase(it);
            return thing;
        }
        return std::nullopt;
    }

private:
    struct Entry {
        T thing;
        int times;
        int skip;
    };
    std::mutex mu_;
    std::vector<Entry> armed_;
};

class WebServer {
public:
    struct Options {
        bool tls = false;
        int port = 0;               // 0: any free port
        bool control = false;       // serve the /_sim/ control paths (for the standalone program)
        bool record = true;         // keep the received requests (benchmarks turn it off)
        bool record_bodies = true;  // and their bodies (a store of large objects turns it off)
        // How it listens, tls and port aside (those above count): the stand-ins of other
        // services name their own.
        LoopbackServer::Options server = {.who = "web stand-in",
                                          .methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"},
                                          .threads = 16,
                                          // Many requests on one connection: the client's connection
                                          // reuse is what tests and benchmarks look at.
                                          .keep_alive_max = 100000};
    };
    using Handler = std::function<Reply(const Received&)>;

    WebServer();
    explicit WebServer(Options opts);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    int port() const { return server_.port(); }
    std::string url() const;                                       // "http(s)://127.0.0.1:PORT"
    const std::string& ca_file() const { return server_.ca_file(); }  // TLS only

    // `method` "*" matches any method, `path` "*" any path without a route of its own. A
    // later route for the same method and path wins.
    void Route(std::string method, std::string path, Handler handler);
    // Answers requests for `path` (any method) with `reply`, `times` times (0: until
    // cleared). Scripts for a path answer in the order given.
    void Script(std::string path, Reply reply, int times = 0);
    void ClearScripts();

    // Stops answering: every later request finds the port closed. Idempotent.
    void Stop();

    std::vector<Received> Requests() const;
    std::vector<Received> Requests(std::string_view path) const;
    void ClearRequests();
    // Since the last ClearRequests, recorded or not: the requests, and the distinct client
    // connections they came on.
    int RequestCount() const;
    int Connections() const;

private:
    struct Scripted {
        std::string path;
        Reply reply;
    };

    void Dispatch(const httplib::Request& req, httplib::Response& res);
    Reply Answer(const Received& r);
    void Send(Reply reply, const httplib::Request& req, httplib::Response& res);
    void AddControlRoutes();
    bool Pause(std::chrono::milliseconds d);  // false when the server is stopping

    const bool record_;
    const bool record_bodies_;

    mutable std::mutex mu_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::map<std::pair<std::string, std::string>, Handler> routes_;
    Armed<Scripted> scripts_;
    std::vector<Received> received_;
    uint64_t clears_ = 0;  // ClearRequests so far: a request records its status only if none came between
    std::set<int> ports_;
    int count_ = 0;
    LoopbackServer server_;  // last: made when the rest is ready, stopped first
};

// Stops a server when it is destroyed. A service that routes requests of a server to itself
// keeps one as its last member: the server was made first and outlives the service, so
// without it a request could still reach the service while it is being destroyed.
class StopOnDestroy {
public:
    explicit StopOnDestroy(WebServer& server) : server_(server) {}
    ~StopOnDestroy() { server_.Stop(); }
    StopOnDestroy(const StopOnDestroy&) = delete;
    StopOnDestroy& operator=(const StopOnDestroy&) = delete;

private:
    WebServer& server_;
};

}  // namespace tavrin::sim
