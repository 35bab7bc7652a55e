/*
 * Carries applications' files between the local disk and cloud storage, with the daemon's bus
 * methods at the end driving the functions above them. An upload measures and digests the file,
 * asks the service for a signed URL, puts the object there and then has the service note its
 * metadata. A download gets a signed URL the same way, fetches into a private cache directory and
 * then tries to place the file where the application asked. Requests to the service carry the
 * session token, and a field of the wrong type fails the whole answer. The first failing step ends
 * an operation, except that a download which cannot be placed stays in the cache.
 */
#include "cloud/file_storage.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "cloud/oss_transfer.h"
#include "cloud/ovcloud_daemon.h"
#include "common/caller.h"
#include "common/file_io.h"
#include "common/json/json_text.h"
#include "common/json/json_writer.h"
#include "common/log.h"
#include "common/digest.h"
#include "common/settings.h"
#include "common/sysroot.h"
#include "common/timestamp.h"
#include "common/web/http_call.h"
#include "common/web/numbered_error.h"

namespace tavrin::cloud {
namespace {

using Json = nlohmann::json;

// A file's digest is read in pieces this large: a 10 MiB upload then takes 40 reads
// rather than 2,560.
constexpr std::size_t kReadPiece = 256 * 1024;

// "/usr/bin/app" gives "app", a name without a slash comes back whole, and a path ending in "/"
// gives an empty string.
std::string LastElement(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<std::string> Token(daemon::SessionData& sess) {
    auto t = sess.Token();
    if (!t) return Fail(t.error());
    return *t;
}

// One request to the cloud service's API with the session token; the envelope's data.
Result<std::string> Call(daemon::SessionData& sess, std::string_view method, const std::string& url,
                         const Json* query, const Json* body) {
    // The token is asked for at each request rather than kept, and without one nothing is sent.
    auto token = Token(sess);
    if (!token) return Fail(token.error());
    const web::Headers headers {{"token", *token}};
    auto res = web::CloudHTTPCall(method, url, &headers, query, body);
    if (res.err) return Fail(*res.err);
    return std::move(res.data);
}

// Type checks in the manner of a strict decoder: an absent or null field keeps its zero.
template <typename T>
Result<> Field(const Json& obj, const char* key, T& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    // The type of `out` picks the check at compile time, with integers as the remaining case.
    // `out` is assigned after its checks, so a failure leaves it as it was.
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return Fail(fmt::format("field {} is not a string", key));
        out = it->template get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return Fail(fmt::format("field {} is not a bool", key));
        out = it->template get<bool>();
    } else {
        // A number written with a fraction, such as 1.0, is parsed as floating point and is
        // refused here even though its value is whole.
        if (!it->is_number_integer()) return Fail(fmt::format("field {} is not an integer", key));
        // Unsigned values are compared before the conversion to int64_t, which would wrap:
        // 9223372036854775808 would turn negative and could pass as a valid number.
        if (it->is_number_unsigned() && it->template get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<T>::max()))
            return Fail(fmt::format("field {} is out of range", key));
        const auto v = it->template get<int64_t>();
        // This catches what is left, values too small for a narrower T: with 32 bits, 3000000000
        // already stopped above and -3000000000 stops here.
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
            return Fail(fmt::format("field {} is out of range", key));
        out = static_cast<T>(v);
    }
    return {};
}

// The process's file-creation mask, read without changing it.
mode_t CreationMask() {
    // Read once and kept, so a later change of the mask by this process is not seen. Calling
    // umask() instead would have to set a new mask to learn the old one, and other threads could
    // create files in between.
    static const mode_t mask = [] {
        auto status = ReadWholeFile("/proc/self/status");
        if (status) {
            // The newline ties the match to the start of a line, and 7 is the length of
            // "\nUmask:". strtoul skips the tab and reads octal, so "0022" becomes 022.
            const auto at = status->find("\nUmask:");
            if (at != std::string::npos) return static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8));
        }
        // The common default, used when the status file cannot be read or has no such line.
        return static_cast<mode_t>(022);
    }();
    return mask;
}

Result<Json> ParseObject(std::string_view text) {
    // With exceptions turned off, a syntax error comes back as a discarded value. The object test
    // after it is what lets callers use find() on keys; a bare null is refused too.
    auto j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) return Fail("answer is not JSON");
    if (!j.is_object()) return Fail("answer is not an object");
    return j;
}

