/*
 * Answers HTTP requests from scripts and routes held in memory and keeps a record of them.
 * Dispatch copies each request into a Received, counts and records it, gets a Reply from Answer,
 * and Send turns that into the httplib response, including delays and broken bodies. mu_ guards
 * the routes, records, counters and stop flag, while the scripts have a lock of their own. mu_ is
 * not held while a handler runs, so handlers may call back into the server, as the control routes
 * do.
 */
#include "lib/web_server.h"

#include <httplib.h>
#include <strings.h>

#include <algorithm>

namespace tavrin::sim {
namespace {

using nlohmann::json;

bool EqualFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// For " a b " b is 1 and e is 3, so three characters, "a b", are kept.
std::string Trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

// Reads every Cookie header into one map, where a later cookie of the same name wins. A pair
// splits at its first '=', so "a=b=c" gives a the value "b=c", and a piece without '=' is skipped.
// One pair of surrounding double quotes is removed: sid="x1"; theme=dark gives x1 and dark.
std::map<std::string, std::string> ParseCookies(const Received& r) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : r.headers) {
        if (!EqualFold(name, "Cookie")) continue;
        std::string_view rest(value);
        while (!rest.empty()) {
            auto semi = rest.find(';');
            std::string_view pair = rest.substr(0, semi);
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            auto eq = pair.find('=');
            if (eq == std::string_view::npos) continue;
            std::string v = Trim(pair.substr(eq + 1));
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            out[Trim(pair.substr(0, eq))] = v;
        }
    }
    return out;
}

// The request as received, but for its body.
Received Read(const httplib::Request& req) {
    Received r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    for (const auto& [n, v] : req.params) r.query.emplace_back(n, v);
    for (const auto& [n, v] : req.headers) {
        // The server adds these itself; they were not sent.
        if (n == "REMOTE_ADDR" || n == "REMOTE_PORT" || n == "LOCAL_ADDR" || n == "LOCAL_PORT") continue;
        r.headers.emplace_back(n, v);
    }
    // Needs r.headers filled in, since the cookies are parsed from there.
    r.cookies = ParseCookies(r);
    r.remote_port = req.remote_port;
    return r;
}

// Moves only opts.server out, so the constructor can still read opts.control afterwards. The outer
// tls and port overwrite whatever opts.server held.
LoopbackServer::Options Listening(WebServer::Options& opts) {
    LoopbackServer::Options o = std::move(opts.server);
    o.tls = opts.tls;
    o.port = opts.port;
    return o;
}

const char* FaultName(Reply::Fault f) {
    switch (f) {
        case Reply::Fault::Close: return "close";
        case Reply::Fault::Cut: return "cut";
        case Reply::Fault::Stall: return "stall";
        default: return "";
    }
}

}  // namespace

bool Received::HasHeader(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (EqualFold(n, name)) return true;
    return false;
}

// The first of repeated headers wins. An empty result may also be a header with an empty value;
// HasHeader tells the two apart.
std::string Received::Header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (EqualFold(n, name)) return v;
    return {};
}

std::string Received::Query(std::string_view name) const {
    for (const auto& [n, v] : query)
        if (n == name) return v;
    return {};
}

// The last argument turns parse exceptions off: a malformed body gives a discarded value, for
// which is_object() is false, and the script route relies on that.
json Received::Json() const { return json::parse(body, nullptr, false); }

// Query and headers become arrays of [name, value] pairs, which keeps repeated names; starting
// from json::array() makes an empty list [] and not null.
json Received::ToJSON() const {
    json q = json::array(), h = json::array();
    for (const auto& [n, v] : query) q.push_back({n, v});
    for (const auto& [n, v] : headers) h.push_back({n, v});
    return {{"method", method},   {"path", path}, {"target", target},           {"query", q},      {"headers", h},
            {"cookies", cookies}, {"body", body}, {"remote_port", remote_port}, {"status", status}};
}

Reply Reply::Ok(json data) { return Envelope({{"result", true}, {"code", 0}, {"msg", ""}, {"data", std::move(data)}}); }
Reply Reply::OkNoData() { return Envelope({{"result", true}, {"code", 0}, {"msg", ""}}); }
Reply Reply::Fail(int code, std::string msg, json data) {
    return Envelope({{"result", false}, {"code", code}, {"msg", std::move(msg)}, {"data", std::move(data)}});
}
// The HTTP status stays 200 even for Fail, whose failure shows only inside the JSON body.
Reply Reply::Envelope(const json& envelope) { return Raw(envelope.dump()); }
Reply Reply::Status(int status, std::string body) {
    Reply r = Raw(std::move(body), status);
    r.content_type = "text/plain";
    return r;
}
Reply Reply::Raw(std::string body, int status) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}
Reply Reply::Close() {
    Reply r;
    r.fault = Fault::Close;
    return r;
}
Reply& Reply::After(std::chrono::milliseconds d) {
    delay = d;
    return *this;
}
// CutAfter and StallAfter share `fault` and `fault_after`, so when both are chained the later call
// wins.
Reply& Reply::CutAfter(std::size_t bytes) {
    fault = Fault::Cut;
    fault_after = bytes;
    return *this;
}
Reply& Reply::StallAfter(std::size_t bytes, std::chrono::milliseconds d) {
    fault = Fault::Stall;
    fault_after = bytes;
    stall = d;
    return *this;
}
Reply& Reply::InPieces(std::size_t bytes) {
    piece = bytes;
    return *this;
}

