// The privacy-consent methods.
#include "helper/devmode/privacy_log.h"
#include "helper/helper.h"

namespace tavrin::helper {
namespace {

std::unexpected<bus::BusError> MethodError(const char* method, const Error& e) {
    return ReplyError(std::string(kHelperInterface) + "." + method, e.Text());
}

const gchar* IdArgument(const MethodCall& call) {
    const gchar* id = nullptr;
    g_variant_get(call.args.get(), "(&s)", &id);
    return id;
}

}  // namespace

BusReply Helper::ConfirmPrivacy(const MethodCall& call) {
    if (auto r = devmode::ConfirmPrivacy(IdArgument(call)); !r) return MethodError("ConfirmPrivacy", r.error());
    return ReplyNothing();
}

// A log that cannot be read (also one that does not exist yet) is an error, not a "no".
BusReply Helper::HasConfirmPrivacy(const MethodCall& call) {
    auto logs = devmode::GetConfirmLogs();
    if (!logs) return MethodError("HasConfirmPrivacy", logs.error());
    return ReplyValues(g_variant_new("(b)", logs->Logs.contains(IdArgument(call))));
}

}  // namespace tavrin::helper