// Copies `from` into `dir` under a temporary name; the caller renames it into place.
Result<std::string> CopyBeside(const std::string& from, const std::string& dir) {
    FdCloser in {::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return Fail(fmt::format("open {}: {}", from, std::strerror(errno)));
    std::string tmp;
    FdCloser out;
    std::random_device rd;
    // A new random name is tried when the last one was taken, up to 16 times; another error, such
    // as a missing directory, would not go away and ends the loop at once.
    for (int i = 0; i < 16 && out.fd < 0; ++i) {
        tmp = fmt::format("{}/.move-{:08x}{:08x}", dir, rd(), rd());
        // O_EXCL refuses a name that already exists, even as a symbolic link, so nobody's file is
        // overwritten. Mode 0666 less the process's mask gives the copy the permissions of an
        // ordinary new file.
        out.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (out.fd < 0 && errno != EEXIST) break;
    }
    if (out.fd < 0) return Fail(fmt::format("create in {}: {}", dir, std::strerror(errno)));
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(in.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::unlink(tmp.c_str());
            return Fail(fmt::format("read {}: {}", from, std::strerror(errno)));
        }
        if (n == 0) break;
        // write() may take fewer bytes than offered: if it takes 40960 of 65536, the next round
        // writes the other 24576 from offset 40960.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out.fd, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                // unlink may change errno, so the cause is saved first.
                const int e = errno;
                ::unlink(tmp.c_str());
                return Fail(fmt::format("write {}: {}", tmp, std::strerror(e)));
            }
            done += w;
        }
    }
    // The content has to be on disk before the caller's rename gives it the final name; otherwise
    // a crash could leave that name on an incomplete file.
    if (::fsync(out.fd) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return Fail(fmt::format("sync {}: {}", tmp, std::strerror(e)));
    }
    // From here the caller owns the temporary file and must rename or remove it; the failure paths
    // above have removed it themselves.
    return tmp;
}

}  // namespace

// ---- records ---------------------------------------------------------------------------------

Result<ACLResponse> DecodeACLResponse(std::string_view text) {
    auto j = ParseObject(text);
    if (!j) return Fail(j.error());
    ACLResponse r;
    if (auto f = Field(*j, "uss", r.Uss); !f) return Fail(f.error());
    // A missing or null "acl" is no error and leaves SignURL at its initial value, so a successful
    // decode does not mean that there is a URL.
    if (auto it = j->find("acl"); it != j->end() && !it->is_null()) {
        if (!it->is_object()) return Fail("field acl is not an object");
        if (auto f = Field(*it, "sign_url", r.SignURL); !f) return Fail(f.error());
    }
    return r;
}

Result<MetaData> DecodeMetaData(std::string_view text) {
    auto j = ParseObject(text);
    if (!j) return Fail(j.error());
    MetaData m;
    // The braces evaluate all nine fields before the loop looks at them, so with several bad
    // fields the first in this order is the one reported.
    for (auto r : {Field(*j, "id", m.UUID), Field(*j, "appid", m.AppID), Field(*j, "key", m.Key),
                   Field(*j, "svc_addr", m.SvcAddr), Field(*j, "bucket", m.Bucket), Field(*j, "md5", m.Md5),
                   Field(*j, "size", m.Size), Field(*j, "uss", m.UssType), Field(*j, "encrypted", m.Encrypted)})
        if (!r) return Fail(r.error());
    return m;
}

// Key, service address, bucket and the encrypted flag are left out when empty or false, while the
// other fields are written even when empty or zero. The names match those DecodeMetaData reads.
std::string EncodeMetaData(const MetaData& m) {
    tavrin::json::JsonWriter w;
    w.BeginObject().Key("id").String(m.UUID).Key("appid").String(m.AppID);
    if (!m.Key.empty()) w.Key("key").String(m.Key);
    if (!m.SvcAddr.empty()) w.Key("svc_addr").String(m.SvcAddr);
    if (!m.Bucket.empty()) w.Key("bucket").String(m.Bucket);
    w.Key("md5").String(m.Md5).Key("size").Int(m.Size).Key("uss").Int(m.UssType);
    if (m.Encrypted) w.Key("encrypted").Bool(true);
    w.EndObject();
    return w.Take();
}

