#include "cloud/messages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <optional>
#include <map>
#include <filesystem>
#include <string_view>
#include <mutex>
#include <shared_mutex>

#include "common/bus/error.h"
#include "cloud/file_storage.h"
#include "common/file_io.h"
#include "common/glib_ptr.h"
#include "common/log.h"
#include "common/sysroot.h"
#include "common/bus/names.h"

namespace tavrin::cloud {
namespace {

// Errors read as the earlier reader worded them: "json: cannot unmarshal string into
// ClientMsg.msgid"; a value of the wrong type fails the whole text.
Error TypeError(const json::Doc& v, std::string_view where) { return json::PathText(v, {.record = where}); }

template <class Content>
Result<Content> DecodeContent(const json::Doc& j) {
    Content c;
    if (auto r = json::DecodeDoc(j, c, json::kPathFormat); !r) return Fail(r.error());
    return c;
}

// What an application is sent: the file names are left out when empty.
struct AppMsg {
    int8_t msgType = 0;
    std::string fileName;
    std::string fileSign;

    static constexpr auto Fields() {
        using json::F;
        return std::tuple{F("msgType", &AppMsg::msgType), F("fileName", &AppMsg::fileName, json::kOmitEmpty),
                          F("fileSign", &AppMsg::fileSign, json::kOmitEmpty)};
    }
};

// The file's one lock: reading shares it, saving takes it exclusively.
std::shared_mutex& SeqLock() {
    static std::shared_mutex mu;
    return mu;
}

// The file, created empty (with its directory) when missing.
Result<std::string> EnsureSeqFile() {
    const std::string path = SeqIDFilePath();
    if (IsFileExist(path)) return path;
    const std::string dir = path.substr(0, path.rfind('/'));
    auto made = MakeDirs(dir, 0777);
    if (made) made = WriteFileAtomic(path, "", 0666);
    if (!made) {
        LOG_ERROR("创建seqid file失败 {}", made.error().Text());
        return Fail(made.error());
    }
    return path;
}

Result<std::map<std::string, int64_t>> DecodeSeqIDs(const std::string& text) {
    std::map<std::string, int64_t> ids;
    if (text.empty()) return ids;
    auto doc = json::ParseDoc(text);
    if (!doc) return Fail("invalid JSON in seqid file");
    if (auto r = json::DecodeDoc(*doc, ids, json::kPathFormat, {.record = "map[string]int64"}); !r) return Fail(r.error());
    return ids;
}

// Which version of the file a decoded copy was read from: the file is replaced by a
// rename on every save (a new inode), and anything else that writes it changes its time
// or size.
struct FileStamp {
    ino_t ino = 0;
    dev_t dev = 0;
    off_t size = -1;
    int64_t mtime_ns = -1, ctime_ns = -1;
    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> StampOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp {.ino = st.st_ino,
                      .dev = st.st_dev,
                      .size = st.st_size,
                      .mtime_ns = int64_t {st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                      .ctime_ns = int64_t {st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// The decoded file, kept between reads: a pull reads the number before every message and
// saves it after, and reading and decoding the whole file each time cost more than the
// message's delivery. Guarded by SeqLock (exclusively for changes, and for filling it).
struct SeqCache {
    std::string path;
    FileStamp stamp;
    std::map<std::string, int64_t> ids;
    bool valid = false;
};
SeqCache& SeqIDsKept() {
    static SeqCache c;
    return c;
}
std::mutex& SeqIDsKeptLock() {
    static std::mutex mu;
    return mu;
}

// The file's numbers, from the kept copy while the file is the one it was read from.
// `on_bad` logs a content that does not decode. The caller holds SeqLock (shared or
// exclusive).
Result<std::map<std::string, int64_t>> LoadSeqIDs(const std::string& path,
                                                  const std::function<void(const Error&, const std::string&)>& on_bad) {
    std::lock_guard fill(SeqIDsKeptLock());
    SeqCache& c = SeqIDsKept();
    auto stamp = StampOf(path);
    if (c.valid && stamp && c.path == path && c.stamp == *stamp) return c.ids;
    c.valid = false;
    auto text = ReadWholeFile(path);
    if (!text) return Fail(text.error());
    auto ids = DecodeSeqIDs(*text);
    if (!ids) {
        on_bad(ids.error(), *text);
        return Fail(ids.error());
    }
    // Kept only when the file did not change while it was read.
    if (stamp && StampOf(path) == stamp) c = SeqCache {.path = path, .stamp = *stamp, .ids = *ids, .valid = true};
    return ids;
}

}  // namespace

Result<std::vector<ClientMsg>> DecodeClientMsgs(std::string_view text) {
    auto doc = json::ParseDoc(text);
    if (!doc) return Fail(text.empty() ? "unexpected end of JSON input" : "invalid JSON in message list");
    if (doc->is_null()) return std::vector<ClientMsg> {};
    if (!doc->is_array()) return Fail(TypeError(*doc, "[]ClientMsg"));
    std::vector<ClientMsg> out;
    for (const auto& e : *doc) {
        // A null item is refused like any other that is not an object.
        if (!e.is_object()) return Fail(TypeError(e, "ClientMsg"));
        ClientMsg m;
        if (auto r = json::DecodeDoc(e, m, json::kPathFormat); !r) return Fail(r.error());
        out.push_back(std::move(m));
    }
    return out;
}

Result<MsgUserContent> DecodeUserContent(const json::Doc& j) { return DecodeContent<MsgUserContent>(j); }

Result<MsgCloudContent> DecodeCloudContent(const json::Doc& j) { return DecodeContent<MsgCloudContent>(j); }

std::string EncodeAppMsg(const MsgCloudContent& c) {
    return json::Encode(AppMsg {.msgType = c.OptType, .fileName = c.FileName, .fileSign = c.FileSign}).value();
}

std::string SeqIDFilePath() {
    if (::getuid() == 0) return SysPath("/var/log/tavrin-tavrinid-daemon/id");
    static const std::string home = [] {
        const char* h = std::getenv("HOME");
        return std::string(h ? h : "");
    }();
    return home + "/.cache/tavrin/tavrin-tavrinid-daemon/seqid/id";
}

Result<int64_t> SeqID(const std::string& openid) {
    std::shared_lock lk(SeqLock());
    auto path = EnsureSeqFile();
    if (!path) return Fail(path.error());
    auto ids = LoadSeqIDs(*path, [](const Error& e, const std::string&) {
        LOG_ERROR("seqids unmarshal error:{}", e.Text());
    });
    if (!ids) return Fail(ids.error());
    auto it = ids->find(openid);
    return it == ids->end() ? 0 : it->second;
}

Result<> SeqIDSave(const std::string& uid, int64_t n) {
    std::unique_lock lk(SeqLock());
    auto path = EnsureSeqFile();
    if (!path) return Fail(path.error());
    auto ids = LoadSeqIDs(*path, [](const Error& e, const std::string& text) {
        LOG_ERROR("seqids unmarshal error:[{}], value:[{}]", e.Text(), text);
    });
    if (!ids) return Fail(ids.error());
    (*ids)[uid] = n;
    const std::string out = json::Encode(*ids).value();
    LOG_DEBUG("save seqid:{}", out);
    // Every save is its own rename, as before: a crash loses at most the number of the
    // message being delivered, never more.
    std::lock_guard fill(SeqIDsKeptLock());
    SeqIDsKept().valid = false;
    if (auto r = WriteFileAtomic(*path, out, 0666, FileSync::kLater); !r) return r;
    if (auto stamp = StampOf(*path)) SeqIDsKept() = SeqCache {.path = *path, .stamp = *stamp, .ids = std::move(*ids), .valid = true};
    return {};
}

Result<> SeqIDFlush() {
    std::shared_lock lk(SeqLock());
    return SyncFile(SeqIDFilePath());
}

Result<> DistributeMsg(GDBusConnection* conn, const std::string& name, const std::string& path,
                       const std::string& method, const std::string& bytes) {
    LOG_DEBUG("Distribute message to name:[{}], path:[{}], method:[{}]", name, path, method);
    const auto dot = method.rfind('.');
    if (dot == std::string::npos || !g_dbus_is_name(name.c_str()) || !g_variant_is_object_path(path.c_str())) {
        Error e("invalid callback address");
        LOG_ERROR("Failed launch the method:[{}], error:[{}]", method, e.Text());
        return Fail(e);
    }
    const std::string iface = method.substr(0, dot), member = method.substr(dot + 1);
    if (!g_dbus_is_interface_name(iface.c_str()) || !g_dbus_is_member_name(member.c_str())) {
        Error e("invalid callback method");
        LOG_ERROR("Failed launch the method:[{}], error:[{}]", method, e.Text());
        return Fail(e);
    }
    GVariant* arg = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
    GErrorOut err;
    GVariantPtr reply(g_dbus_connection_call_sync(conn, name.c_str(), path.c_str(), iface.c_str(), member.c_str(),
                                                  g_variant_new_tuple(&arg, 1), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                                  nullptr, err.out()));
    if (!reply) {
        Error e = bus::FromGError(err.get());
        LOG_ERROR("Failed launch the method:[{}], error:[{}]", method, e.Text());
        return Fail(e);
    }
    return {};
}

std::string NotifyBody(const std::string& language) {
    if (language == "zh_CN") return "您的ZEL ID密码已被修改，需要重新登录以确保帐号安全。";
    if (language == "zh_HK") return "您的ZEL ID密碼已被修改，需要重新登錄以確保帳號安全。";
    if (language == "zh_TW") return "您的ZEL ID密碼已被修改，需要重新登入以確保帳號安全。";
    return "Your ZEL ID password has been modified. Log in again to ensure account security.";
}

Result<> DoNotifyUserMsg(GDBusConnection* conn, const std::string& language) {
    const std::string body = NotifyBody(language);
    GErrorOut err;
    GVariantPtr reply(g_dbus_connection_call_sync(
        conn, bus::names::kNotifyName, bus::names::kNotifyPath, bus::names::kNotifyIface, "Notify",
        g_variant_new("(susssasa{sv}i)", "ZEL ID", 0u, "zel-id", "", body.c_str(), nullptr, nullptr, -1), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, err.out()));
    if (!reply) {
        Error e = bus::FromGError(err.get());
        LOG_ERROR("Failed call dbus error:[{}]", e.Text());
        return Fail(e);
    }
    return {};
}

namespace {

// A transfer that a crash interrupted leaves its partial file under one of these names. One
// in progress writes to it at least every minute (slower transfers are aborted), so a
// file untouched for an hour is a leftover.
bool IsStaleLeftover(const std::string& path, int64_t now_ns) {
    constexpr int64_t kLeftoverAgeNs = int64_t {3600} * 1'000'000'000;
    const auto slash = path.rfind('/');
    const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    if (!name.starts_with(".download-") && !name.starts_with(".move-")) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    const int64_t mtime_ns = int64_t {st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    return mtime_ns <= now_ns - kLeftoverAgeNs;
}

}  // namespace

void DoClear(const std::string& cache_dir, int64_t cycle_hours, int64_t now_ns) {
    // Never walk (and delete in) a directory that is not the user's own.
    if (!CheckCacheDir(cache_dir)) return;
    std::vector<std::string> files;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(cache_dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) files.push_back(it->path().string());
    if (ec) {
        LOG_ERROR("find clear file error:[{}] ", ec.message());
        return;
    }
    LOG_DEBUG("clear get cache files:[{}]", fmt::join(files, " "));
    const int64_t limit = now_ns - cycle_hours * 3600 * int64_t {1'000'000'000};
    for (const auto& f : files) {
        if (IsStaleLeftover(f, now_ns)) {
            std::error_code rm;
            if (!std::filesystem::remove(f, rm)) LOG_ERROR("file:[{}] clear error:[{}]", f, rm.message());
            continue;
        }
        const auto dot = f.rfind('.');
        if (dot == std::string::npos) continue;
        const std::string suffix = f.substr(dot + 1);
        if (suffix.empty()) continue;
        char* end = nullptr;
        errno = 0;
        const long long n = std::strtoll(suffix.c_str(), &end, 10);
        if (errno != 0 || *end != '\0' || !(std::isdigit(static_cast<unsigned char>(suffix[0])) || suffix[0] == '-' || suffix[0] == '+'))
            continue;
        if (n > limit) continue;
        std::error_code rm;
        if (!std::filesystem::remove(f, rm)) LOG_ERROR("file:[{}] clear error:[{}]", f, rm.message());
    }
    LOG_DEBUG("do clear end ...");
}

}  // namespace tavrin::cloud
