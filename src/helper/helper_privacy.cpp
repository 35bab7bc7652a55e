// The privacy-consent methods.
#include "helper/helper.h"

namespace tavrin::helper {

// The consent log is not built yet: both methods refuse openly rather than pretend.
BusReply Helper::ConfirmPrivacy(const MethodCall&) {
    return ReplyError(std::string(kHelperInterface) + ".ConfirmPrivacy", "the privacy log is not implemented yet");
}

BusReply Helper::HasConfirmPrivacy(const MethodCall&) {
    return ReplyError(std::string(kHelperInterface) + ".HasConfirmPrivacy", "the privacy log is not implemented yet");
}

}  // namespace tavrin::helper
