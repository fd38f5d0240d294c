#pragma once
// A fresh directory under the system's temporary directory, removed with all
// its content when the TempDir goes. Tests point QEL_CORVANE_HOME, QEL_REGISTRY
// and every other file at it.

#include <filesystem>
#include <string>
#include <string_view>

namespace qel::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // Path() / name; the file need not exist.
    std::filesystem::path File(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes the bytes exactly (creates or replaces the file).
void WriteFile(const std::filesystem::path& file, std::string_view bytes);
// The file's bytes; throws std::runtime_error when it cannot be read.
std::string ReadFile(const std::filesystem::path& file);

}  // namespace qel::test
