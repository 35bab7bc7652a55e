#include "lib/loopback_server.h"

#include <httplib.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "lib/test_ca.h"

namespace tavrin::sim {
namespace {

// The port of an address in the kernel's socket table ("0100007F:1F90").
int TablePort(const std::string& addr) {
    // Ports are hexadecimal, so "1F90" gives 8080; text without a colon gives -1, which matches no
    // port.
    const auto colon = addr.rfind(':');
    if (colon == std::string::npos) return -1;
    return static_cast<int>(std::strtol(addr.c_str() + colon + 1, nullptr, 16));
}

// The inodes of the TCP sockets (listening ones aside) from `local_port` to `remote_port`
// (0: any).
std::set<unsigned long> SocketInodes(int local_port, int remote_port) {
    std::set<unsigned long> out;
    // An IPv4 connection on a dual-stack socket is listed in tcp6, so both tables are read.
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
            if (state == "0A") continue;  // listening
            // When client and server share the process both ends are listed; matching the local
            // port picks the server's end.
            if (TablePort(local) != local_port) continue;
            if (remote_port != 0 && TablePort(remote) != remote_port) continue;
            out.insert(inode);
        }
    }
    return out;
}

std::string MakeTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tavrin-sim-XXXXXX";
    // mkdtemp replaces the X's in tmpl itself, so on success tmpl is the directory's path; failure
    // gives an empty string.
    return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

}  // namespace

void ShutdownConnection(int local_port, int remote_port) {
    const std::set<unsigned long> inodes = SocketInodes(local_port, remote_port);
    if (inodes.empty()) return;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink adds no terminator; the zeroed buffer and the byte held back supply it for
        // sscanf.
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        unsigned long inode = 0;
        // A socket's link reads like "socket:[12345]"; files, pipes and the directory being read
        // fail the scan and are passed over.
        if (n <= 0 || std::sscanf(target, "socket:[%lu]", &inode) != 1 || !inodes.contains(inode)) continue;
        shutdown(std::atoi(e->d_name), SHUT_RDWR);
    }
    closedir(d);
}

// Counts the connections being served: a connection is one task of the server's queue,
// from its accept to its close.
struct LoopbackServer::Workers {
    std::mutex mu;
    std::condition_variable idle;
    int busy = 0;

    // True when no connection is open within `limit`.
    bool WaitIdle(std::chrono::milliseconds limit) {
        std::unique_lock lk(mu);
        return idle.wait_for(lk, limit, [&] { return busy == 0; });
    }
};

namespace {

class CountingQueue final : public httplib::TaskQueue {
public:
    CountingQueue(std::size_t threads, std::shared_ptr<LoopbackServer::Workers> workers)
        : pool_(threads), workers_(std::move(workers)) {}

    void enqueue(std::function<void()> fn) override {
        {
            // Counting before the hand-over includes connections still waiting for a thread, and
            // keeps the decrement from running ahead of the increment.
            std::lock_guard lk(workers_->mu);
            ++workers_->busy;
        }
        // The task holds its own reference to the counters, so they last until it has finished
        // with them.
        pool_.enqueue([w = workers_, fn = std::move(fn)] {
            fn();  // serves the connection, then closes it
            std::lock_guard lk(w->mu);
            if (--w->busy == 0) w->idle.notify_all();
        });
    }
    void shutdown() override { pool_.shutdown(); }

private:
    httplib::ThreadPool pool_;
    std::shared_ptr<LoopbackServer::Workers> workers_;
};

}  // namespace

LoopbackServer::LoopbackServer(Options opts, Handler handler)
    : tls_(opts.tls), workers_(std::make_shared<Workers>()) {
    const std::string who = opts.who;
    if (tls_) {
        ca_dir_ = opts.ca_dir;
        // own_dir_ is set only for a directory made here, so the destructor does not delete one
        // the caller passed in.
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
    // The server calls this when it starts listening and owns the queue it gets.
    server_->new_task_queue = [threads, w = workers_] { return new CountingQueue(threads, w); };
    for (const auto& m : opts.methods) {
        if (m == "GET") server_->Get(".*", handler);  // HEAD too
        else if (m == "POST") server_->Post(".*", handler);
        else if (m == "PUT") server_->Put(".*", handler);
        else if (m == "PATCH") server_->Patch(".*", handler);
        else if (m == "DELETE") server_->Delete(".*", handler);
        else if (m == "OPTIONS") server_->Options(".*", handler);
        else throw std::runtime_error(who + ": no method " + m);
    }
    // Binding here makes port() and url() valid before Start. Failure yields -1 on either branch
    // and is caught below.
    port_ = opts.port ? (server_->bind_to_port("127.0.0.1", opts.port) ? opts.port : -1)
                      : server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error(who + ": cannot listen on 127.0.0.1");
}

LoopbackServer::~LoopbackServer() {
    Stop();
    if (!own_dir_.empty()) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(own_dir_, ec);
    }
}

void LoopbackServer::Start() {
    // The wait below matters to Stop: httplib's stop() does nothing on a server that is not yet
    // running.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::Stop() {
    // Covers both a second Stop and a server that was never started.
    if (!thread_.joinable()) return;
    server_->stop();
    // Connections kept alive would hold their workers until their keep-alive time ends. Most
    // end on their own (their clients went first), and those are left to close unhurried.
    if (!workers_->WaitIdle(std::chrono::milliseconds(50))) ShutdownConnection(port_, 0);
    // The listening thread ends only after the pool has joined its workers, so open connections
    // must be dealt with before this join.
    thread_.join();
}

std::string LoopbackServer::url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace tavrin::sim
