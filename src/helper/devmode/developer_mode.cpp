/*
 * Computes developer mode from two files on disk and a device node. A stored authorisation that
 * verifies against the trusted certificates turns the mode on, the enabled file is consulted when
 * it does not, and the device is looked at only when both say no. Both save functions go through
 * one writer that lifts and restores the immutable attribute under the file lock. Reading the
 * signature takes the same lock shared, so a blob is read before it is verified and no lock is
 * held during the cryptographic work.
 */
#include "helper/devmode/developer_mode.h"

#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/file_io.h"
#include "common/log.h"
#include "common/openssl_ptr.h"
#include "common/sysroot.h"
#include "helper/auth.h"
#include "helper/devmode/sign_info.h"

namespace tavrin::helper::devmode {
namespace {

// Guards the two developer-mode files: writers exclusively, the signature reader shared.
// The enabled file is read without it; its content is one byte.
std::shared_mutex g_files;

// Writes one developer-mode file with the immutable attribute lifted around the write.
void SaveConf(std::string_view file, std::string_view content, std::string_view what) {
    // The directory is made first, since the temporary or final file needs a place to go. A
    // failure here returns before the lock is taken or the attribute touched.
    std::string path = SysPath(file);
    std::string dir = std::filesystem::path(path).parent_path();
    if (auto r = MakeDirs(dir, 0755); !r) {
        LOG_ERROR("save {} mkdir failed {}", what, r.error().Text());
        return;
    }
    // Held until the function returns, so no signature reader or second writer sees the file
    // between lifting the attribute and restoring it.
    std::unique_lock lk(g_files);
    // An immutable file can be neither rewritten nor replaced by a rename, so the attribute has to
    // go before the write.
    helper::ModifyFileAttr(path, "-i");
    if (auto r = WriteFileAtomic(path, std::string(content), 0644); !r)
        LOG_ERROR("save {} config file failed {}", what, r.error().Text());
    // Runs after a failed write too, so that a file left in place gets its protection back.
    helper::ModifyFileAttr(path, "+i");
}

// The first PEM block of `text` as DER, whatever its type.
std::optional<std::vector<uint8_t>> FirstPEMBlock(const std::string& text) {
    // The BIO reads straight from the buffer of `text` without copying it, so the string must
    // outlive it.
    BIOPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return std::nullopt;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // PEM_read_bio skips any text ahead of the BEGIN line. It allocates the three buffers only on
    // success, so the failure path has nothing to free.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    // Copied out before the OpenSSL buffer is freed below.
    std::vector<uint8_t> der(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return der;
}

}  // namespace

Result<std::vector<std::vector<uint8_t>>> LoadTrustedCertificates() {
    std::string dir = SysPath(kTrustedCertDir);
    std::error_code ec;
    std::vector<std::filesystem::directory_entry> entries;
    // The error_code overload of increment keeps a listing error from throwing; it ends the loop
    // and is reported just after it.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(*it);
    if (ec) return Fail(fmt::format("open {}: {}", dir, ec.message()));
    // Directory order is unspecified; sorting makes the order in which certificates are tried, and
    // so the error reported last, repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

    std::vector<std::vector<uint8_t>> certs;
    for (const auto& e : entries) {
        std::error_code type_ec;
        // The entry itself, not what a link points to: a link to a directory is read and fails.
        if (e.symlink_status(type_ec).type() == std::filesystem::file_type::directory) continue;
        // The suffix is compared without a dot, so both "a.crt" and "acrt" match while "a.pem" is
        // passed over.
        if (!e.path().filename().string().ends_with("crt")) continue;
        auto text = ReadWholeFile(e.path().string());
        if (!text) {
            std::printf("Failed to load certificate file: %s %s\n", e.path().c_str(), text.error().Text().c_str());
            std::fflush(stdout);
            continue;
        }
        auto der = FirstPEMBlock(*text);
        if (!der) {
            std::printf("Failed to decode certificate file by pem\n");
            std::fflush(stdout);
            continue;
        }
        certs.push_back(std::move(*der));
    }
    // The list may be empty without being an error here; VerifySignInfo then refuses it as an
    // invalid argument.
    return certs;
}

Result<> VerifySignature(std::string_view blob, std::string_view machine_id) {
    if (blob.empty()) {
        LOG_WARN("verify signature failed because signature is empty");
        return Fail("signature empty");
    }
    auto certs = LoadTrustedCertificates();
    if (!certs) {
        LOG_ERROR("Failed to load certificates: {}", certs.error().Text());
        return Fail(certs.error());
    }
    // The server signs the machine ID written twice.
    std::string data = std::string(machine_id) + std::string(machine_id);
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size());
    if (auto r = VerifySignInfo(*certs, bytes, data); !r) {
        LOG_ERROR("Failed to verify signature error is: {}", r.error().Text());
        return r;
    }
    return {};
}

std::string ReadSignatureConf() {
    std::shared_lock lk(g_files);
    return ReadWholeFile(SysPath(kSignatureFile)).value_or("");
}

void SaveSignatureConf(std::string_view blob) { SaveConf(kSignatureFile, blob, "signature"); }

// Takes no lock itself, because SaveSignatureConf acquires g_files exclusively and the mutex is
// not recursive.
void InitSignatureConf() {
    struct stat st {};
    if (::stat(SysPath(kSignatureFile).c_str(), &st) != 0) SaveSignatureConf("");
}

bool ReadEnabledConf() {
    auto content = ReadWholeFile(SysPath(kEnabledFile));
    LOG_DEBUG("[ReadEnabledConf] contents={},err={}", content.value_or(""),
              content ? "<nil>" : content.error().Text());
    // The comparison is exact: "1" passes, while "1" followed by a newline does not.
    if (content && *content == "1") {
        LOG_DEBUG("pass....");
        return true;
    }
    LOG_DEBUG("no pass....");
    return false;
}

void SaveEnabledConf() { SaveConf(kEnabledFile, "1", "enabled"); }

SignatureConfCheck VerifySignatureConf(std::string_view machine_id) {
    std::string blob = ReadSignatureConf();
    // The blob is handed back only when it verifies; otherwise the caller gets an empty string
    // along with false.
    if (blob.empty() || !VerifySignature(blob, machine_id)) return {false, {}};
    return {true, std::move(blob)};
}

DeveloperModeInfo NewDeveloperModeInfo(std::string_view machine_id) {
    DeveloperModeInfo info;
    bool ok = VerifySignatureConf(machine_id).ok;
    LOG_DEBUG("[VerifySignatureConf] isOk={}", ok);
    // A verified signature settles the matter, and the enabled file is not read.
    if (ok) {
        info.enabled_ = true;
        return info;
    }
    LOG_DEBUG("[CheckEnabledConf] CheckEnabledConf={}", true);
    info.enabled_ = ReadEnabledConf();
    LOG_DEBUG("[ReadEnabledConf] enabled={}", info.enabled_);
    return info;
}

bool DeveloperModeInfo::IsEnabled() const {
    if (enabled_) return true;
    // Without the executable-verification device nothing is enforced, which is what
    // developer mode means; so a system without it counts as being in developer mode.
    struct stat st {};
    int rc = ::stat(SysPath(kElfVerifier).c_str(), &st);
    // errno is saved at once, since the logging call below may overwrite it.
    int err = rc == 0 ? 0 : errno;
    LOG_DEBUG("[IsEnabled] err={},os.IsExist(err) ={}", rc == 0 ? "<nil>" : std::strerror(err), err == EEXIST);
    return rc != 0;
}

}  // namespace tavrin::helper::devmode