json Reply::ToJSON() const {
    json h = json::object();
    for (const auto& [n, v] : headers) h[n] = v;
    return {{"status", status},        {"body", body},          {"content_type", content_type},
            {"headers", h},            {"delay_ms", delay.count()}, {"fault", FaultName(fault)},
            {"fault_after", fault_after}, {"stall_ms", stall.count()}, {"piece", piece}};
}

// Every key is optional, and {} gives a 200 with an empty body. The envelope is applied first, so
// explicit fields override it: an envelope with "status": 500 keeps the envelope's body but
// answers 500. A value of the wrong type throws inside the try and, like an unknown fault name,
// yields nullopt.
std::optional<Reply> Reply::FromJSON(const json& j) {
    if (!j.is_object()) return std::nullopt;
    try {
        Reply r;
        if (j.contains("envelope")) r = Envelope(j["envelope"]);
        r.status = j.value("status", r.status);
        r.body = j.value("body", r.body);
        r.content_type = j.value("content_type", r.content_type);
        if (auto it = j.find("headers"); it != j.end() && it->is_object())
            for (const auto& [n, v] : it->items()) r.headers.emplace_back(n, v.get<std::string>());
        r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
        std::string fault = j.value("fault", "");
        r.fault_after = j.value("fault_after", std::size_t{0});
        r.stall = std::chrono::milliseconds(j.value("stall_ms", 0));
        r.piece = j.value("piece", std::size_t{0});
        if (fault == "close") r.fault = Fault::Close;
        else if (fault == "cut") r.fault = Fault::Cut;
        else if (fault == "stall") r.fault = Fault::Stall;
        else if (!fault.empty()) return std::nullopt;
        return r;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

WebServer::WebServer() : WebServer(Options{}) {}

WebServer::WebServer(Options opts)
    : record_(opts.record),
      record_bodies_(opts.record_bodies),
      server_(Listening(opts), [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); }) {
    // Control routes are in place before Start, so the first request can already reach them.
    if (opts.control) AddControlRoutes();
    server_.Start();
}

WebServer::~WebServer() { Stop(); }

void WebServer::Stop() {
    {
        // The flag changes under mu_ so that a Pause between checking it and going to sleep cannot
        // miss the notification. Waiters are woken before the listener stops, so delayed or
        // stalled answers end early instead of running out their time.
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    server_.Stop();
}

std::string WebServer::url() const { return server_.url(); }

void WebServer::Route(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(mu_);
    routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void WebServer::Script(std::string path, Reply reply, int times) {
    scripts_.Add({std::move(path), std::move(reply)}, times);
}

void WebServer::ClearScripts() { scripts_.Clear(); }

std::vector<Received> WebServer::Requests() const {
    std::lock_guard lock(mu_);
    return received_;
}

std::vector<Received> WebServer::Requests(std::string_view path) const {
    std::lock_guard lock(mu_);
    std::vector<Received> out;
    for (const auto& r : received_)
        if (r.path == path) out.push_back(r);
    return out;
}

void WebServer::ClearRequests() {
    std::lock_guard lock(mu_);
    received_.clear();
    // Tells requests still being answered that their saved index into received_ no longer holds;
    // without it they could write a status onto a newer request or past the end.
    ++clears_;
    ports_.clear();
    count_ = 0;
}

int WebServer::RequestCount() const {
    std::lock_guard lock(mu_);
    return count_;
}

int WebServer::Connections() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(ports_.size());
}

bool WebServer::Pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    // wait_for releases mu_ while it sleeps, so other requests go on. It returns the predicate's
    // value: false after the full time, which makes Pause true, and true as soon as the server is
    // stopping.
    return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

// A script for the path wins over routes, whatever the method, and Take uses up one of its times.
// Among routes an exact path beats an exact method: for GET /x, a route ("*", "/x") is chosen
// before ("GET", "*").
Reply WebServer::Answer(const Received& r) {
    if (auto scripted = scripts_.Take([&r](const Scripted& s) { return s.path == r.path; })) return scripted->reply;
    Handler handler;
    {
        std::lock_guard lock(mu_);
        const std::string any = "*";
        for (const std::string* path : {&r.path, &any}) {
            for (const std::string* method : {&r.method, &any}) {
                auto it = routes_.find({*method, *path});
                if (it == routes_.end()) continue;
                // Copied so that it can run after mu_ is released; a handler that calls Requests()
                // would otherwise deadlock, as the mutex is not recursive.
                handler = it->second;
                break;
            }
            if (handler) break;
        }
    }
    if (handler) return handler(r);
    return Reply::Status(404, "404 page not found\n");
}

void WebServer::Dispatch(const httplib::Request& req, httplib::Response& res) {
    Received r = Read(req);
    std::optional<std::size_t> slot;
    uint64_t clears = 0;
    {
        std::lock_guard lock(mu_);
        ++count_;
        ports_.insert(r.remote_port);
        if (record_) {
            // r.body is still empty here, so a large body is not copied into the record when
            // record_bodies_ is off; the handler gets it below in any case. The index is kept
            // rather than a reference because received_ may reallocate while the lock is released.
            received_.push_back(r);
            if (record_bodies_) received_.back().body = req.body;
            slot = received_.size() - 1;
            clears = clears_;
        }
    }
    r.body = req.body;

    Reply reply = Answer(r);
    if (slot) {
        std::lock_guard lock(mu_);
        // Stored before Send, so a client that has its answer finds the status already recorded.
        if (clears == clears_) received_[*slot].status = reply.fault == Reply::Fault::Close ? 0 : reply.status;
    }
    Send(std::move(reply), req, res);
}

void WebServer::Send(Reply reply, const httplib::Request& req, httplib::Response& res) {
    if (reply.delay.count() > 0 && !Pause(reply.delay)) {
        ShutdownConnection(req.local_port, req.remote_port);
        return;
    }
    if (reply.fault == Reply::Fault::Close) {
        ShutdownConnection(req.local_port, req.remote_port);
        res.status = 500;
        return;
    }
    res.status = reply.status;
    for (const auto& [n, v] : reply.headers) res.set_header(n, v);
    if (reply.fault == Reply::Fault::None && reply.piece == 0) {
        // Without a content type the body goes out with no Content-Type header.
        if (reply.content_type.empty()) res.body = std::move(reply.body);
        else res.set_content(reply.body, reply.content_type.c_str());
        return;
    }
    // httplib calls the content provider after Send has returned, so the lambdas share ownership
    // of the body.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    if (reply.fault == Reply::Fault::None) {
        res.set_content_provider(body->size(), reply.content_type,
                                 [body, piece = reply.piece](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     // httplib calls again with the offset moved on until the full
                                     // size is written: a body of 10 with piece 4 goes out as 4, 4
                                     // and 2 bytes.
                                     sink.write(body->data() + offset, std::min(length, piece));
                                     return true;
                                 });
        return;
    }
    // Clamped to the body size so that neither write below runs past the end.
    std::size_t first = std::min(reply.fault_after, body->size());
    auto stall = reply.stall;
    bool cut = reply.fault == Reply::Fault::Cut;
    // The full size is announced even for a cut. With 10 bytes and `first` 4, the call at offset 0
    // writes 4; the call at offset 4 then either returns false, which makes httplib give up with 6
    // bytes owed, or waits out the stall and writes those 6.
    res.set_content_provider(body->size(), reply.content_type,
                             [this, body, first, stall, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset < first) {
                                     sink.write(body->data() + offset, first - offset);
                                     return true;
                                 }
                                 if (cut || !Pause(stall)) return false;
                                 sink.write(body->data() + offset, body->size() - offset);
                                 return true;
                             });
}

void WebServer::AddControlRoutes() {
    Route("POST", "/_sim/script", [this](const Received& r) {
        json j = r.Json();
        if (!j.is_object() || !j.contains("path") || !j["path"].is_string()) return Reply::Status(400, "bad script\n");
        auto reply = Reply::FromJSON(j.value("reply", json::object()));
        if (!reply) return Reply::Status(400, "bad reply\n");
        Script(j["path"].get<std::string>(), *reply, j.value("times", 0));
        return Reply::OkNoData();
    });
    Route("POST", "/_sim/reset", [this](const Received&) {
        ClearScripts();
        ClearRequests();
        return Reply::OkNoData();
    });
    Route("GET", "/_sim/requests", [this](const Received& r) {
        std::string path = r.Query("path");
        json out = json::array();
        // Control requests are recorded like others and are filtered out only here; without a path
        // parameter all the rest are listed.
        for (const auto& q : path.empty() ? Requests() : Requests(path))
            if (!q.path.starts_with("/_sim/")) out.push_back(q.ToJSON());
        return Reply::Ok(out);
    });
}

}  // namespace tavrin::sim