Result<UserSpaceUsage> DecodeUserSpaceUsage(std::string_view text) {
    auto j = ParseObject(text);
    if (!j) return Fail(j.error());
    UserSpaceUsage u;
    if (auto f = Field(*j, "userid", u.UserID); !f) return Fail(f.error());
    if (auto f = Field(*j, "total_size", u.TotalSize); !f) return Fail(f.error());
    // No list means nothing used so far, but a single malformed item fails the whole answer,
    // because skipping it would make the used space look smaller than it is.
    if (auto it = j->find("use_list"); it != j->end() && !it->is_null()) {
        if (!it->is_array()) return Fail("field use_list is not a list");
        for (const auto& e : *it) {
            if (!e.is_object()) return Fail("use_list item is not an object");
            AppSpaceUsageItem item;
            if (auto f = Field(e, "bin_path", item.BinPath); !f) return Fail(f.error());
            if (auto f = Field(e, "size", item.Size); !f) return Fail(f.error());
            u.UseList.push_back(std::move(item));
        }
    }
    return u;
}

// Whether `size` more bytes fit: with a total of 100 and items of 30 and 50, 20 leaves 0 and fits,
// while 21 leaves -1 and does not. The sizes come from the service, and 128 bits keep their sum
// from overflowing.
bool SpaceFits(const UserSpaceUsage& u, int64_t size) {
    __int128 left = u.TotalSize;
    for (const auto& item : u.UseList) left -= item.Size;
    left -= size;
    return left >= 0;
}

// `data_json` is inserted as it stands, so it must already be complete JSON text; a plain string
// would need its quotes. Callers pass the text of an object.
std::string RespDataModel(std::string_view data_json) {
    tavrin::json::JsonWriter w;
    w.BeginObject().Key("version").String("1.0").Key("data").Raw(data_json).EndObject();
    return w.Take();
}

// ---- local files -----------------------------------------------------------------------------

Result<FileSum> Md5sumAndSize(const std::string& path, bool with_digest) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        LOG_ERROR("md5sumAndsize stat error:[stat {}: {}]", path, std::strerror(errno));
        return Fail(web::ErrFileOpt);
    }
    if (S_ISDIR(st.st_mode)) return Fail(web::ErrPathNotFile);
    FileSum sum {.size = static_cast<int64_t>(st.st_size)};
    // The size comes from stat alone, so CheckSpace can turn down a large file without reading it;
    // the digest stays empty then.
    if (!with_digest) return sum;

    FdCloser f {::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) {
        LOG_ERROR("md5sumAndsize open error:[open {}: {}]", path, std::strerror(errno));
        return Fail(web::ErrFileOpt);
    }
    // The owning pointer frees the digest context on every return below, the error paths included.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return Fail(web::ErrFileOpt);
    // On the heap because 256 KiB is much for a thread's stack, and left uninitialised since only
    // the `n` bytes just read are used.
    const auto buf = std::make_unique_for_overwrite<char[]>(kReadPiece);
    int64_t total = 0;
    for (;;) {
        ssize_t n = ::read(f.fd, buf.get(), kReadPiece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            LOG_ERROR("md5sumAndsize read error:[read {}: {}]", path, std::strerror(errno));
            return Fail(web::ErrFileOpt);
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
        total += n;
    }
    // A digest of other bytes than the size promises would be recorded against the wrong
    // content: a file being written to is refused rather than half-described.
    if (total != sum.size) {
        LOG_ERROR("md5sumAndsize read error:[{} changed size while read: {} bytes, {} at stat]", path, total, sum.size);
        return Fail(web::ErrFileOpt);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    // Each byte gives two lowercase digits, with 0x0a as "0a"; without the padding the 16 bytes of
    // an MD5 would not always make 32 characters.
    for (unsigned int i = 0; i < len; ++i) sum.md5 += fmt::format("{:02x}", md[i]);
    return sum;
}

// Tells whether a download may be placed at `path`. For a path that does not exist yet this has a
// side effect: its parent directories are created, so that the move after it has somewhere to go.
Result<> CheckWriteFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Saved at once, since the calls that follow may change errno before it is logged.
        const int err = errno;
        if (err == ENOENT) {
            // A bare name has no parent to create; it counts as not writable, so the caller
            // keeps the file where it is.
            auto slash = path.rfind('/');
            if (slash == std::string::npos) {
                LOG_ERROR("path mkdir error:[{} has no directory part] ", path);
                return Fail(web::ErrFileOpt);
            }
            // The parent of "/name" is the root directory, which needs no creating.
            if (slash == 0) return {};
            if (auto r = MakeDirs(path.substr(0, slash), 0777); !r) {
                LOG_ERROR("path mkdir error:[{}] ", r.error().Text());
                return Fail(web::ErrFileOpt);
            }
            return {};
        }
        LOG_ERROR("CheckWriteFile stat error:[stat {}: {}]", path, std::strerror(err));
        return Fail(web::ErrFileOpt);
    }
    // The mode bits are tried from the widest class to the narrowest and the first match decides.
    // A file with mode 0644 owned by this user fails the first two tests and passes the third.
    bool writable = false;
    if (st.st_mode & S_IWOTH) {
        std::puts("all user can write");
        writable = true;
    } else if ((st.st_mode & S_IWGRP) && std::to_string(st.st_gid) == std::to_string(::getgid())) {
        std::puts("same group can write");
        writable = true;
    } else if ((st.st_mode & S_IWUSR) && st.st_uid == ::getuid()) {
        std::puts("same uid can write");
        writable = true;
    }
    std::fflush(stdout);
    // A writable directory passes as well, and MoveFile then puts the file inside it.
    if (writable) return {};
    return Fail(S_ISDIR(st.st_mode) ? web::ErrPathNotFile : web::ErrFileOpt);
}

