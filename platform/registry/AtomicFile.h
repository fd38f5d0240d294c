#pragma once
// Whole-file reads and atomic replacement, shared by the settings stores and the
// installer: a reader sees either the old file or the new one, never a torn one.

#include <chrono>
#include <optional>
#include <string>

namespace qel::reg {

// The file's bytes, or nothing when it does not exist. Other failures throw
// std::system_error naming the file.
std::optional<std::string> ReadFileIfExists(const std::string& path);

// Writes a temporary file in the same directory, flushes and syncs it, then
// renames it over path. An existing file's permissions and owner are kept; a
// new file gets newMode (settings hold the access code: owner only). Temporary
// files of path left behind by a writer that died are removed first, so call
// it with a TFileLock on path held where other writers may be at work. Throws
// std::system_error naming the file; path is untouched then.
void ReplaceFileAtomically(const std::string& path, const std::string& contents, unsigned newMode = 0600);

// An exclusive lock (flock) on the directory of a file, held while the object
// lives: writers that take it around their read-modify-write of the file
// never lose each other's update. Waits at most timeout for a writer in
// another process, then throws std::system_error.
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
