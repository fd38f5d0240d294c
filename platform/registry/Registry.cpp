/*
 * Keeps HKEY_LOCAL_MACHINE keys and values as sections of a TRegDocument stored in one file. On
 * Windows, when constructed with an empty path, it instead forwards every call to a
 * TSystemRegistry. OpenKey loads the file into a shared snapshot that later reads use. Each write
 * becomes a closure in pending_, and EndUpdate applies the closures under the file lock: it
 * reloads the file, runs them, stores the result atomically and keeps it as the new snapshot.
 * Outside BeginUpdate, WriteValue calls EndUpdate at once, so each write is its own locked
 * read-modify-write.
 */
#include "platform/registry/Registry.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/registry/AtomicFile.h"
#include "platform/registry/RegFile.h"
#include "platform/registry/SystemRegistry.h"

namespace qel::reg {

namespace {

// Prefix of every section name; the key names callers pass are relative to it.
constexpr const char* kRootKey = "HKEY_LOCAL_MACHINE";

// "\SYSTEM\...\QelCorvane" -> "HKEY_LOCAL_MACHINE\SYSTEM\...\QelCorvane", the section name.
std::string SectionKey(const std::string& key)
{
    // Leading and trailing backslashes are dropped, so "\SYSTEM\X\" becomes "SYSTEM\X". An empty
    // key or one of only backslashes becomes "" and is refused below.
    const std::size_t first = key.find_first_not_of('\\');
    const std::size_t last = key.find_last_not_of('\\');
    const std::string relative = first == std::string::npos ? std::string() : key.substr(first, last - first + 1);
    // A doubled backslash would be an empty path part. Brackets and line breaks could not stay
    // inside a one-line bracketed section name.
    if (relative.empty() || relative.find("\\\\") != std::string::npos || relative.find_first_of("[]\r\n") != std::string::npos)
        throw ERegistryException("invalid registry key name \"" + key + "\"");
    return std::string(kRootKey) + "\\" + relative;
}

// Only feeds the type-mismatch messages of ReadString and ReadInteger.
const char* KindName(TRegValue::Kind kind)
{
    switch (kind) {
    case TRegValue::Kind::String: return "a string (REG_SZ)";
    case TRegValue::Kind::Dword: return "a number (REG_DWORD)";
    case TRegValue::Kind::Other: break;
    }
    return "of another type";
}

}  // namespace

std::string TRegistry::DefaultPath()
{
    // An empty QEL_REGISTRY counts as unset.
    const char* path = std::getenv("QEL_REGISTRY");
#ifdef _WIN32
    return (path != nullptr && *path != '\0') ? path : "";
#else
    return (path != nullptr && *path != '\0') ? path : "/var/lib/qel-corvane/HKLM.reg";
#endif
}

TRegistry::TRegistry(std::string filePath, std::chrono::milliseconds lockWait)
    : path_(std::move(filePath)), lockWait_(lockWait)
{
#ifdef _WIN32
    // Only on Windows with an empty path; every public method checks system_ first.
    if (path_.empty()) system_ = OpenSystemRegistry();
#endif
}

TRegDocument TRegistry::Load() const
{
    std::optional<std::string> bytes;
    try {
        // A missing file gives an empty document rather than an error; only a failed read throws.
        bytes = ReadFileIfExists(path_);
    } catch (const std::system_error& e) {
        throw ERegistryException(std::string("registry file: ") + e.what());
    }
    return bytes ? TRegDocument::Parse(*bytes, path_) : TRegDocument(path_);
}

// Every read-modify-write of the file holds this, so two writers (an install
// while the service runs, a second instance) never lose each other's update.
std::unique_ptr<TFileLock> TRegistry::Lock() const
{
    try {
        // Waits at most lockWait_ for another holder.
        return std::make_unique<TFileLock>(path_, lockWait_);
    } catch (const std::system_error& e) {
        throw ERegistryException(std::string("registry file: ") + e.what());
    }
}

void TRegistry::Store(const TRegDocument& doc)
{
    try {
        ReplaceFileAtomically(path_, doc.Text());
    } catch (const std::system_error& e) {
        throw ERegistryException(std::string("registry file: ") + e.what());
    }
}

bool TRegistry::OpenKey(const std::string& key, bool canCreate)
{
    if (system_) return system_->OpenKey(key, canCreate);
    const std::string section = SectionKey(key);
    // The first look is made without the lock, so opening an existing key never writes.
    auto doc = std::make_shared<TRegDocument>(Load());
    if (doc->FindSection(section) == nullptr) {
        if (!canCreate) return false;
        const std::filesystem::path dir = std::filesystem::path(path_).parent_path();
        std::error_code ec;
        // create_directories reports an existing directory as success, so only a real failure
        // throws.
        if (!dir.empty()) std::filesystem::create_directories(dir, ec);
        if (ec) throw ERegistryException("cannot create the directory of registry file " + path_ + ": " + ec.message());
        const auto lock = Lock();
        // Reloaded under the lock because another writer may have added the section since the
        // unlocked look; it is added only if still missing.
        doc = std::make_shared<TRegDocument>(Load());
        if (doc->FindSection(section) == nullptr) {
            doc->AddSection(section);
            Store(*doc);
        }
    }
    // Reads now come from this copy until the next write or OpenKey, so later edits by others are
    // not seen.
    currentKey_ = section;
    snapshot_ = std::move(doc);
    return true;
}

void TRegistry::CloseKey()
{
    if (system_) return system_->CloseKey();
    // Afterwards ValueExists returns false, and reads and writes throw "no key is open".
    currentKey_.clear();
    snapshot_.reset();
}

bool TRegistry::KeyExists(const std::string& key) const
{
    if (system_) return system_->KeyExists(key);
    // Reads the file afresh instead of the snapshot.
    return Load().FindSection(SectionKey(key)) != nullptr;
}

bool TRegistry::DeleteKey(const std::string& key)
{
    if (system_) return system_->DeleteKey(key);
    const std::string section = SectionKey(key);
    const auto lock = Lock();
    TRegDocument doc = Load();
    // Nothing to remove leaves the file untouched.
    if (!doc.RemoveKeyTree(section)) return false;
    Store(doc);
    // The open key is closed only if its section is gone; otherwise snapshot_ is not refreshed.
    if (!currentKey_.empty() && doc.FindSection(currentKey_) == nullptr) CloseKey();
    return true;
}

bool TRegistry::ValueExists(const std::string& name) const
{
    if (system_) return system_->ValueExists(name);
    // No open key reads as "no such value" rather than an error.
    if (!snapshot_) return false;
    const TRegSection* section = snapshot_->FindSection(currentKey_);
    return section != nullptr && TRegDocument::FindValue(*section, name) != nullptr;
}

const TRegValue& TRegistry::FindOpenValue(const std::string& name) const
{
    if (!snapshot_) throw ERegistryException("cannot read registry value \"" + name + "\" from " + path_ + ": no key is open");
    const TRegSection* section = snapshot_->FindSection(currentKey_);
    const TRegValue* value = section ? TRegDocument::FindValue(*section, name) : nullptr;
    if (value == nullptr)
        throw ERegistryException("registry value \"" + name + "\" not found in key " + currentKey_ + " (file " + path_ + ")");
    return *value;
}

std::string TRegistry::ReadString(const std::string& name) const
{
    if (system_) return system_->ReadString(name);
    const TRegValue& value = FindOpenValue(name);
    if (value.kind != TRegValue::Kind::String)
        throw ERegistryException("registry value \"" + name + "\" in key " + currentKey_ + " (file " + path_ + ") is " +
                                 KindName(value.kind) + ", not a string");
    return value.text;
}

std::int32_t TRegistry::ReadInteger(const std::string& name) const
{
    if (system_) return system_->ReadInteger(name);
    const TRegValue& value = FindOpenValue(name);
    if (value.kind != TRegValue::Kind::Dword)
        throw ERegistryException("registry value \"" + name + "\" in key " + currentKey_ + " (file " + path_ + ") is " +
                                 KindName(value.kind) + ", not a number");
    // The DWORD is kept unsigned, so 0xFFFFFFFF reads back as -1.
    return static_cast<std::int32_t>(value.dword);
}

// Re-reads the file, changes only this value and replaces the file, so values
// edited by hand since OpenKey survive.
void TRegistry::WriteValue(const std::string& name, const std::function<void(TRegDocument&)>& change)
{
    if (currentKey_.empty()) throw ERegistryException("cannot write registry value \"" + name + "\" to " + path_ + ": no key is open");
    pending_.push_back(change);
    // Outside BeginUpdate, the one change is written now.
    if (!updating_) EndUpdate();
}

// The system registry writes each value at once; there is nothing to gather.
void TRegistry::BeginUpdate() { updating_ = system_ == nullptr; }

void TRegistry::EndUpdate()
{
    updating_ = false;
    std::vector<std::function<void(TRegDocument&)>> changes;
    // pending_ is emptied before anything can throw, so a failed batch is dropped and not replayed
    // by the next EndUpdate.
    changes.swap(pending_);
    // With nothing queued, neither the lock nor the file is touched.
    if (changes.empty()) return;
    const auto lock = Lock();
    auto doc = std::make_shared<TRegDocument>(Load());
    // A key deleted since it was opened loses the whole batch.
    if (doc->FindSection(currentKey_) == nullptr)
        throw ERegistryException("cannot write registry values: key " + currentKey_ + " no longer exists in " + path_);
    // One value that cannot be written must not cost the others: they are
    // stored, and the failure names the ones that were not.
    std::string failures;
    for (const auto& change : changes) {
        try {
            change(*doc);
        } catch (const ERegistryException& e) {
            // Two failures give "first message; second message".
            failures += (failures.empty() ? "" : "; ") + std::string(e.what());
        }
    }
    // Stored even when some changes failed, so the ones that worked are kept.
    Store(*doc);
    snapshot_ = std::move(doc);
    if (!failures.empty()) throw ERegistryException(failures);
}

void TRegistry::WriteString(const std::string& name, const std::string& value)
{
    if (system_) return system_->WriteString(name, value);
    // The key is captured now, so a batched write goes to the key that was open when it was made,
    // even if OpenKey is called before EndUpdate.
    WriteValue(name, [key = currentKey_, name, value](TRegDocument& doc) { doc.SetString(key, name, value); });
}

void TRegistry::WriteInteger(const std::string& name, std::int32_t value)
{
    if (system_) return system_->WriteInteger(name, value);
    WriteValue(name, [key = currentKey_, name, value](TRegDocument& doc) {
        // A negative value is kept as its two's-complement DWORD: -1 becomes 0xFFFFFFFF.
        doc.SetDword(key, name, static_cast<std::uint32_t>(value));
    });
}

}  // namespace qel::reg
