// Our blob-storage abstraction: a bucket of named objects with whole-object writes
// (content MD5 and type), reads, deletes, flat paged listings and attributes, over the
// drivers in s3/, upyun/ and ucloud/. The helpers at the end (WriteAll, ReadAll,
// BlobIterator) are what the versioned store uses; drivers only implement Bucket.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavrin::sync::store {

// The deadline of one store operation; each request made for it is limited to the time
// left. No deadline: requests keep the HTTP client's own limits.
struct Context {
    std::optional<std::chrono::steady_clock::time_point> deadline;

    static Context Background() { return {}; }
    static Context WithTimeout(std::chrono::milliseconds d) { return {std::chrono::steady_clock::now() + d}; }
    // Time left (zero: no deadline), or "context deadline exceeded" once it has passed.
    Result<std::chrono::milliseconds> Remaining() const;
};

// Shared by every driver. A failure carrying ErrNotFound is an object that does not exist,
// however it was wrapped.
inline const Error ErrNotFound{"Not Found", "blob.ErrNotFound"};
inline const Error ErrNotImplemented{"Not Implemented", "blob.ErrNotImplemented"};
// The end of a listing; returned unwrapped.
inline const Error ErrEndOfList{"EOF", "io.EOF"};
// The object store refused temporary credentials that have run out; the store reopens
// itself once on this.
inline const Error ErrCredentialsExpired{"credentials expired", "blob.ErrCredentialsExpired"};

bool IsNotExist(const Error& err);
bool IsNotImplemented(const Error& err);

struct ObjectAttrs {
    std::string ContentType;
    int64_t Size = -1;  // -1: not announced
    std::chrono::system_clock::time_point ModTime{};
    std::map<std::string, std::string> Metadata;
};

struct ListedObject {
    std::string Key;
    int64_t Size = 0;
    std::chrono::system_clock::time_point ModTime{};
};

struct ListPageOptions {
    std::string Prefix;
    int PageSize = 0;       // 0: the driver's default
    std::string PageToken;  // empty: the first page
};

struct ListPage {
    std::vector<ListedObject> Objects;
    std::string NextPageToken;  // empty: this was the last page
};

struct WriterOptions {
    std::string ContentMD5;  // the raw 16-byte digest, or empty
    std::map<std::string, std::string> Metadata;
};

// A whole object as read, with the attributes its answer announced.
struct ObjectReader {
    ObjectAttrs Attributes;
    std::string Body;
};

class BlobWriter {
public:
    virtual ~BlobWriter() = default;
    virtual Result<std::size_t> Write(std::string_view data) = 0;
    // Ends the upload; its error is the outcome of the whole write.
    virtual Result<> Close() = 0;
    // Writes `content` as the whole body and ends the upload: Write then Close, which a
    // writer that knows it has the whole body up front may do as one request.
    virtual Result<> WriteWhole(std::string_view content);
};

class Bucket {
public:
    virtual ~Bucket() = default;
    virtual Result<ListPage> ListPaged(const Context& ctx, const ListPageOptions& opts) = 0;
    virtual Result<ObjectAttrs> Attributes(const Context& ctx, const std::string& key) = 0;
    // This system reads whole objects (offset 0, length -1).
    virtual Result<ObjectReader> NewRangeReader(const Context& ctx, const std::string& key, int64_t offset,
                                                int64_t length) = 0;
    virtual Result<std::unique_ptr<BlobWriter>> NewTypedWriter(const Context& ctx, const std::string& key,
                                                               const std::string& content_type,
                                                               const WriterOptions& opts) = 0;
    virtual Result<> Delete(const Context& ctx, const std::string& key) = 0;
    virtual Result<std::string> SignedURL(const Context&, const std::string&) { return Fail(ErrNotImplemented); }
};

// Writes the whole content. An empty content type is sniffed from the content's first
// 512 bytes. The object exists only when the result is success.
Result<> WriteAll(Bucket& b, const Context& ctx, const std::string& key, std::string_view content,
                  const std::string& content_md5, const std::string& content_type = "");

// Reads the whole object; a body whose length differs from the announced size fails.
Result<std::string> ReadAll(Bucket& b, const Context& ctx, const std::string& key);

// A flat listing walked object by object, fetching the next page when one is used up.
// Nothing is fetched before the first Next. A continuation token that comes back a
// second time would page forever, so it ends the walk with an error.
class BlobIterator {
public:
    BlobIterator(Bucket* bucket, std::string prefix) : bucket_(bucket), prefix_(std::move(prefix)) {}
    // The next object, ErrEndOfList (unwrapped) after the last one.
    Result<ListedObject> Next(const Context& ctx);
    int PagesFetched() const { return pages_; }

private:
    Bucket* bucket_;
    std::string prefix_;
    std::vector<ListedObject> page_;
    std::size_t at_ = 0;
    std::string token_;
    std::set<std::string> seen_tokens_;
    bool started_ = false;
    bool last_page_ = false;
    int pages_ = 0;
};

}  // namespace tavrin::sync::store
