#include "cloud/oss_transfer.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "cloud/file_storage.h"
#include "common/base64.h"
#include "common/log.h"
#include "common/web/http_call.h"
#include "common/web/http_client.h"
#include "common/web/numbered_error.h"

namespace tavrin::cloud {
namespace {

std::atomic<long> g_stall_seconds {static_cast<long>(web::HttpClient::kStallTime.count())};

// Error bodies are small XML documents; anything longer is cut when kept.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
    void operator()(char* s) const { curl_free(s); }
};
struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

std::string EnvAny(std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (const char* v = std::getenv(n); v && *v) return v;
    return {};
}

bool IsLoopbackHost(std::string host) {
    if (strcasecmp(host.c_str(), "localhost") == 0) return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in_addr v4 {};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6 {};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool ContainsNoSuchFile(const std::string& text) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("no such file or directory") != std::string::npos;
}

// The same connection rules as the process's HTTP clients (connect limit, stall limit,
// proxy from the environment but never for loopback, TLS verified against the configured
// CA), on a handle of its own so that bodies stream from and to files.
Result<std::unique_ptr<CURL, CurlDeleter>> NewHandle(const std::string& url, char* errbuf) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return Fail("signed address does not parse");
    char* raw_scheme = nullptr;
    char* raw_host = nullptr;
    curl_url_get(u.get(), CURLUPART_SCHEME, &raw_scheme, 0);
    curl_url_get(u.get(), CURLUPART_HOST, &raw_host, 0);
    std::unique_ptr<char, CurlFree> scheme(raw_scheme), host(raw_host);
    if (!scheme || !host || (strcasecmp(scheme.get(), "https") != 0 && strcasecmp(scheme.get(), "http") != 0))
        return Fail("signed address is not an http(s) address");

    std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
    if (!c) return Fail("curl handle");
    CURL* h = c.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A signed address is used exactly as given; a redirect would carry it elsewhere.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(web::HttpClient::kConnectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, web::HttpClient::kStallBytesPerSecond);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(OssStallSeconds()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    std::string proxy = strcasecmp(scheme.get(), "https") == 0 ? EnvAny({"HTTPS_PROXY", "https_proxy"})
                                                              : EnvAny({"HTTP_PROXY", "http_proxy"});
    if (IsLoopbackHost(host.get())) proxy.clear();
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    if (auto np = EnvAny({"NO_PROXY", "no_proxy"}); !np.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, np.c_str());
    if (auto f = EnvAny({"SSL_CERT_FILE"}); !f.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, f.c_str());
    if (auto d = EnvAny({"SSL_CERT_DIR"}); !d.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, d.c_str());
    return c;
}

std::string XmlElement(std::string_view body, std::string_view name) {
    const std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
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

// ---- upload ----

struct PutState {
    int fd = -1;
    curl_off_t size = 0;
    curl_off_t sent = 0;
    std::string local_error;
    long status = 0;
    std::string error_body;
};

size_t ReadFromFile(char* buf, size_t size, size_t n, void* userp) {
    auto* s = static_cast<PutState*>(userp);
    const auto want = static_cast<size_t>(std::min<curl_off_t>(static_cast<curl_off_t>(size * n), s->size - s->sent));
    if (want == 0) return 0;
    ssize_t got;
    do got = ::read(s->fd, buf, want);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        s->local_error = std::string("read: ") + std::strerror(errno);
        return CURL_READFUNC_ABORT;
    }
    if (got == 0) {
        // The file shrank after its size was taken: the body would not be what was promised.
        s->local_error = "file changed while it was sent";
        return CURL_READFUNC_ABORT;
    }
    s->sent += got;
    return static_cast<size_t>(got);
}

size_t KeepErrorBody(char* data, size_t size, size_t n, void* userp) {
    auto* body = static_cast<std::string*>(userp);
    const size_t len = size * n;
    if (body->size() < kMaxErrorBody) body->append(data, std::min(len, kMaxErrorBody - body->size()));
    return len;
}

// ---- download ----

struct GetState {
    CURL* handle = nullptr;
    int fd = -1;
    EVP_MD_CTX* md = nullptr;
    curl_off_t written = 0;
    long status = 0;
    std::string error_body;
    std::string local_error;
    std::string content_md5;
    bool saw_content_md5 = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
    auto* s = static_cast<GetState*>(userp);
    std::string_view line(data, size * n);
    // Each response starts anew (a 100 Continue or an interim answer came before).
    if (line.starts_with("HTTP/")) {
        s->content_md5.clear();
        s->saw_content_md5 = false;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && strncasecmp(line.data(), "Content-MD5", colon) == 0 && colon == 11) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
        s->content_md5 = std::string(v);
        s->saw_content_md5 = true;
    }
    return size * n;
}

