#pragma once
// INI files: read a key with a default, write a key (the file is rewritten
// atomically, other sections and keys kept).

#include <chrono>
#include <stdexcept>
#include <string>

namespace qel::ini {

// Malformed or unreadable/unwritable file; the message names the file.
class EIniException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TIniFile {
public:
    // lockWait: how long a write waits for another writer's lock (zero on an
    // event loop: a lock held elsewhere is then an error at once).
    explicit TIniFile(std::string path, std::chrono::milliseconds lockWait = std::chrono::seconds(10));
    std::string ReadString(const std::string& section, const std::string& key, const std::string& defaultValue) const;
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    const std::string& FileName() const { return path_; }

private:
    std::string path_;
    std::chrono::milliseconds lockWait_;
};

}  // namespace qel::ini
