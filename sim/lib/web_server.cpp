#include "lib/web_server.h"

#include <httplib.h>
#include <dirent.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "lib/test_ca.h"

namespace tavrin::sim {
namespace {

using nlohmann::json;

bool EqualFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string Trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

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

json Received::ToJSON() const {
    json q = json::array(), h = json::array();
    for (const auto& [n, v] : query) q.push_back({n, v});
    for (const auto& [n, v] : headers) h.push_back({n, v});
    return {{"method", method}, {"path", path},     {"target", target}, {"query", q},
            {"headers", h},     {"cookies", cookies}, {"body", body},   {"remote_port", remote_port}};
}

Reply Reply::Ok(json data) { return Envelope({{"result", true}, {"code", 0}, {"msg", ""}, {"data", std::move(data)}}); }
Reply Reply::OkNoData() { return Envelope({{"result", true}, {"code", 0}, {"msg", ""}}); }
Reply Reply::Fail(int code, std::string msg, json data) {
    return Envelope({{"result", false}, {"code", code}, {"msg", std::move(msg)}, {"data", std::move(data)}});
}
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

json Reply::ToJSON() const {
    json h = json::object();
    for (const auto& [n, v] : headers) h[n] = v;
    return {{"status", status},        {"body", body},          {"content_type", content_type},
            {"headers", h},            {"delay_ms", delay.count()}, {"fault", FaultName(fault)},
            {"fault_after", fault_after}, {"stall_ms", stall.count()}};
}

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
      // Many requests on one connection: the client's connection reuse is what tests and
      // benchmarks look at.
      server_({.who = "web stand-in",
               .tls = opts.tls,
               .port = opts.port,
               .methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"},
               .threads = 16,
               .keep_alive_max = 100000},
              [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); }) {
    if (opts.control) AddControlRoutes();
    server_.Start();
}

WebServer::~WebServer() {
    {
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
    std::lock_guard lock(mu_);
    scripts_.push_back({std::move(path), std::move(reply), times});
}

void WebServer::ClearScripts() {
    std::lock_guard lock(mu_);
    scripts_.clear();
}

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
}

bool WebServer::Pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

Reply WebServer::Answer(const Received& r) {
    Handler handler;
    {
        std::lock_guard lock(mu_);
        for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
            if (it->path != r.path) continue;
            Reply reply = it->reply;
            if (it->left > 0 && --it->left == 0) scripts_.erase(it);
            return reply;
        }
        if (auto it = routes_.find({r.method, r.path}); it != routes_.end()) handler = it->second;
        else if (auto any = routes_.find({"*", r.path}); any != routes_.end()) handler = any->second;
    }
    if (handler) return handler(r);
    return Reply::Status(404, "404 page not found\n");
}

void WebServer::Dispatch(const httplib::Request& req, httplib::Response& res) {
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
    r.cookies = ParseCookies(r);
    r.body = req.body;
    r.remote_port = req.remote_port;
    if (record_) {
        std::lock_guard lock(mu_);
        received_.push_back(r);
    }

    Reply reply = Answer(r);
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
    if (reply.fault == Reply::Fault::None) {
        res.set_content(reply.body, reply.content_type.c_str());
        return;
    }
    auto body = std::make_shared<std::string>(reply.body);
    std::size_t first = std::min(reply.fault_after, body->size());
    auto stall = reply.stall;
    bool cut = reply.fault == Reply::Fault::Cut;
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
        json j = json::parse(r.body, nullptr, false);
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
        for (const auto& q : path.empty() ? Requests() : Requests(path))
            if (!q.path.starts_with("/_sim/")) out.push_back(q.ToJSON());
        return Reply::Ok(out);
    });
}

}  // namespace tavrin::sim
