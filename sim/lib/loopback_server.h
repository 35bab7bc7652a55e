// The HTTP(S) server under every stand-in: 127.0.0.1 on a free port (or a given one),
// plain or TLS with a fresh test CA (lib/test_ca.h), one handler for the methods named,
// served by a pool of threads until Stop.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tavrin::sim {

class LoopbackServer {
public:
    struct Options {
        const char* who = "stand-in";  // names the stand-in in set-up errors
        bool tls = false;
        int port = 0;                  // 0: any free port
        std::string ca_dir;            // with tls: where the test CA goes (empty: a temp dir of
                                       // its own, removed with the server)
        std::vector<std::string> dns_names;  // more names on the server certificate
        std::vector<std::string> methods = {"GET", "POST", "PUT", "DELETE"};
        int threads = 8;
        int keep_alive_seconds = 0;      // 0: the server library's default
        std::size_t keep_alive_max = 0;  // requests on one connection; 0: the default
        std::size_t payload_max = 0;     // largest request body; 0: the default
    };
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Binds the port; serving starts with Start. Throws when the server cannot be set up.
    LoopbackServer(Options opts, Handler handler);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    void Start();
    // Stops answering and closes the connections kept alive; later requests find the port
    // closed. Idempotent.
    void Stop();

    int port() const { return port_; }
    std::string url() const;  // "http(s)://127.0.0.1:PORT"
    const std::string& ca_file() const { return ca_file_; }  // TLS only
    // The directory the test CA went into (TLS only).
    const std::string& ca_dir() const { return ca_dir_; }

    struct Workers;  // what the server's connections are doing

private:
    bool tls_;
    std::shared_ptr<Workers> workers_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::string ca_file_, ca_dir_, own_dir_;
};

// Shuts down this process's connections to `local_port` from `remote_port` (0: all of
// them). The server does not hand its handlers their connection, so it is found by its
// ports in the kernel's socket table and by its inode among the process's descriptors,
// without touching any other descriptor (a server thread may be closing one). Shutting it
// down (not closing the descriptor) leaves the server to close it as usual when its next
// read or write fails.
void ShutdownConnection(int local_port, int remote_port);

}  // namespace tavrin::sim
