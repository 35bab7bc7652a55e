#include "lib/loopback_server.h"

#include <httplib.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "lib/test_ca.h"

namespace tavrin::sim {
namespace {

int Port(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
}

std::string MakeTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tavrin-sim-XXXXXX";
    return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

}  // namespace

void ShutdownConnection(int local_port, int remote_port) {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return;
    while (dirent* e = readdir(d)) {
        int fd = std::atoi(e->d_name);
        if (fd <= 2 || fd == dirfd(d)) continue;
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_storage self {}, peer {};
        socklen_t ls = sizeof self, lp = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &ls) != 0) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &lp) != 0) continue;
        if (Port(self) != local_port) continue;
        if (remote_port == 0) {
            shutdown(fd, SHUT_RDWR);
        } else if (Port(peer) == remote_port) {
            shutdown(fd, SHUT_RDWR);
            break;
        }
    }
    closedir(d);
}

LoopbackServer::LoopbackServer(Options opts, Handler handler) : tls_(opts.tls) {
    const std::string who = opts.who;
    if (tls_) {
        ca_dir_ = opts.ca_dir;
        if (ca_dir_.empty()) ca_dir_ = own_dir_ = MakeTempDir();
        if (ca_dir_.empty()) throw std::runtime_error(who + ": no temp dir");
        auto ca = MakeTestCA(ca_dir_, opts.dns_names);
        if (!ca) throw std::runtime_error(who + ": " + ca.error().Text());
        ca_file_ = ca->ca_file;
        server_ = std::make_unique<httplib::SSLServer>(ca->cert_file.c_str(), ca->key_file.c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid()) throw std::runtime_error(who + ": server set-up failed");
    if (opts.keep_alive_max) server_->set_keep_alive_max_count(opts.keep_alive_max);
    if (opts.keep_alive_seconds) server_->set_keep_alive_timeout(opts.keep_alive_seconds);
    if (opts.payload_max) server_->set_payload_max_length(opts.payload_max);
    // Headers and body go out in separate writes; without this the body waits for the
    // client's delayed acknowledgement.
    server_->set_tcp_nodelay(true);
    const int threads = opts.threads;
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    for (const auto& m : opts.methods) {
        if (m == "GET") server_->Get(".*", handler);  // HEAD too
        else if (m == "POST") server_->Post(".*", handler);
        else if (m == "PUT") server_->Put(".*", handler);
        else if (m == "PATCH") server_->Patch(".*", handler);
        else if (m == "DELETE") server_->Delete(".*", handler);
        else if (m == "OPTIONS") server_->Options(".*", handler);
        else throw std::runtime_error(who + ": no method " + m);
    }
    port_ = opts.port ? (server_->bind_to_port("127.0.0.1", opts.port) ? opts.port : -1)
                      : server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error(who + ": cannot listen on 127.0.0.1");
}

LoopbackServer::~LoopbackServer() {
    Stop();
    if (!own_dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(own_dir_, ec);
    }
}

void LoopbackServer::Start() {
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::Stop() {
    if (!thread_.joinable()) return;
    server_->stop();
    // Connections kept alive would hold their workers until their keep-alive time ends.
    ShutdownConnection(port_, 0);
    thread_.join();
}

std::string LoopbackServer::url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace tavrin::sim
