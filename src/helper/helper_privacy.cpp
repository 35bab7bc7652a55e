// The privacy-consent methods; they answer in the method-named error form.
#include "helper/devmode/privacy_log.h"
#include "helper/helper.h"

namespace tavrin::helper {

Result<> Helper::ConfirmPrivacy(std::string id) { return devmode::ConfirmPrivacy(id); }

// A log that cannot be read (also one that does not exist yet) is an error, not a "no".
Result<bool> Helper::HasConfirmPrivacy(std::string id) {
    auto logs = devmode::GetConfirmLogs();
    if (!logs) return Fail(logs.error());
    return logs->Logs.contains(id);
}

}  // namespace tavrin::helper
