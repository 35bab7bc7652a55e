// The numbered error values of the system (errSt) and their bus form.
//
// A numbered error is a tavrin::Error made with Error::Numbered(code, msg, data, tag): its
// Text() is {"code":..,"msg":..,"data":..}. The fixed values below are process-wide; each
// carries its own name as tag, so values that share a code stay distinct:
//
//     if (err.Is(ErrParamsFormat)) ...     // true only for ErrParamsFormat, not ErrZelid
//
// Values made per response (7520 "password error", 7519 "phone or email exist" with the
// service's data) carry no tag; recognise them by their code.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tavrin::web {

// The fields of a numbered error value.
struct errSt {
    int Ret = 0;
    std::string Msg;
    nlohmann::json Data;  // null when the value carries no data

    // As an error value; `tag` names a fixed value.
    Error ToError(std::string tag = {}) const;
    // The numbered value an error is or wraps, if any.
    static std::optional<errSt> From(const Error& err);
};

#define TAVRIN_FIXED_ERROR(name, code, msg) inline const Error name = Error::Numbered(code, msg, "null", #name)
TAVRIN_FIXED_ERROR(ErrParamInvalid, 7501, "param invalid");
TAVRIN_FIXED_ERROR(ErrLoginExpired, 7502, "not login or login expired");
TAVRIN_FIXED_ERROR(ErrAccessForbidden, 7503, "access forbidden");
TAVRIN_FIXED_ERROR(ErrRecordNotExist, 7504, "record not exist");
TAVRIN_FIXED_ERROR(ErrFileOpt, 7505, "file opt error");
TAVRIN_FIXED_ERROR(ErrNetworkFail, 7506, "network error");
TAVRIN_FIXED_ERROR(ErrOssOpt, 7507, "oss opt error");
TAVRIN_FIXED_ERROR(ErrNoSpace, 7508, "no space available");
TAVRIN_FIXED_ERROR(ErrNoSuchFile, 7509, "no such file or directory");
TAVRIN_FIXED_ERROR(ErrFileSize, 7510, "file size illegally");
TAVRIN_FIXED_ERROR(ErrMetadataCheck, 7511, "metadata check error");
TAVRIN_FIXED_ERROR(ErrPathNotFile, 7512, "path or keys should be file");
TAVRIN_FIXED_ERROR(ErrSwitchOff, 7516, "the config switch is off");
TAVRIN_FIXED_ERROR(ErrLocalConfig, 7512, "local config file error");
TAVRIN_FIXED_ERROR(ErrZelid, 7501, "zelid error");
TAVRIN_FIXED_ERROR(ErrParamsFormat, 7501, "params format error");
TAVRIN_FIXED_ERROR(ErrCaptchaTooFast, 7513, "send captcha too fast");
TAVRIN_FIXED_ERROR(ErrCaptcha, 7514, "captcha error");
TAVRIN_FIXED_ERROR(ErrNicknameIllegal, 7515, "nickname illegal error");
TAVRIN_FIXED_ERROR(ErrRegionNotCN, 7517, "the region is not cn");
TAVRIN_FIXED_ERROR(ErrNicknameOncePerDay, 7518, "nickname update once for one day");
TAVRIN_FIXED_ERROR(ErrPhoneOrEmailExist, 7519, "phone or email exist");
TAVRIN_FIXED_ERROR(ErrCodeCheck, 7521, "code check error");
#undef TAVRIN_FIXED_ERROR

// The code of any error that is not a numbered value.
inline constexpr int kUnknownErrorCode = 7500;

}  // namespace tavrin::web
