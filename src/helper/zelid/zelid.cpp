#include "helper/zelid/zelid.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/bind_core.h"
#include "common/file_io.h"
#include "common/web/http_call.h"
#include "common/log.h"
#include "common/rsa_encrypt.h"
#include "common/settings.h"
#include "common/sysroot.h"
#include "helper/hardware/machine_id.h"
#include "helper/zelid/active_code.h"
#include "helper/zelid/answer_fields.h"
#include "helper/zelid/zelid_payload.h"

namespace tavrin::helper::zelid {
namespace {

// Concurrent first calls share one derivation: the server is asked for one identity,
// and when asking fails, every caller waiting for it gets that failure instead of asking
// again in turn.
std::mutex g_zelid_mu;
std::shared_ptr<std::shared_future<Result<std::string>>> g_deriving;  // guarded by g_zelid_mu

std::string KernelHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

Result<std::string> genZELId() {
    auto machine_id = hardware::GenMachineID();
    if (!machine_id) return Fail(machine_id.error());
    auto code = GetActiveCode();
    if (!code) return Fail(code.error());
    const std::string host = KernelHostName();
    auto key = DoGetRSAKey();
    if (!key) return Fail(key.error());

    std::string payload = ZELIdPayload(NewUUIDv4(), SecondsSinceEpoch(RequestTime()), *machine_id);
    auto sealed = Encrypt(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), *key);
    if (!sealed) return Fail(sealed.error());

    nlohmann::json body = {{"MachineID", Base64Encode(*sealed)}, {"SerialNumber", *code}, {"Name", host}};
    web::CallResult r = web::HTTPCall("POST", EnvValue(kOAuthURIVar) + "/api/localbind/zelid", nullptr, nullptr, &body);
    if (r.err) {
        LOG_ERROR("get zelid error:[{}]", r.err->Text());
        return Fail(*r.err);
    }
    auto zelid = AnswerString(r.data, "ZELID");
    if (zelid && zelid->empty()) zelid = Fail("the answer holds no ZELID");
    if (!zelid) {
        // An empty identity would be stored and served for good; nothing is written.
        LOG_ERROR("zelid host response error:[{}]", zelid.error().Text());
        return Fail(zelid.error());
    }

    const std::string path = SysPath(kZELIdFile);
    if (auto r = MakeDirs(std::filesystem::path(path).parent_path(), 0755); !r) return Fail(r.error());
    if (auto r = WriteFileAtomic(path, *zelid, 0600); !r) return Fail(r.error());
    return zelid;
}

}  // namespace

std::chrono::system_clock::time_point RequestTime() {
    if (UnderTestRoot())
        if (const char* t = std::getenv("TAVRIN_TEST_NOW"); t && *t)
            return std::chrono::system_clock::time_point(std::chrono::seconds(std::atoll(t)));
    return std::chrono::system_clock::now();
}

Result<std::string> LoadZELId() {
    std::promise<Result<std::string>> mine;
    std::shared_ptr<std::shared_future<Result<std::string>>> shared;
    {
        std::lock_guard lk(g_zelid_mu);
        // An empty file holds no identity (only a failed issue could have left one).
        if (auto stored = ReadWholeFile(SysPath(kZELIdFile)); stored && !stored->empty()) return stored;
        if (g_deriving) {
            shared = g_deriving;
        } else {
            g_deriving = std::make_shared<std::shared_future<Result<std::string>>>(mine.get_future().share());
        }
    }
    if (shared) return shared->get();

    Result<std::string> r = Fail("zelid derivation failed");
    try {
        r = genZELId();
    } catch (const std::exception& e) {
        r = Fail(e.what());  // the waiters must hear of it too
    }
    {
        // Later callers read the file, or start afresh after a failure.
        std::lock_guard lk(g_zelid_mu);
        g_deriving.reset();
    }
    mine.set_value(r);
    return r;
}

}  // namespace tavrin::helper::zelid
