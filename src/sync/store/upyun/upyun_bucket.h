// The UpYun storage driver: REST requests signed by the Authorizer hook, the bucket as
// the first path element, one directory level per listing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/web/http_client.h"
#include "sync/store/authorizer.h"
#include "sync/store/bucket.h"

namespace tavrin::sync::store::upyun {

// Sent by the service after the last page of a listing.
inline constexpr std::string_view kListEndMarker = "g2gCZAAEbmV4dGQAA2VvZg";

std::unique_ptr<Bucket> OpenUpyunBucket(const std::string& bucket, std::shared_ptr<Authorizer> auth,
                                        const std::string& scheme, const std::string& host,
                                        web::HttpClient* http = nullptr);

// A listing body: lines of four tab-separated fields (name, kind, size, Unix seconds),
// quoted fields allowed. Keeps the names that begin with `name_part`, keyed by
// `dir_part` + name.
Result<std::vector<ListedObject>> ParseListing(std::string_view body, const std::string& dir_part,
                                               const std::string& name_part);

// Splits a body of delimiter-separated values into records (quoted fields, doubled
// quotes, empty lines skipped).
Result<std::vector<std::vector<std::string>>> ReadDelimited(std::string_view body, char sep);

}  // namespace tavrin::sync::store::upyun
