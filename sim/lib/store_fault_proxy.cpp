/*
 * Stands between a client and a store, passes requests on and spoils the ones an armed fault
 * matches. Handle reduces a request to a method and key, asks armed_ for a matching fault, notes
 * it in fired_ and then either makes up an error or alters what Forward brought back. Tests arm
 * faults by calling Arm, other programs through the /_fault routes, which end in the same methods.
 * Requests and answers are held whole in memory on their way through.
 */
#include "lib/store_fault_proxy.h"

#include <fnmatch.h>

#include <cctype>
#include <stdexcept>
#include <string_view>

#include <httplib.h>

namespace tavrin::sim {
namespace {

using json = nlohmann::json;

struct KindText {
    StoreFault::Kind kind;
    const char* name;
};
// The one table for both directions: KindName reads it to print a kind, FromJSON to parse one. A
// new kind needs a row here, or it prints as "?" and cannot be armed over HTTP.
constexpr KindText kKinds[] = {{StoreFault::Kind::Status500, "500"},
                               {StoreFault::Kind::Status503, "503"},
                               {StoreFault::Kind::Cut, "cut"},
                               {StoreFault::Kind::Stall, "stall"},
                               {StoreFault::Kind::ExpiredToken, "expired"}};

// Code and message go into the XML unescaped, so they must not contain markup characters.
Reply S3Error(int status, std::string_view code, std::string_view message) {
    Reply r = Reply::Raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + std::string(code) +
                             "</Code><Message>" + std::string(message) + "</Message></Error>",
                         status);
    r.content_type = "application/xml";
    return r;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The casts matter: std::tolower is undefined for negative values, which a plain char can hold
    // for bytes above 127.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Headers of one hop, which the proxy's own connections set for themselves; the content
// type travels separately.
bool IsHopHeader(std::string_view name) {
    for (std::string_view h : {"host", "content-length", "connection", "keep-alive", "transfer-encoding", "expect",
                               "content-type"})
        if (SameName(name, h)) return true;
    return false;
}

// Method and key as the faults see them: a GET of the bucket itself is a listing of its
// "prefix"; any other request names the object after the bucket.
std::pair<std::string, std::string> Subject(const Received& r) {
    std::string_view path = r.path;
    if (path.starts_with('/')) path.remove_prefix(1);
    const auto slash = path.find('/');
    // Both /bucket and /bucket/ count as the bucket itself, while /bucket/a/b yields the key a/b.
    // A request on the bucket that is not a GET keeps its method and gets an empty key, which the
    // pattern "*" still matches.
    if (slash == std::string_view::npos || slash + 1 == path.size()) {
        if (r.method == "GET") return {"LIST", r.Query("prefix")};
        return {r.method, ""};
    }
    return {r.method, std::string(path.substr(slash + 1))};
}

}  // namespace

std::string KindName(StoreFault::Kind k) {
    for (const auto& t : kKinds)
        if (t.kind == k) return t.name;
    return "?";
}

bool StoreFault::Matches(const std::string& m, const std::string& k) const {
    if (method != "*" && method != m) return false;
    return fnmatch(key.c_str(), k.c_str(), 0) == 0;
}

json StoreFault::ToJSON() const {
    return {{"method", method}, {"key", key}, {"kind", KindName(kind)}, {"stall_ms", stall.count()}};
}

std::optional<StoreFault> StoreFault::FromJSON(const json& j) {
    if (!j.is_object()) return std::nullopt;
    StoreFault f;
    // value() falls back to the default when a field is absent but throws when it has the wrong
    // type, so {"method": 5} ends in the catch and gives no fault.
    try {
        f.method = j.value("method", std::string("*"));
        f.key = j.value("key", std::string("*"));
        const std::string kind = j.value("kind", std::string());
        bool known = false;
        for (const auto& t : kKinds)
            if (kind == t.name) {
                f.kind = t.kind;
                known = true;
            }
        // The kind is the one required field: if it is absent, the empty string matches no row.
        // The struct's own default kind is never used for a fault from JSON.
        if (!known) return std::nullopt;
        f.stall = std::chrono::milliseconds(j.value("stall_ms", int64_t{2000}));
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (f.stall.count() < 0) return std::nullopt;
    return f;
}

StoreFaultProxy::StoreFaultProxy(std::string upstream, int port) {
    std::string_view u = upstream;
    if (auto scheme = u.find("://"); scheme != std::string_view::npos) {
        // A scheme is optional, but if there is one it must be http, since Forward uses a plain
        // httplib::Client.
        if (u.substr(0, scheme) != "http") throw std::invalid_argument("fault proxy: only plain HTTP upstreams");
        u.remove_prefix(scheme + 3);
    }
    while (u.ends_with('/')) u.remove_suffix(1);
    const auto colon = u.rfind(':');
    if (colon == std::string_view::npos) throw std::invalid_argument("fault proxy: upstream without a port");
    upstream_host_ = std::string(u.substr(0, colon));
    upstream_port_ = std::stoi(std::string(u.substr(colon + 1)));

    WebServer::Options opts{.port = port, .record = false};
    opts.server.who = "store fault proxy";
    opts.server.methods = {"GET", "PUT", "POST", "DELETE"};  // HEAD goes with GET
    opts.server.payload_max = 64u << 20;
    web_ = std::make_unique<WebServer>(opts);
    web_->Route("POST", "/_fault/arm", [this](const Received& r) {
        const json j = r.Json();
        auto fault = StoreFault::FromJSON(j);
        if (!fault) return Reply::Status(400, "bad fault\n");
        // Read only after FromJSON has accepted j, which proves it is an object; value() would
        // throw on anything else.
        const int nth = j.value("nth", 1), times = j.value("times", 1);
        if (nth < 1 || times < 0) return Reply::Status(400, "bad nth or times\n");
        Arm(std::move(*fault), nth, times);
        return Reply::OkNoData();
    });
    web_->Route("POST", "/_fault/clear", [this](const Received&) {
        Clear();
        return Reply::OkNoData();
    });
    web_->Route("GET", "/_fault/fired", [this](const Received&) {
        json out = json::array();
        for (const auto& f : Fired()) out.push_back({{"method", f.method}, {"key", f.key}, {"kind", KindName(f.kind)}});
        return Reply::Raw(out.dump());
    });
    web_->Route("*", "*", [this](const Received& r) { return Handle(r); });
}

// The route handlers use armed_ and fired_ through this, so the server is stopped while those
// members still exist.
StoreFaultProxy::~StoreFaultProxy() { web_->Stop(); }

std::string StoreFaultProxy::endpoint() const { return "127.0.0.1:" + std::to_string(port()); }

// Callers count from 1, while Add takes the number of matches to let pass first: nth 2 with times
// 1 skips one match and spoils the second.
void StoreFaultProxy::Arm(StoreFault fault, int nth, int times) { armed_.Add(std::move(fault), times, nth - 1); }

void StoreFaultProxy::Clear() {
    armed_.Clear();
    // mu_ guards the fired_ list; armed_ is used outside it here and in Handle.
    std::lock_guard lock(mu_);
    fired_.clear();
}

std::vector<FiredFault> StoreFaultProxy::Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
}

Reply StoreFaultProxy::Handle(const Received& r) {
    const auto [method, key] = Subject(r);
    auto fault = armed_.Take([&](const StoreFault& f) { return f.Matches(method, key); });
    if (!fault) return Forward(r);
    {
        // The fault is noted before it takes effect, so Fired already lists a stall whose answer
        // is still held back. The block releases the lock before Forward, which can wait on the
        // store for a long time and would otherwise block Fired and Clear.
        std::lock_guard lock(mu_);
        fired_.push_back({method, key, fault->kind});
    }
    // The three error kinds answer without contacting the store. Stall and Cut forward first, so a
    // spoiled PUT may well have been stored, and a client that retries it repeats finished work.
    switch (fault->kind) {
        case StoreFault::Kind::Status500:
            return S3Error(500, "InternalError", "We encountered an internal error. Please try again.");
        case StoreFault::Kind::Status503:
            return S3Error(503, "ServiceUnavailable", "Please reduce your request rate.");
        case StoreFault::Kind::ExpiredToken:
            return S3Error(400, "ExpiredToken", "The provided token has expired.");
        case StoreFault::Kind::Stall: return Forward(r).After(fault->stall);
        case StoreFault::Kind::Cut: {
            Reply answer = Forward(r);
            if (answer.body.empty()) return Reply::Close();
            // Integer division rounds down: of 1001 bytes 500 are sent, and of a single byte none.
            const std::size_t half = answer.body.size() / 2;
            return answer.CutAfter(half);
        }
    }
    // Each kind returns inside the switch; this line serves a value outside the enum.
    return Forward(r);
}

Reply StoreFaultProxy::Forward(const Received& r) const {
    // Each request gets its own client, so handlers running at once share no connection state. The
    // timeouts are in seconds.
    httplib::Client upstream(upstream_host_, upstream_port_);
    upstream.set_connection_timeout(5);
    upstream.set_read_timeout(60);
    upstream.set_write_timeout(60);
    httplib::Request req;
    req.method = r.method;
    req.path = r.target;
    std::string content_type;
    for (const auto& [n, v] : r.headers) {
        // The content type is put aside because IsHopHeader drops it in this loop; it is added
        // once afterwards, and if it came twice the last value wins.
        if (SameName(n, "content-type")) content_type = v;
        if (!IsHopHeader(n)) req.headers.emplace(n, v);
    }
    if (!content_type.empty()) req.headers.emplace("Content-Type", content_type);
    req.body = r.body;
    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    // send fails when no answer arrives, for example on a refused connection or a timeout, and
    // that becomes a 502. An error status from the store itself counts as an answer and passes
    // through.
    if (!upstream.send(req, res, err)) return S3Error(502, "BadGateway", "The store did not answer.");
    Reply out;
    out.status = res.status;
    out.body = std::move(res.body);
    out.content_type = res.get_header_value("Content-Type");
    // The length and transfer headers described the store's connection. The proxy's server frames
    // the complete body anew, so copying them could contradict what it sends.
    for (const auto& [n, v] : res.headers)
        if (!IsHopHeader(n)) out.headers.emplace_back(n, v);
    return out;
}

}  // namespace tavrin::sim
