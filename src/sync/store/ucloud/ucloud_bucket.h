// The UCloud object storage driver: the bucket as part of the host name, requests signed
// by the Authorizer hook, listings paged by marker.
#pragma once

#include <memory>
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
Result<std::string> DecodeRespError(std::string_view body);

}  // namespace tavrin::sync::store::ucloud
