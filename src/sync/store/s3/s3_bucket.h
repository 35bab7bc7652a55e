// The S3 driver: path-style addressing, requests signed with libcurl's Signature
// Version 4, listings by ListObjectsV2. TLS follows the endpoint's scheme (none given:
// plain HTTP).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/web/http_client.h"
#include "sync/store/bucket.h"

namespace tavrin::sync::store::s3 {

struct S3Config {
    std::string Endpoint;  // "host:port" or "http(s)://host:port"
    std::string Region;    // empty: "us-east-1"
    std::string Bucket;
    std::string AccessKeyID;
    std::string SecretAccessKey;
    std::string SessionToken;  // sent as x-amz-security-token when not empty
};

// Validates the settings (endpoint and bucket present, endpoint scheme http or https).
Result<std::unique_ptr<Bucket>> OpenS3Bucket(const S3Config& cfg, web::HttpClient& http);

// One object of a ListObjectsV2 answer and the answer as a whole; exposed for tests.
struct ListV2Result {
    std::vector<ListedObject> Objects;
    bool IsTruncated = false;
    std::string NextContinuationToken;
};
// Fails on a malformed element, and on a truncated page without a continuation token.
Result<ListV2Result> ParseListV2(std::string_view xml);
// An element's text with the five named entities and numeric character references decoded;
// markup inside, an unknown entity or a reference to NUL, a surrogate or beyond U+10FFFF
// fails. Exposed for tests.
Result<std::string> XmlText(std::string_view raw);
// The <Code> and <Message> of an S3 error body ("" when absent).
std::pair<std::string, std::string> ParseS3Error(std::string_view xml);

}  // namespace tavrin::sync::store::s3