size_t WriteToFile(char* data, size_t size, size_t n, void* userp) {
    auto* s = static_cast<GetState*>(userp);
    const size_t len = size * n;
    if (s->status == 0) curl_easy_getinfo(s->handle, CURLINFO_RESPONSE_CODE, &s->status);
    if (s->status < 200 || s->status >= 300) return KeepErrorBody(data, size, n, &s->error_body);
    size_t done = 0;
    while (done < len) {
        ssize_t w = ::write(s->fd, data + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            s->local_error = std::string("write: ") + std::strerror(errno);
            return 0;  // aborts the transfer
        }
        done += static_cast<size_t>(w);
    }
    s->written += static_cast<curl_off_t>(len);
    // The headers are in by the first piece: without a Content-MD5 there is nothing to
    // check the body against, and nothing to digest.
    if (s->saw_content_md5) EVP_DigestUpdate(s->md, data, len);
    return len;
}

std::string DirOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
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

void SetOssStallTime(std::chrono::seconds time) { g_stall_seconds = std::max<long>(1, static_cast<long>(time.count())); }
long OssStallSeconds() { return g_stall_seconds.load(); }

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
    char errbuf[CURL_ERROR_SIZE] = {};
    if (auto h = NewHandle(signed_url, errbuf); !h) {
        LOG_ERROR("oss create empty client error:[{}]", h.error().Text());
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

    char errbuf[CURL_ERROR_SIZE] = {};
    auto handle = NewHandle(signed_url, errbuf);
    if (!handle) return fail(handle.error().Text());
    CURL* h = handle->get();
    PutState s {.fd = file.fd, .size = st.st_size};
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, s.size);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadFromFile);
    curl_easy_setopt(h, CURLOPT_READDATA, &s);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, KeepErrorBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &s.error_body);
    curl_slist* raw = curl_slist_append(nullptr, ("Content-MD5: " + *content_md5).c_str());
    raw = curl_slist_append(raw, "Content-Type: application/octet-stream");
    raw = curl_slist_append(raw, "Expect:");
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &s.status);
    if (!s.local_error.empty()) return fail(s.local_error);
    if (rc != CURLE_OK) return fail(fmt::format("{} ({})", errbuf[0] ? errbuf : curl_easy_strerror(rc), bucket->endpoint));
    if (s.status < 200 || s.status >= 300) return fail(ParseOssError(s.status, s.error_body).Text());
    return {};
}

Result<> GetObject(const Bucket* bucket, const std::string& signed_url, const std::string& local_path) {
    if (!bucket) return Fail(web::ErrParamInvalid);
    if (auto r = CheckWriteFile(local_path); !r) {
        LOG_ERROR("check local path:[{}] error", local_path);
        return r;
    }
    // Written under a private name in the same directory and renamed over `local_path`
    // only when complete.
    // Created like any new file (0666 less the creation mask), not with a temporary file's
    // private mode, since the app reads it afterwards.
    TempFile tmp;
    FdCloser file;
    {
        std::random_device rd;
        for (int i = 0; i < 16 && file.fd < 0; ++i) {
            tmp.path = fmt::format("{}/.download-{:08x}{:08x}", DirOf(local_path), rd(), rd());
            file.fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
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

    char errbuf[CURL_ERROR_SIZE] = {};
    auto handle = NewHandle(signed_url, errbuf);
    if (!handle) return Fail(GetFailure(handle.error().Text()));
    CURL* h = handle->get();
    GetState s {.handle = h, .fd = file.fd, .md = md.get()};
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteToFile);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &s);
    CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &s.status);
    if (!s.local_error.empty()) {
        LOG_ERROR("get object error:[{}]", s.local_error);
        return Fail(ContainsNoSuchFile(s.local_error) ? web::ErrNoSuchFile : web::ErrFileOpt);
    }
    if (s.status != 0 && (s.status < 200 || s.status >= 300)) {
        const auto e = ParseOssError(s.status, s.error_body);
        LOG_ERROR("get object error:[{}]", e.Text());
        return Fail(e.status == 404 ? web::ErrRecordNotExist : web::ErrOssOpt);
    }
    // A body cut short by the store arrives as a partial-file error from curl, since the
    // length was announced.
    if (rc != CURLE_OK) return Fail(GetFailure(fmt::format("{} ({})", errbuf[0] ? errbuf : curl_easy_strerror(rc), bucket->endpoint)));
    curl_off_t announced = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced >= 0 && announced != s.written)
        return Fail(GetFailure(fmt::format("body is {} bytes, {} announced ({})", s.written, announced, bucket->endpoint)));
    if (s.saw_content_md5) {
        const std::string got = DigestBase64(md.get());
        if (got != s.content_md5)
            return Fail(GetFailure(fmt::format("body digest {} differs from Content-MD5 {} ({})", got, s.content_md5, bucket->endpoint)));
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
