#include "cloud/oss_transfer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cloud/file_storage.h"
#include "common/file_io.h"
#include "common/base64.h"
#include "common/log.h"
#include "common/web/http_call.h"
#include "common/web/http_client.h"
#include "common/web/numbered_error.h"

namespace tavrin::cloud {
namespace {

// Error bodies are small XML documents; anything longer is cut when kept.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

bool ContainsNoSuchFile(const std::string& text) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("no such file or directory") != std::string::npos;
}

// A transfer through the shared client, so that it keeps the connection rules of every
// other request (connect and stall limits, proxy, trusted CA) and reuses its connections.
// The store's error documents are kept, cut to their usual size.
web::HttpExchange Transfer(std::string method, const std::string& signed_url) {
    return web::HttpExchange {.method = std::move(method),
                              .url = signed_url,
                              .max_kept_body = kMaxErrorBody,
                              .follow_redirects = false};
}

std::string XmlElement(std::string_view body, std::string_view name) {
    const std::string open = fmt::format("<{}>", name), close = fmt::format("</{}>", name);
    auto b = body.find(open);
    if (b == std::string_view::npos) return {};
    b += open.size();
    auto e = body.find(close, b);
    if (e == std::string_view::npos) return {};
    return std::string(body.substr(b, e - b));
}

std::string DigestBase64(EVP_MD_CTX* ctx) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    return Base64Encode(std::vector<uint8_t>(md, md + len));
}

// Removes the temporary file unless it was renamed into place.
struct TempFile {
    std::string path;
    bool keep = false;
    ~TempFile() {
        if (!keep && !path.empty()) ::unlink(path.c_str());
    }
};

Error GetFailure(const std::string& why) {
    LOG_ERROR("get object error:[{}]", why);
    return ContainsNoSuchFile(why) ? web::ErrNoSuchFile : web::ErrOssOpt;
}

}  // namespace

void SetOssStallTime(std::chrono::seconds time) { web::SharedClient().SetStallTime(time); }
long OssStallSeconds() { return static_cast<long>(web::SharedClient().StallTime().count()); }

std::string OssServiceError::Text() const {
    return fmt::format("oss: service returned error: StatusCode={}, ErrorCode={}, ErrorMessage=\"{}\"", status, code, message);
}

OssServiceError ParseOssError(long status, std::string_view body) {
    return OssServiceError {.status = status, .code = XmlElement(body, "Code"), .message = XmlElement(body, "Message")};
}

std::optional<std::string> ContentMd5FromHex(std::string_view hex) {
    if (hex.size() != 32) return std::nullopt;
    std::vector<uint8_t> raw;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        raw.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return Base64Encode(raw);
}

Result<Bucket> GetBucket(const std::string& signed_url) {
    if (!web::IsWebAddress(signed_url)) {
        LOG_ERROR("oss create empty client error:[signed address is not an http(s) address]");
        return Fail(web::ErrOssOpt);
    }
    return Bucket {.endpoint = web::URLForLog(signed_url)};
}

