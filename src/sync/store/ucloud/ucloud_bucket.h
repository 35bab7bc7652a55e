// The UCloud object storage driver: the bucket as part of the host name, requests signed
// by the Authorizer hook, listings paged by marker.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/web/http_client.h"
#include "sync/store/authorizer.h"
#include "sync/store/bucket.h"

namespace tavrin::sync::store::ucloud {

std::unique_ptr<Bucket> OpenUcloudBucket(const std::string& bucket, std::shared_ptr<Authorizer> auth,
                                         const std::string& scheme, const std::string& host,
                                         web::HttpClient* http = nullptr);

// A listing answer: {"NextMarker": "...", "DataSet": [{"FileName", "Size", "ModifyTime"}]}.
Result<ListPage> DecodeListing(std::string_view body);
// An error answer {"RetCode": n, "ErrMsg": "..."} (member names in any letter case) as
// "n: msg".
// The attributes that a range read's answer (206) gives of the object read from `from`:
// type and last change as a HEAD's, the size from Content-Range ("bytes F-L/TOTAL"), or,
// without one, from the length of a read from the first byte. Nothing when the answer
// lacks any of them or its range is not the one asked for.
std::optional<ObjectAttrs> RangeAttributes(const web::HttpOutcome& out, int64_t from);

Result<std::string> DecodeRespError(std::string_view body);

}  // namespace tavrin::sync::store::ucloud
