// The installation identity, the binding check and the password-reset codes.
#include "common/errors.h"
#include "helper/caller_check.h"
#include "helper/coded_error.h"
#include "helper/helper.h"

namespace tavrin::helper {
namespace {

std::unexpected<BusError> Coded(const Error& e) { return std::unexpected(CodedError(e)); }

// The caller's executable must be one of `allowed`; nullopt when it is.
std::optional<BusError> CheckCaller(GDBusConnection* conn, const std::string& sender,
                                    const std::vector<std::string_view>& allowed) {
    auto exe = CallerExecutable(conn, sender);
    if (!exe) return CodedError(exe.error());
    if (!CallerAllowed(*exe, allowed)) return CodedError(ErrAccessForbidden);
    return std::nullopt;
}

// The account-server requests behind these methods are not built yet.
std::unexpected<BusError> NotYet(std::string_view method) {
    return Coded(Error(std::string(method) + ": account server requests are not implemented yet"));
}

}  // namespace

BusReply Helper::ZELID(const MethodCall&) { return NotYet("ZELID"); }

BusReply Helper::LocalBindCheck(const MethodCall& call) {
    const gchar *zelid = nullptr, *uuid = nullptr;
    g_variant_get(call.args.get(), "(&s&s)", &zelid, &uuid);
    if (!*zelid || !*uuid) return Coded(ErrParamInvalid);
    if (auto e = CheckCaller(conn_, call.sender, kLocalBindCallers)) return std::unexpected(*e);
    return NotYet("LocalBindCheck");
}

BusReply Helper::SendResetCaptcha(const MethodCall& call) {
    const gchar *ubid = nullptr, *account = nullptr;
    g_variant_get(call.args.get(), "(&s&s)", &ubid, &account);
    if (!*ubid || !*account) return Coded(ErrParamInvalid);
    if (auto e = CheckCaller(conn_, call.sender, kResetCodeCallers)) return std::unexpected(*e);
    return NotYet("SendResetCaptcha");
}

BusReply Helper::VerifyResetCaptcha(const MethodCall& call) {
    const gchar *ubid = nullptr, *account = nullptr, *code = nullptr;
    g_variant_get(call.args.get(), "(&s&s&s)", &ubid, &account, &code);
    if (!*ubid || !*account || !*code) return Coded(ErrParamInvalid);
    if (auto e = CheckCaller(conn_, call.sender, kResetCodeCallers)) return std::unexpected(*e);
    return NotYet("VerifyResetCaptcha");
}

}  // namespace tavrin::helper
