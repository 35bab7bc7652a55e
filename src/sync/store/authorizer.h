// The signing hook of the UpYun and UCloud drivers: before each request they ask it for
// the request's headers (Authorization, Date, and the content headers it signed), so no
// key is ever held on this machine.
#pragma once

#include <map>
#include <string>

#include "common/error.h"

namespace tavrin::sync::store {

struct AuthOptions {
    std::string Bucket;
    std::string Method;
    std::string Path;
    std::string ContentType;
    std::string ContentMD5;
    std::string ListPrefix;
};

using HeaderMap = std::map<std::string, std::string>;

class Authorizer {
public:
    virtual ~Authorizer() = default;
    // The returned map replaces the request's headers as a whole.
    virtual Result<HeaderMap> Authorization(const AuthOptions& opts) = 0;
};

}  // namespace tavrin::sync::store
