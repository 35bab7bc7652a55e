// The installation identity, the binding check and the password-reset codes.
#include "common/web/numbered_error.h"
#include "common/log.h"
#include "helper/caller_check.h"
#include "helper/coded_error.h"
#include "helper/helper.h"
#include "helper/zelid/bind_requests.h"
#include "helper/zelid/zelid.h"

namespace tavrin::helper {
namespace {

std::unexpected<bus::BusError> Coded(const Error& e) { return std::unexpected(CodedError(e)); }

// The caller's executable must be one of `allowed`; nullopt when it is.
std::optional<bus::BusError> CheckCaller(GDBusConnection* conn, const std::string& sender,
                                    const std::vector<std::string_view>& allowed) {
    auto exe = CallerExecutable(conn, sender);
    if (!exe) return CodedError(exe.error());
    if (!CallerAllowed(*exe, allowed)) return CodedError(web::ErrAccessForbidden);
    return std::nullopt;
}

}  // namespace

BusReply Helper::ZELID(const MethodCall&) {
    auto zelid = zelid::LoadZELId();
    if (!zelid) return Coded(zelid.error());
    return ReplyValues(g_variant_new("(s)", zelid->c_str()));
}

BusReply Helper::LocalBindCheck(const MethodCall& call) {
    const gchar *zelid = nullptr, *uuid = nullptr;
    g_variant_get(call.args.get(), "(&s&s)", &zelid, &uuid);
    if (!*zelid || !*uuid) return Coded(web::ErrParamInvalid);
    if (auto e = CheckCaller(conn_, call.sender, kLocalBindCallers)) return std::unexpected(*e);
    auto known = zelid::DoCheckZELID(zelid);
    if (!known) return Coded(known.error());
    if (!*known) return Coded(web::ErrZelid);
    auto ubid = zelid::DoCheckBind(zelid, uuid);
    if (!ubid) return Coded(ubid.error());
    LOG_INFO("call method ..................");
    return ReplyValues(g_variant_new("(s)", ubid->c_str()));
}

BusReply Helper::SendResetCaptcha(const MethodCall& call) {
    const gchar *ubid = nullptr, *account = nullptr;
    g_variant_get(call.args.get(), "(&s&s)", &ubid, &account);
    if (!*ubid || !*account) return Coded(web::ErrParamInvalid);
    if (auto e = CheckCaller(conn_, call.sender, kResetCodeCallers)) return std::unexpected(*e);
    auto cd = zelid::DoSendResetCaptcha(ubid, account);
    if (!cd) return Coded(cd.error());
    // "cd" travels as the bus's plain integer.
    return ReplyValues(g_variant_new("(i)", static_cast<gint32>(*cd)));
}

BusReply Helper::VerifyResetCaptcha(const MethodCall& call) {
    const gchar *ubid = nullptr, *account = nullptr, *code = nullptr;
    g_variant_get(call.args.get(), "(&s&s&s)", &ubid, &account, &code);
    if (!*ubid || !*account || !*code) return Coded(web::ErrParamInvalid);
    if (auto e = CheckCaller(conn_, call.sender, kResetCodeCallers)) return std::unexpected(*e);
    auto right = zelid::DoVerifyResetCaptcha(ubid, account, code);
    if (!right) return Coded(right.error());
    return ReplyValues(g_variant_new("(b)", *right));
}

}  // namespace tavrin::helper
