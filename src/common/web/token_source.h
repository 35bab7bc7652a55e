// Where an access token for the account's web calls comes from.
#pragma once

#include <string>

#include "common/error.h"

namespace tavrin::web {

class TokenSource {
public:
    virtual ~TokenSource() = default;
    // The account's current access token; an error when there is no login session.
    virtual Result<std::string> Token() = 0;
};

}  // namespace tavrin::web
