// The developer unlock: the machine's hardware record goes to the open API with the
// user's access token; the API answers with an authorisation signed for this machine,
// which the system helper verifies before it switches developer mode on. The method
// answers at once; failures arrive as the "Error" signal.
#include <chrono>
#include <cstdio>
#include <vector>

#include "account/account.h"
#include "account/unlock_request.h"
#include "common/bus/error.h"
#include "common/devmode_error_code.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/web/http_client.h"
#include "daemon/helper_client.h"

namespace tavrin::account {

// How many empty answers of the token source the request waits out, one second apart.
inline constexpr int kTokenTries = 10;

Result<std::string> doUnlockRequest(const std::string& record, const std::string& token) {
    const std::string url = EnvValue(kOpenAPIVar) + "/unlock/v1";
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
        std::printf("Failed to make post request: invalid URL\n");
        std::fflush(stdout);
        return Fail("invalid unlock URL");
    }
    web::HttpExchange ex {.method = "POST",
                          .url = url,
                          .headers = {{"Content-Type", "application/json"}, {"Access-Token", token}},
                          .has_body = true,
                          .body = record};
    web::HttpOutcome out = web::SharedClient().Do(ex);
    if (!out.error.empty()) {
        LOG_WARN("Failed to send post request:{}", out.error);
        return Fail(out.error);
    }
    if (out.status == 200) return out.body;
    LOG_WARN("Failed to send post request, response:{}", out.body);
    return Fail(out.body);
}

Result<> Account::UnlockDevice() {
    if (!isUserValid()) return Fail(String(ErrCode::NotLogin));
    if (DeviceUnlocked.Get()) return {};
    // One request at a time: a call while one is in flight joins it (its answer arrives as
    // the same signal).
    if (unlocking_.exchange(true)) return {};
    tasks_.Spawn("UnlockDevice", [this] {
        struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag = false; }
        } done {unlocking_};
        unlockTask();
    });
    return {};
}

void Account::unlockTask() {
    const std::string record = hw_.Bytes();
    if (record.empty()) {
        LOG_WARN("No hardware data found:{}", "empty record");
        emitErrorSignal(kErrTypeUnlock, String(ErrCode::FailedToGetHardwareInfo));
        return;
    }

    auto ask = [&] { return state_.AccessToken(); };
    for (int i = 0; i < kTokenTries; ++i) {
        if (!ask().empty()) break;
        if (!tasks_.Pause(std::chrono::seconds(1))) return;
    }
    // The last answer is used even when empty: the API's refusal then reports it.
    const std::string token = ask();

    auto blob = doUnlockRequest(record, token);
    if (!blob) {
        LOG_WARN("Failed to send request:{}", blob.error().Text());
        emitErrorSignal(kErrTypeUnlock, String(ErrCode::FailedToSendNetworkRequest));
        return;
    }
    auto enabled = daemon::helper_client::EnableDeveloperMode(std::vector<uint8_t>(blob->begin(), blob->end()));
    if (!enabled) {
        const std::string text = bus::TextOrBusName(enabled.error());
        LOG_WARN("Failed to enable developer mode:{}", text);
        emitErrorSignal(kErrTypeUnlock, text);
    }
    // On success the helper announces DeveloperMode, and the watch sets DeviceUnlocked.
}

}  // namespace tavrin::account
