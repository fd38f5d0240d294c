#pragma once
// Whole-file reads and atomic replacement, shared by the settings stores and the
// installer: a reader sees either the old file or the new one, never a torn one.

#include <optional>
#include <string>

namespace qel::reg {

// The file's bytes, or nothing when it does not exist. Other failures throw
// std::system_error naming the file.
std::optional<std::string> ReadFileIfExists(const std::string& path);

// Writes a temporary file in the same directory, flushes and syncs it, then
// renames it over path. An existing file's permissions are kept; a new file
// gets newMode. Throws std::system_error naming the file; path is untouched then.
void ReplaceFileAtomically(const std::string& path, const std::string& contents, unsigned newMode = 0644);

}  // namespace qel::reg
