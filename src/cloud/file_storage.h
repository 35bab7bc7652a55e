// The app file store: whitelisted applications keep small files in the user's cloud. The
// bytes go straight between this machine and the object store through a one-time signed
// address from the cloud service, which keeps a metadata record per stored file. A stored
// file is known by (application executable path, key), the key being the local path the
// application uploaded from.
//
// The bus methods (Upload, Download, Metadata, Delete, Empty) are members of the service
// object and live in file_storage.cpp; this header holds the steps they are made of.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "daemon/session_data.h"

namespace tavrin::cloud {

// The only storage type the transfer speaks.
inline constexpr int kUssOSS = 4;
// The control centre may empty the store like a whitelisted application.
inline constexpr const char* kControlCenterPath = "/usr/bin/wnx-control-center";

// The "/app/acl" answer.
struct ACLResponse {
    int Uss = 0;          // "uss"
    std::string SignURL;  // "acl": {"sign_url"}; a credential, never logged
};
Result<ACLResponse> DecodeACLResponse(std::string_view text);

// The "/app/meta" record.
struct MetaData {
    std::string UUID;     // "id"
    std::string AppID;    // "appid"
    std::string Key;      // "key", left out when empty
    std::string SvcAddr;  // "svc_addr", left out when empty
    std::string Bucket;   // "bucket", left out when empty
    std::string Md5;      // "md5"
    int64_t Size = 0;     // "size"
    int UssType = 0;      // "uss"
    bool Encrypted = false;  // "encrypted", left out when false
};
// Fails when a field has the wrong type; absent or null fields stay zero.
Result<MetaData> DecodeMetaData(std::string_view text);
std::string EncodeMetaData(const MetaData& m);

struct AppSpaceUsageItem {
    std::string BinPath;
    int64_t Size = 0;
};
struct UserSpaceUsage {
    std::string UserID;
    int64_t TotalSize = 0;
    std::vector<AppSpaceUsageItem> UseList;
};
Result<UserSpaceUsage> DecodeUserSpaceUsage(std::string_view text);
// Whether `size` more bytes fit: quota minus every app's usage minus the size is 0 or more.
// Computed without overflow, whatever the server sent.
bool SpaceFits(const UserSpaceUsage& u, int64_t size);

// {"version":"1.0","data":<data>}, `data_json` being JSON text.
std::string RespDataModel(std::string_view data_json);

// The file check: size, and with `with_digest` the MD5 read in 4 KiB pieces. 7505 when the
// file cannot be read (or changed size while it was read), 7512 for a directory.
struct FileSum {
    int64_t size = 0;
    std::string md5;  // 32 lower-case hex digits; empty without digest
};
Result<FileSum> Md5sumAndSize(const std::string& path, bool with_digest);

// The target-path check: a missing path gets its parent directories (and counts as
// writable); an existing one must be writable by its mode bits for this user. 7505 or 7512.
Result<> CheckWriteFile(const std::string& path);

// The download cache must be this user's own directory (created 0700, checked with lstat
// every time): one that is not is refused with a log line, and 7505.
Result<> CheckCacheDir(const std::string& dir);

// "<cache>/<openid>/<exe base>_<md5(exe)>/<md5(key)>_<key base>.<nanos>". The OpenID comes
// from the server and becomes a path element, so one that is not a plain name is refused.
Result<std::string> TempDownloadPath(const std::string& cache_dir, const std::string& openid, const std::string& exe,
                                     const std::string& key, int64_t unix_nanos);

// Moves `from` to `to` like the system's move command: into `to` under its own name when
// `to` is an existing directory, else replacing `to`; across file systems by copying (to a
// temporary sibling renamed into place) and removing. Returns where the file went.
Result<std::string> MoveFile(const std::string& from, const std::string& to);

// Placement after a download: the target when the file could be moved there, else the
// temporary path. Never fails.
std::string CheckMetadata(const std::string& exe, const std::string& key, const std::string& tmp_path,
                          const std::string& target);

// ---- the cloud service's requests (each takes the session token first) ----
Result<ACLResponse> GetACL(daemon::SessionData& sess, const std::string& exe, const std::string& key,
                           const std::string& method, const std::string& md5hex);
Result<UserSpaceUsage> GetSpaceUsage(daemon::SessionData& sess);
// The server's answer object, as JSON text.
Result<std::string> NoteMetaData(daemon::SessionData& sess, const std::string& exe, const std::string& key);
Result<MetaData> GetMetadata(daemon::SessionData& sess, const std::string& exe, const std::string& key);
// The key as the server answered it.
Result<std::string> DoDelete(daemon::SessionData& sess, const std::string& exe, const std::string& key);

// ---- the steps of the methods ----
Result<> CheckSpace(daemon::SessionData& sess, const std::string& path);
Result<> DoUpload(daemon::SessionData& sess, const std::string& exe, const std::string& path);
// The temporary path the object was downloaded to.
Result<std::string> DoDownload(daemon::SessionData& sess, const std::string& exe, const std::string& key);

}  // namespace tavrin::cloud