Result<> CheckCacheDir(const std::string& dir) {
    // The detailed reason goes to the log, and the caller gets the general file error.
    if (auto r = EnsurePrivateDir(dir); !r) {
        LOG_ERROR("download cache directory refused, not used: {}", r.error().Text());
        return Fail(web::ErrFileOpt);
    }
    return {};
}

// Builds the cache path of one download. `openid` becomes a directory name of its own and so must
// be a single plain element. The digests keep apart executables or keys that share a last element:
// "/usr/bin/app" and "/home/u/a.txt" at time 5 give cache_dir/openid/app_D1/D2_a.txt.5, where D1
// and D2 are their digests.
Result<std::string> TempDownloadPath(const std::string& cache_dir, const std::string& openid, const std::string& exe,
                                     const std::string& key, int64_t unix_nanos) {
    if (exe.empty()) return Fail("empty executable path");
    if (!IsPlainPathElement(openid)) return Fail(web::ErrFileOpt);
    return fmt::format("{}/{}/{}_{}/{}_{}.{}", cache_dir, openid, LastElement(exe), Md5Hex(exe), Md5Hex(key),
                       LastElement(key), unix_nanos);
}

Result<std::string> MoveFile(const std::string& from, const std::string& to) {
    std::string dest = to;
    struct stat st {};
    // An existing directory takes the file under its present name, so "/home/u/Docs" becomes
    // "/home/u/Docs/" plus the last element of `from`.
    if (::stat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dest = to + "/" + LastElement(from);
    // Within one file system the rename replaces an existing file in a single step.
    if (::rename(from.c_str(), dest.c_str()) == 0) {
        // The cache keeps its files private; once placed where the app asked, the file is
        // an ordinary new file of the user's, like the copy made across file systems.
        (void)::chmod(dest.c_str(), 0666 & ~CreationMask());
        return dest;
    }
    // EXDEV means that the two paths lie on different file systems, where a copy is needed; other
    // errors are final.
    if (errno != EXDEV) return Fail(fmt::format("rename {} {}: {}", from, dest, std::strerror(errno)));
    // The copy is made in the destination's own directory, so the second rename stays on one file
    // system and readers see either the old file or the complete new one.
    auto copy = CopyBeside(from, DirOf(dest));
    if (!copy) return Fail(copy.error());
    // On failure the copy is removed and `from` is still in place; it is deleted only after the
    // new file has its final name.
    if (::rename(copy->c_str(), dest.c_str()) != 0) {
        const int e = errno;
        ::unlink(copy->c_str());
        return Fail(fmt::format("rename {} {}: {}", *copy, dest, std::strerror(e)));
    }
    ::unlink(from.c_str());
    return dest;
}

// Yields the path to report for a finished download. An empty target, one that may not be written,
// or a failed move all give back `tmp_path`, where the file still lies, so a placing problem does
// not turn a good download into an error.
std::string CheckMetadata(const std::string& exe, const std::string& key, const std::string& tmp_path,
                          const std::string& target) {
    LOG_DEBUG("place download of exe:[{}] key:[{}] at:[{}]", exe, key, target);
    if (target.empty() || !CheckWriteFile(target)) return tmp_path;
    if (auto moved = MoveFile(tmp_path, target); !moved) {
        LOG_DEBUG("move file error:[{}].", moved.error().Text());
        return tmp_path;
    }
    return target;
}

// ---- the cloud service's requests ------------------------------------------------------------

Result<ACLResponse> GetACL(daemon::SessionData& sess, const std::string& exe, const std::string& key,
                           const std::string& method, const std::string& md5hex) {
    // DoUpload sends "put" with the file's digest, DoDownload sends "get" with an empty one.
    const Json query {{"bin_path", exe}, {"key", key}, {"method", method}, {"md5", md5hex}};
    auto data = Call(sess, "GET", OVCloudServerAPI() + "/app/acl", &query, nullptr);
    if (!data) return Fail(data.error());
    return DecodeACLResponse(*data);
}

Result<UserSpaceUsage> GetSpaceUsage(daemon::SessionData& sess) {
    auto data = Call(sess, "GET", OVCloudServerAPI() + "/user/space/usage", nullptr, nullptr);
    if (!data) {
        LOG_ERROR("get space error:[{}]", data.error().Text());
        return Fail(data.error());
    }
    auto u = DecodeUserSpaceUsage(*data);
    if (!u) {
        LOG_ERROR("get space unmarshal error:[{}]", u.error().Text());
        return Fail(u.error());
    }
    return u;
}

Result<std::string> NoteMetaData(daemon::SessionData& sess, const std::string& exe, const std::string& key) {
    const Json body {{"bin_path", exe}, {"key", key}};
    auto data = Call(sess, "PUT", OVCloudServerAPI() + "/app/meta", nullptr, &body);
    if (!data) {
        LOG_ERROR("get meta error:[{}]", data.error().Text());
        return Fail(data.error());
    }
    auto obj = ParseObject(*data);
    if (!obj) {
        LOG_ERROR("get meta unmarshal error:[{}]", obj.error().Text());
        return Fail(obj.error());
    }
    // The answer is parsed and written out again rather than passed on, so Upload can embed it raw
    // knowing it is a JSON object. Fields that MetaData does not know are kept this way.
    auto text = tavrin::json::MarshalJSON(*obj);
    if (!text) return Fail(text.error());
    return *text;
}

Result<MetaData> GetMetadata(daemon::SessionData& sess, const std::string& exe, const std::string& key) {
    const Json query {{"key", key}, {"bin_path", exe}};
    auto data = Call(sess, "GET", OVCloudServerAPI() + "/app/meta", &query, nullptr);
    if (!data) {
        LOG_ERROR("get meta error:[{}]", data.error().Text());
        return Fail(data.error());
    }
    auto m = DecodeMetaData(*data);
    if (!m) {
        LOG_ERROR("get meta type convert error:[{}]", m.error().Text());
        return Fail(m.error());
    }
    return m;
}

Result<std::string> DoDelete(daemon::SessionData& sess, const std::string& exe, const std::string& key) {
    const Json body {{"bin_path", exe}, {"key", key}};
    auto data = Call(sess, "DELETE", OVCloudServerAPI() + "/app/meta", nullptr, &body);
    if (!data) {
        LOG_ERROR("delete meta error:[{}]", data.error().Text());
        return Fail(data.error());
    }
    // The data is itself JSON text holding a string, so parsing removes the quotes and resolves
    // escapes: "\"a.txt\"" becomes a.txt.
    auto j = Json::parse(*data, nullptr, false);
    if (j.is_discarded() || !j.is_string()) {
        LOG_ERROR("delete metas resp data unmarshal error:[{}]", "answer is not a JSON string");
        return Fail("delete answer is not a JSON string");
    }
    return j.get<std::string>();
}

// ---- the steps -------------------------------------------------------------------------------

Result<> CheckSpace(daemon::SessionData& sess, const std::string& path) {
    // The local size is settled first, so a file that is empty or too large costs no request.
    auto sum = Md5sumAndSize(path, false);
    if (!sum) return Fail(sum.error());
    const int64_t max = sess.Snapshot().FileSzMax;
    // Sizes from 1 up to and including the session's maximum pass; an empty file is refused with
    // the same error as one that is too large.
    if (sum->size <= 0 || sum->size > max) return Fail(web::ErrFileSize);
    auto usage = GetSpaceUsage(sess);
    if (!usage) return Fail(usage.error());
    if (!SpaceFits(*usage, sum->size)) return Fail(web::ErrNoSpace);
    return {};
}

Result<> DoUpload(daemon::SessionData& sess, const std::string& exe, const std::string& path) {
    // The steps sit in a lambda so that every early return passes the one log line below.
    auto run = [&]() -> Result<> {
        if (sess.IsExpired()) return Fail(web::ErrLoginExpired);
        auto sum = Md5sumAndSize(path, true);
        if (!sum) {
            LOG_ERROR("md5sumAndsize error:[{}]", sum.error().Text());
            return Fail(sum.error());
        }
        // The digest taken here goes both into the request for the signed URL and to PutObject, so
        // the two speak of the same content.
        auto acl = GetACL(sess, exe, path, "put", sum->md5);
        if (!acl) {
            LOG_ERROR("upload get acl error:[{}]", acl.error().Text());
            return Fail(acl.error());
        }
        // The transfer below handles this one storage type, so a URL for another kind is refused
        // before it is used.
        if (acl->Uss != kUssOSS) return Fail(fmt::format("not supported storage type:[{}]", acl->Uss));
        auto bucket = GetBucket(acl->SignURL);
        if (!bucket) return Fail(bucket.error());
        return PutObject(&*bucket, acl->SignURL, path, sum->md5);
    };
    auto r = run();
    if (!r) LOG_ERROR("upload called error:[{}]", r.error().Text());
    return r;
}

Result<std::string> DoDownload(daemon::SessionData& sess, const std::string& exe, const std::string& key) {
    auto run = [&]() -> Result<std::string> {
        if (sess.IsExpired()) return Fail(web::ErrLoginExpired);
        auto acl = GetACL(sess, exe, key, "get", "");
        if (!acl) {
            LOG_ERROR("download get acl error:[{}]", acl.error().Text());
            return Fail(acl.error());
        }
        if (acl->Uss != kUssOSS) return Fail(fmt::format("not supported storage type:[{}]", acl->Uss));
        auto bucket = GetBucket(acl->SignURL);
        if (!bucket) return Fail(bucket.error());
        const std::string cache = OVCloudCacheDir();
        // The cache directory is checked before anything is created below it.
        if (auto r = CheckCacheDir(cache); !r) return Fail(r.error());
        const auto now = Timestamp::Now();
        // Seconds and nanoseconds become one number, 5 s and 7 ns giving 5000000007, so repeated
        // downloads of a key get names of their own.
        auto tmp = TempDownloadPath(cache, sess.Snapshot().OpenID, exe, key, now.unix_sec * 1'000'000'000 + now.nsec);
        if (!tmp) return Fail(tmp.error());
        // Mode 0700 keeps the directories for this user; MoveFile widens the file's own mode once
        // it leaves the cache.
        if (auto r = MakeDirs(DirOf(*tmp), 0700); !r) {
            LOG_ERROR("path mkdir error:[{}] ", r.error().Text());
            return Fail(web::ErrFileOpt);
        }
        if (auto r = GetObject(&*bucket, acl->SignURL, *tmp); !r) {
            LOG_ERROR("ali get object error:[{}]", r.error().Text());
            return Fail(r.error());
        }
        return *tmp;
    };
    auto r = run();
    if (!r) LOG_ERROR("download called error:[{}]", r.error().Text());
    return r;
}

// ---- the bus methods -------------------------------------------------------------------------

Result<WhiteItem> Daemon::checkFileCaller(const bus::Sender& sender, const char* method, bool region) {
    // Upload and Download ask for this region test, Metadata and Delete do not. It comes first
    // because it needs nothing but the session.
    if (region && sess_.Snapshot().Region != "CN") {
        LOG_ERROR("地区不是国内，不允许次操作");
        return Fail(web::ErrRegionNotCN);
    }
    auto item = wl_.CheckDbusSender(sender.name, conn_.get(), &sess_);
    if (!item) {
        LOG_ERROR("{} check sender called error:[{}]", method, item.error().Text());
        return Fail(item.error());
    }
    // The switch is looked up by the path of the whitelist entry found for the sender, not by
    // anything in the call. The same path then names the application in the requests to the
    // service.
    if (!switcher()->IsEnabled(item->BinPath)) return Fail(web::ErrSwitchOff);
    return item;
}

Result<std::vector<uint8_t>> Daemon::Upload(const bus::Sender& sender, std::string path) {
    auto item = checkFileCaller(sender, "upload", true);
    if (!item) return Fail(item.error());
    // Size and free space are checked before the transfer, and the metadata is noted after it, so
    // a failed transfer does not get recorded as a stored file.
    if (auto r = CheckSpace(sess_, path); !r) return Fail(r.error());
    if (auto r = DoUpload(sess_, item->BinPath, path); !r) return Fail(r.error());
    auto meta = NoteMetaData(sess_, item->BinPath, path);
    if (!meta) {
        LOG_ERROR("upload note metadata error:[{}]", meta.error().Text());
        return Fail(meta.error());
    }
    // The sync time moves forward only when both the object and its metadata have gone through.
    daemon::SendMsg(daemon::MsgSt {.IType = daemon::MsgLastSyncTime, .Data = Timestamp::Now().unix_sec});
    const std::string out = RespDataModel(*meta);
    return std::vector<uint8_t>(out.begin(), out.end());
}

Result<std::string> Daemon::Download(const bus::Sender& sender, std::string key, std::string target) {
    auto item = checkFileCaller(sender, "download", true);
    if (!item) return Fail(item.error());
    auto tmp = DoDownload(sess_, item->BinPath, key);
    if (!tmp) return Fail(tmp.error());
    // From here the call succeeds in any case: the answer is the target, or the cache path if
    // placing failed.
    return CheckMetadata(item->BinPath, key, *tmp, target);
}

Result<std::vector<uint8_t>> Daemon::Metadata(const bus::Sender& sender, std::string key) {
    auto item = checkFileCaller(sender, "metadata", false);
    if (!item) return Fail(item.error());
    auto meta = GetMetadata(sess_, item->BinPath, key);
    if (!meta) {
        LOG_ERROR("metadata called error:[{}]", meta.error().Text());
        return Fail(meta.error());
    }
    // Unlike Upload's answer, this one is rebuilt from the decoded record, so it holds the known
    // fields and no others.
    const std::string out = RespDataModel(EncodeMetaData(*meta));
    return std::vector<uint8_t>(out.begin(), out.end());
}

Result<std::string> Daemon::Delete(const bus::Sender& sender, std::string key) {
    auto item = checkFileCaller(sender, "delete", false);
    if (!item) return Fail(item.error());
    auto got = DoDelete(sess_, item->BinPath, key);
    if (!got) return Fail(got.error());
    daemon::SendMsg(daemon::MsgSt {.IType = daemon::MsgLastSyncTime, .Data = Timestamp::Now().unix_sec});
    LOG_DEBUG("key:[{}], get key:[{}]", key, *got);
    return *got;
}

Result<> Daemon::Empty(const bus::Sender& sender) {
    // Emptying wipes every app's files, so it is for the control centre and the
    // whitelisted applications only, like every other method of the store.
    auto exe = GetDbusSender(sender.name, conn_.get());
    // A sender whose path cannot be found is treated like any other that is not the control centre
    // and has to pass the whitelist.
    if (!exe || *exe != SysPath(kControlCenterPath)) {
        if (auto item = wl_.CheckDbusSender(sender.name, conn_.get(), &sess_); !item) {
            LOG_ERROR("empty check sender called error:[{}]", item.error().Text());
            return Fail(item.error());
        }
    }
    auto token = sess_.Token();
    if (!token) {
        LOG_ERROR("get token fail err={}", token.error().Text());
        return Fail(token.error());
    }
    // The address is put together from the configuration here, while the other requests start from
    // OVCloudServerAPI().
    const std::string uri = GetOVCloudConf().OVCloudServerAddr + "/api/v1/yun/empty";
    const web::Headers headers {{"token", *token}};
    auto res = web::CloudHTTPCall("DELETE", uri, &headers);
    if (res.err) {
        LOG_ERROR("empty cloud storage fail err={}", res.err->Text());
        return Fail(*res.err);
    }
    LOG_DEBUG("uri={},result={}", web::URLForLog(uri), res.data);
    // By now the service has emptied the store, so an error from the signal does not mean that the
    // files are still there.
    if (auto r = proxy_.SignalEmit("CloudStorageEmpty", {bus::Variant(int64_t {1})}); !r) {
        LOG_ERROR("emit CloudStorageEmpty fail err={}", r.error().Text());
        return Fail(r.error());
    }
    return {};
}

}  // namespace tavrin::cloud
