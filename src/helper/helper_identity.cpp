// The installation identity, the binding check and the password-reset codes. These
// methods answer in the numbered error form.
#include "common/log.h"
#include "common/web/numbered_error.h"
#include "helper/caller_check.h"
#include "helper/helper.h"
#include "helper/zelid/bind_requests.h"
#include "helper/zelid/zelid.h"

namespace tavrin::helper {

// Finds the caller's executable through its bus name. A failed lookup refuses the call with the
// lookup's own error, while a program that is not on the list gets ErrAccessForbidden.
Result<> Helper::checkCaller(const Sender& caller, const std::vector<std::string_view>& allowed) const {
    auto exe = CallerExecutable(conn_.get(), caller.name);
    if (!exe) return Fail(exe.error());
    if (!CallerAllowed(*exe, allowed)) return Fail(web::ErrAccessForbidden);
    return {};
}

Result<std::string> Helper::ZELID(const Sender& caller) {
    // Held in a local until the method returns, so the slot spans the web work below.
    auto slot = waiting_.Take(caller.name);
    if (!slot) return Fail(slot.error());
    PrepareWeb();
    return zelid::LoadZELId();
}

Result<std::string> Helper::LocalBindCheck(const Sender& caller, std::string zelid, std::string uuid) {
    if (zelid.empty() || uuid.empty()) return Fail(web::ErrParamInvalid);
    // Arguments and caller are checked before a slot is taken, so a refused call does not use up
    // one of its user's few waits.
    if (auto r = checkCaller(caller, kLocalBindCallers); !r) return Fail(r.error());
    auto slot = waiting_.Take(caller.name);
    if (!slot) return Fail(slot.error());
    PrepareWeb();
    auto known = zelid::DoCheckZELID(zelid);
    if (!known) return Fail(known.error());
    // A check that could not be made has already returned its own error. Here it was made and the
    // answer was no, so the binding is not asked for.
    if (!*known) return Fail(web::ErrZelid);
    auto ubid = zelid::DoCheckBind(zelid, uuid);
    if (!ubid) return Fail(ubid.error());
    LOG_INFO("call method ..................");
    return ubid;
}

Result<int32_t> Helper::SendResetCaptcha(const Sender& caller, std::string ubid, std::string account) {
    if (ubid.empty() || account.empty()) return Fail(web::ErrParamInvalid);
    // Sending and verifying use the same caller list, so a program that can request a code can
    // also have it checked.
    if (auto r = checkCaller(caller, kResetCodeCallers); !r) return Fail(r.error());
    auto slot = waiting_.Take(caller.name);
    if (!slot) return Fail(slot.error());
    PrepareWeb();
    auto cd = zelid::DoSendResetCaptcha(ubid, account);
    if (!cd) return Fail(cd.error());
    // "cd" travels as the bus's plain integer.
    return static_cast<int32_t>(*cd);
}

Result<bool> Helper::VerifyResetCaptcha(const Sender& caller, std::string ubid, std::string account,
                                        std::string code) {
    if (ubid.empty() || account.empty() || code.empty()) return Fail(web::ErrParamInvalid);
    if (auto r = checkCaller(caller, kResetCodeCallers); !r) return Fail(r.error());
    auto slot = waiting_.Take(caller.name);
    if (!slot) return Fail(slot.error());
    PrepareWeb();
    // Passed on unchanged, so a false answer and an error stay distinct for the caller.
    return zelid::DoVerifyResetCaptcha(ubid, account, code);
}

}  // namespace tavrin::helper
