#pragma once
// Whole-file reads and atomic replacement, shared by the settings stores and the
// installer: a reader sees either the old file or the new one, never a torn one.
// All of them refuse (std::system_error) a file whose directory users other
// than this one (and root) can write to or own.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace qel::reg {

// A settings file is never larger than this.
inline constexpr std::size_t kMaxFileSize = 1024 * 1024;

// The file's bytes, or nothing when it does not exist. A symbolic link counts
// as absent and is never followed; anything but a regular file (a device, a
// pipe, a directory) and a file over kMaxFileSize are errors. Failures throw
// std::system_error naming the file.
std::optional<std::string> ReadFileIfExists(const std::string& path);

// Writes a temporary file in the same directory, flushes and syncs it, then
// renames it over path. An existing file's owner is kept; the file always
// gets newMode, whatever mode it had (settings hold the access code: owner
// only). A
// symbolic link at path counts as absent: it is replaced, never followed,
// and nothing of its target is taken over. Temporary
// files of path left behind by a writer that died are removed first, so call
// it with a TFileLock on path held where other writers may be at work. Throws
// std::system_error naming the file; path is untouched then.
void ReplaceFileAtomically(const std::string& path, const std::string& contents, unsigned newMode = 0600);

// An exclusive lock on a file's own lock file (".name.lock" beside it,
// created owner-only, never through a link, and refused unless it is a
// regular file of this user, or for root of the directory's owner; one that
// root makes in another user's directory goes to that user), held while the
// object lives: writers that take
// it around their read-modify-write of the file never lose each other's
// update. Waits at most timeout for a writer in another process (zero: one
// try, for callers on an event loop), then throws std::system_error.
class TFileLock {
public:
    explicit TFileLock(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~TFileLock();
    TFileLock(const TFileLock&) = delete;
    TFileLock& operator=(const TFileLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace qel::reg
