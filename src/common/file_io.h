// Reading and writing whole files. A file is replaced by writing a sibling and renaming
// it over the old one, so a reader sees the old or the new content, never half of one,
// and a crash leaves no torn file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace tavrin {

// The whole content; the error names the path and the system's reason.
Result<std::string> ReadWholeFile(const std::string& path);

// Creates `path` and its missing parents with `mode` (before the file-creation mask).
// Existing directories are left as they are.
Result<> MakeDirs(const std::string& path, mode_t mode);

// When the new content reaches the disk: before the rename (the default), or whenever the
// system writes it back, for a file rewritten many times in a row whose writer calls
// SyncFile once at the end. Either way a reader sees the old content or the new, whole.
enum class FileSync { kBeforeRename, kLater };

// Replaces `path` by `content`; a new file gets `mode` (before the file-creation mask).
Result<> WriteFileAtomic(const std::string& path, const std::string& content, mode_t mode,
                         FileSync sync = FileSync::kBeforeRename);

// Flushes a file's content to the disk.
Result<> SyncFile(const std::string& path);

// True when the file's status can be read (following symbolic links).
bool IsFileExist(const std::string& path);

// A name from outside (a server, another program) that may be joined to a directory as one
// element: not empty, not "." or "..", no "/" and no control character.
bool IsPlainPathElement(std::string_view name);

// Makes `path` a directory private to this user (created 0700 with its missing parents) and
// checks it with lstat, whoever made it: a directory, not a symbolic link, owned by this
// user, and writable by nobody else. Fails with the reason otherwise.
Result<> EnsurePrivateDir(const std::string& path);

// The MD5 digest of the whole file as 32 lower-case hexadecimal digits.
Result<std::string> SumFileMd5(const std::string& path);

// The directory part of a path: "." for a bare name, "/" for a file at the root.
std::string DirOf(const std::string& path);

// Closes the descriptor it holds (if any) when it goes out of scope.
struct FdCloser {
    int fd = -1;
    FdCloser() = default;
    explicit FdCloser(int f) : fd(f) {}
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    ~FdCloser();
};

}  // namespace tavrin
