/*
 * Answers whether developer mode is on, reading files each time instead of caching. IsEnabled asks
 * the signature check first, then the enabled file, then looks for the verifier device, and stops
 * at the first yes. Saving a signature takes the lock exclusively, while reading it takes the lock
 * shared, so a reader doesn't see a half-written file.
 */
#include "helper/developer_mode.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <shared_mutex>

#include "common/log.h"
#include "common/sysroot.h"
#include "helper/auth.h"
#include "helper/hardware/sys_files.h"

namespace tavrin::helper::developermode {
namespace {

// Guards the two developer-mode files between writers and signature readers.
std::shared_mutex& FilesLock() {
    static std::shared_mutex mu;
    return mu;
}

Result<void> WriteFileMode(const std::string& path, const std::string& content, mode_t mode) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return Fail("open " + path + ": " + std::strerror(errno));
    out << content;
    // Closing flushes the buffer, so a write error such as a full disk may show in the stream
    // state only after this.
    out.close();
    if (!out) return Fail("write " + path + ": " + std::strerror(errno));
    ::chmod(path.c_str(), mode);
    return {};
}

}  // namespace

// A read error counts the same as any other content: not enabled.
bool ReadEnabledConf() {
    auto content = hardware::ReadWholeFile(SysPath(kEnabledFile));
    LOG_DEBUG("[ReadEnabledConf] contents={},err={}", content.value_or(""), content ? "none" : content.error().Text());
    if (content && *content == "1") {
        LOG_DEBUG("pass....");
        return true;
    }
    LOG_DEBUG("no pass....");
    return false;
}

bool VerifySignatureConf(const std::string& machine_id) {
    std::string blob;
    {
        std::shared_lock lk(FilesLock());
        blob = hardware::ReadWholeFile(SysPath(kSignatureFile)).value_or("");
    }
    // Verifying the stored authorisation needs the blob decoder and the certificate checks,
    // which are not built yet: until then a stored blob never counts.
    (void)machine_id;
    return false;
}

void SaveSignatureConf(const std::string& blob) {
    const std::string path = SysPath(kSignatureFile);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (ec) {
        LOG_ERROR("save signature mkdir failed {}", ec.message());
        return;
    }
    // The lock covers all three steps, so another writer can't set the attribute again between the
    // clearing and the write. An immutable file can't be opened for writing, even by root. The
    // attribute is set again even when the write failed.
    std::unique_lock lk(FilesLock());
    ModifyFileAttr(path, "-i");
    if (auto r = WriteFileMode(path, blob, 0644); !r) LOG_ERROR("save signature config file failed {}", r.error().Text());
    ModifyFileAttr(path, "+i");
}

void InitSignatureConf() {
    // An existing signature file is left alone, even when it is empty.
    struct stat st {};
    if (::stat(SysPath(kSignatureFile).c_str(), &st) != 0) SaveSignatureConf("");
}

bool IsEnabled(const std::string& machine_id) {
    bool enabled = VerifySignatureConf(machine_id);
    LOG_DEBUG("[VerifySignatureConf] isOk={}", enabled);
    if (!enabled) {
        LOG_DEBUG("[CheckEnabledConf] CheckEnabledConf={}", true);
        enabled = ReadEnabledConf();
        LOG_DEBUG("[ReadEnabledConf] enabled={}", enabled);
    }
    if (enabled) return true;
    struct stat st {};
    const int rc = ::stat(SysPath(kElfVerifier).c_str(), &st);
    const int err = rc == 0 ? 0 : errno;
    LOG_DEBUG("[IsEnabled] err={},os.IsExist(err) ={}", err ? std::strerror(err) : "none", err == EEXIST);
    // Reached only when both files said no; a failed stat then counts as a missing device.
    return rc != 0;
}

}  // namespace tavrin::helper::developermode
