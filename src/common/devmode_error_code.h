// The developer-mode error codes and their texts ("1008: no permission"): the helper's
// developer-mode methods answer with them, and so does the session daemon's unlock request.
#pragma once

#include <string>

namespace tavrin {

enum class ErrCode : int {
    InvalidArguments = 1001,
    NotLogin = 1002,
    FailedToGetHardwareInfo = 1003,
    FailedToSendNetworkRequest = 1004,
    FailedToLoadCertificates = 1005,
    FailedToVerifySignature = 1006,
    FailedToSaveFile = 1007,
    NoPermission = 1008,
};

inline std::string String(ErrCode code) {
    const int n = static_cast<int>(code);
    const char* msg = nullptr;
    switch (code) {
        case ErrCode::InvalidArguments: msg = "invalid arguments"; break;
        case ErrCode::NotLogin: msg = "not login"; break;
        case ErrCode::FailedToGetHardwareInfo: msg = "failed to get hardware info"; break;
        case ErrCode::FailedToSendNetworkRequest: msg = "failed to send network request"; break;
        case ErrCode::FailedToLoadCertificates: msg = "failed to load certificates"; break;
        case ErrCode::FailedToVerifySignature: msg = "failed to verify signature"; break;
        case ErrCode::FailedToSaveFile: msg = "failed to save file"; break;
        case ErrCode::NoPermission: msg = "no permission"; break;
    }
    if (!msg) return "0: unknown error";
    return std::to_string(n) + ": " + msg;
}

}  // namespace tavrin
