// A throw-away certificate authority and a server certificate for 127.0.0.1 and
// localhost, made fresh for each stand-in that speaks TLS. Clients trust the CA through
// SSL_CERT_FILE = ca_file.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace tavrin::sim {

struct TestCA {
    std::string ca_file;    // CA certificate, PEM
    std::string cert_file;  // server certificate, PEM
    std::string key_file;   // server private key, PEM
};

// Writes ca.pem, server.pem and server.key into `dir` (which must exist). The server
// certificate also names `extra_dns` (stand-ins reached by a host name of their own).
Result<TestCA> MakeTestCA(const std::string& dir, const std::vector<std::string>& extra_dns = {});

}  // namespace tavrin::sim
