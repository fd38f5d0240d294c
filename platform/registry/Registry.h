#pragma once
// The part of HKEY_LOCAL_MACHINE the system uses, kept in one text file in the
// regedit export format. Live like the real registry: OpenKey reads the file as
// it is now, and each write changes only the value written, in the file as it is
// now, replacing the file atomically. Written as UTF-8 with LF line ends; read
// also with CR LF, and as UTF-16LE with a byte-order mark, as regedit writes it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qel::reg {

// Malformed file, wrong value type, missing value, failed write: the message
// names the file, key or value.
class ERegistryException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TFileLock;
class TRegDocument;
struct TRegValue;
class TSystemRegistry;

class TRegistry {
public:
    // The registry file: QEL_REGISTRY, else /var/lib/qel-corvane/HKLM.reg. On
    // Windows QEL_REGISTRY, else empty: the system's own registry.
    static std::string DefaultPath();

    // An empty filePath (Windows only) means the system's own registry.
    // lockWait: how long a write waits for another writer's lock (zero on an
    // event loop: a lock held elsewhere is then an error at once).
    explicit TRegistry(std::string filePath = DefaultPath(),
                       std::chrono::milliseconds lockWait = std::chrono::seconds(10));

    // key is below HKEY_LOCAL_MACHINE, e.g. "\SYSTEM\CurrentControlSet\Services\QelCorvane".
    // Returns false when the key does not exist and canCreate is false.
    bool OpenKey(const std::string& key, bool canCreate);
    void CloseKey();
    bool KeyExists(const std::string& key) const;
    // Removes the key's section; false when there was none.
    bool DeleteKey(const std::string& key);

    // Value names compare without regard to case.
    bool ValueExists(const std::string& name) const;
    std::string ReadString(const std::string& name) const;  // REG_SZ
    std::int32_t ReadInteger(const std::string& name) const;  // REG_DWORD
    bool ReadBool(const std::string& name) const { return ReadInteger(name) != 0; }
    void WriteString(const std::string& name, const std::string& value);
    void WriteInteger(const std::string& name, std::int32_t value);
    void WriteBool(const std::string& name, bool value) { WriteInteger(name, value ? 1 : 0); }

    const std::string& FilePath() const { return path_; }

    // Writes made between BeginUpdate and EndUpdate are applied together, to
    // the file as it is at EndUpdate, in one atomic replace: a save of many
    // values costs one file write instead of one per value.
    void BeginUpdate();
    void EndUpdate();

private:
    std::string path_;
    std::chrono::milliseconds lockWait_;
    std::string currentKey_;  // empty when no key is open
    // The file as OpenKey (or the last write) found it; reads come from here.
    std::shared_ptr<const TRegDocument> snapshot_;
    // Changes waiting for EndUpdate (only while updating_).
    std::vector<std::function<void(TRegDocument&)>> pending_;
    bool updating_ = false;
    // Set when the system's registry serves every call instead of the file.
    std::shared_ptr<TSystemRegistry> system_;

    TRegDocument Load() const;
    std::unique_ptr<TFileLock> Lock() const;
    void Store(const TRegDocument& doc);
    const TRegValue& FindOpenValue(const std::string& name) const;
    void WriteValue(const std::string& name, const std::function<void(TRegDocument&)>& change);
};

}  // namespace qel::reg