Result<> PutObject(const Bucket* bucket, const std::string& signed_url, const std::string& local_path,
                   const std::string& md5hex) {
    if (!bucket) return Fail(web::ErrParamInvalid);
    auto fail = [&](const std::string& why) {
        LOG_ERROR("alioss put object error:[{}]", why);
        return Fail(ContainsNoSuchFile(why) ? web::ErrNoSuchFile : web::ErrOssOpt);
    };
    auto content_md5 = ContentMd5FromHex(md5hex);
    if (!content_md5) return fail("content md5 is not a digest");
    FdCloser file {::open(local_path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return fail(fmt::format("open {}: {}", local_path, std::strerror(errno)));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return fail(fmt::format("stat {}: {}", local_path, std::strerror(errno)));

    std::string local_error;
    web::HttpExchange ex = Transfer("PUT", signed_url);
    ex.headers = {{"Content-MD5", *content_md5}, {"Content-Type", "application/octet-stream"}};
    web::SendFileBody(ex, file.fd, st.st_size, &local_error);
    const web::HttpOutcome out = web::SharedClient().Do(ex);
    if (!local_error.empty()) return fail(local_error);
    if (!out.error.empty()) return fail(fmt::format("{} ({})", out.error, bucket->endpoint));
    if (out.status < 200 || out.status >= 300) return fail(ParseOssError(out.status, out.body).Text());
    return {};
}

Result<> GetObject(const Bucket* bucket, const std::string& signed_url, const std::string& local_path) {
    if (!bucket) return Fail(web::ErrParamInvalid);
    if (auto r = CheckWriteFile(local_path); !r) {
        LOG_ERROR("check local path:[{}] error", local_path);
        return r;
    }
    // Written under a private name in the same directory and renamed over `local_path`
    // only when complete. Private to the user: it lies in the user's download cache, and
    // is made an ordinary file only where the app asked for it.
    TempFile tmp;
    FdCloser file;
    {
        std::random_device rd;
        for (int i = 0; i < 16 && file.fd < 0; ++i) {
            tmp.path = fmt::format("{}/.download-{:08x}{:08x}", DirOf(local_path), rd(), rd());
            file.fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (file.fd < 0 && errno != EEXIST) break;
        }
    }
    if (file.fd < 0) {
        tmp.path.clear();
        LOG_ERROR("get object error:[create temporary file in {}: {}]", DirOf(local_path), std::strerror(errno));
        return Fail(web::ErrFileOpt);
    }
    MdCtx md(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) return Fail(GetFailure("md5 init"));

    std::string local_error;
    std::int64_t written = 0;
    web::HttpExchange ex = Transfer("GET", signed_url);
    ex.body_sink = [to_file = web::FileBodySink(file.fd, &local_error), &written, &md](
                       std::string_view piece, const web::HttpOutcome& response) {
        if (!to_file(piece, response)) return false;
        written += static_cast<std::int64_t>(piece.size());
        // Without a Content-MD5 there is nothing to check the body against, and nothing to
        // digest.
        if (response.HasHeader("Content-MD5")) EVP_DigestUpdate(md.get(), piece.data(), piece.size());
        return true;
    };
    const web::HttpOutcome out = web::SharedClient().Do(ex);
    if (!local_error.empty()) {
        LOG_ERROR("get object error:[{}]", local_error);
        return Fail(ContainsNoSuchFile(local_error) ? web::ErrNoSuchFile : web::ErrFileOpt);
    }
    // Only 200 carries the whole object: 204 has none, and 206 a part that would be taken
    // for the whole.
    if (out.status != 0 && out.status != 200) {
        const auto e = ParseOssError(out.status, out.body);
        LOG_ERROR("get object error:[{}]", e.Text());
        return Fail(e.status == 404 ? web::ErrRecordNotExist : web::ErrOssOpt);
    }
    // A body cut short by the store arrives as a partial-file error, since the length was
    // announced.
    if (!out.error.empty()) return Fail(GetFailure(fmt::format("{} ({})", out.error, bucket->endpoint)));
    if (out.content_length >= 0 && out.content_length != written)
        return Fail(GetFailure(fmt::format("body is {} bytes, {} announced ({})", written, out.content_length, bucket->endpoint)));
    if (out.HasHeader("Content-MD5")) {
        const std::string got = DigestBase64(md.get());
        const std::string sent = out.Header("Content-MD5");
        if (got != sent)
            return Fail(GetFailure(fmt::format("body digest {} differs from Content-MD5 {} ({})", got, sent, bucket->endpoint)));
    }
    // No fsync before the rename: the file is a copy of what the store keeps, and forcing
    // it to disk cost a quarter of a large download's time.
    if (::rename(tmp.path.c_str(), local_path.c_str()) != 0) {
        const std::string why = fmt::format("place {}: {}", local_path, std::strerror(errno));
        LOG_ERROR("get object error:[{}]", why);
        return Fail(ContainsNoSuchFile(why) ? web::ErrNoSuchFile : web::ErrFileOpt);
    }
    tmp.keep = true;
    return {};
}

}  // namespace tavrin::cloud
