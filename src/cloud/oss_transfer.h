// Moving an app file between this machine and the object store through a one-time signed
// address that the cloud service hands out. The address carries its own authorisation in
// its query string, so it is a credential: log lines show it without the query.
//
// Transfers go through the shared web client and stream: an upload reads the file as it
// is sent, a download writes what arrives to a private temporary file next to the
// destination and renames it into place only once the size (and the digest, when the store
// sent one) checked out, so a cut-off transfer never leaves a half file where the caller
// looks.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavrin::cloud {

// The store end of a signed address: no credentials of its own, the address says it all.
struct Bucket {
    std::string endpoint;  // the signed address without its query, for log lines
};

// A client for the signed address; 7507 when the address is no http(s) address.
Result<Bucket> GetBucket(const std::string& signed_url);

// Uploads the file at `local_path` with Content-MD5 set from `md5hex`. Errors: 7501 without
// a bucket, 7509 for a file that is not there, 7507 for anything the store or the network
// refused.
Result<> PutObject(const Bucket* bucket, const std::string& signed_url, const std::string& local_path,
                   const std::string& md5hex);

// Downloads the object into `local_path` (after the target-path check). Errors: 7501
// without a bucket, 7504 when the store has no such object, 7505 for local file trouble,
// 7509 when a path is not there, 7507 for anything else.
Result<> GetObject(const Bucket* bucket, const std::string& signed_url, const std::string& local_path);

// How long a transfer may move less than one byte a second before it fails: the shared web
// client's stall time, so setting it sets that. The programs keep its 60 seconds, tests
// shorten it.
void SetOssStallTime(std::chrono::seconds time);
long OssStallSeconds();

// An error answer of the store: the HTTP status and the XML body's Code and Message.
struct OssServiceError {
    long status = 0;
    std::string code;
    std::string message;
    std::string Text() const;
};
// Reads the store's XML error body; a body without a Code still gives the status.
OssServiceError ParseOssError(long status, std::string_view body);

// The 16 raw digest bytes of a 32-digit hexadecimal MD5, in base64; nullopt for anything
// that is not such a digest.
std::optional<std::string> ContentMd5FromHex(std::string_view md5hex);

}  // namespace tavrin::cloud
