// Where wallpaper images live on this machine and how they move to and from the store.
//
// A downloaded image is written at its own path only when that path is absolute, has no
// ".." element, no control character, and names a file with an image extension; anything
// else (a record from the cloud could name "~/.config/autostart/x.desktop") goes into the
// fallback image directory under the URI's last path element. A file of the user's is never
// overwritten (an image there that is not the record's sends the download to the fallback
// directory); only a stale file in the fallback directory is replaced. Images are written
// whole: a temporary file, flushed, then renamed. A file named by a record counts as a
// local copy of the image only when its content has the record's MD5, so neither a
// truncated image nor an arbitrary file of the user (which the next upload would send)
// is taken for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sync/modules/background.h"
#include "sync/store/versioned_store.h"

namespace tavrin::sync::modules {

// The largest image that is uploaded, in bytes.
inline constexpr uint64_t kMaxUploadSize = 10485760;

// Tag of file errors caused by a refused permission (EACCES).
inline constexpr std::string_view kPermissionDenied = "fs.permission-denied";

// "/path" is the path itself, "file:///path" gives "/path". Anything else (relative paths,
// other schemes, "file://host/...", a control character anywhere) is refused.
Result<std::string> PathOfURI(std::string_view uri);

// The last element of a slash-separated path, as path tools give it: trailing slashes
// dropped, "." for an empty path, "/" for one made of slashes only.
std::string LastElement(std::string_view path);

// $HOME/.config/tavrin/wnx-daemon/appearance/custom-wallpapers
Result<std::string> FallbackImageDir();

// Absolute, no ".." element, no control character, and an image extension (case ignored).
bool IsImagePath(std::string_view path);

// The store key of an image; refuses cloud names that would leave "background/files/".
Result<std::string> CloudKey(std::string_view cloud_name);

// MD5 of the file at the URI in lower-case hex, or the URI's last element when unreadable.
std::string Md5OrName(std::string_view uri);

// Writes a downloaded image for `uri` and returns the URI ("file://" + path) it now has.
// Falls back to the fallback image directory (mode 0600) when the path is not allowed, a
// file already stands there, or writing there is refused for lack of permission.
Result<std::string> writeBackground(const std::vector<uint8_t>& content, std::string_view uri);

// Reads the image of one entry (at most kMaxUploadSize bytes) and stores it as a new version.
Result<> UploadFile(store::VersionedStore& store, const File& entry);
// Makes the image of one entry present locally and points its URI at it.
Result<> FetchFile(store::VersionedStore& store, File& entry);

}  // namespace tavrin::sync::modules
