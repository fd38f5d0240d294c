// HKEY_LOCAL_MACHINE through RegCreateKeyExW, RegOpenKeyExW, RegQueryValueExW
// and RegSetValueExW: the Windows back end of TRegistry.

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/registry/Registry.h"
#include "platform/registry/SystemRegistry.h"
#include "platform/system/System.h"

namespace qel::reg {

namespace {

using sys::Wide;

// Used only in key names for messages; the key handle used is HKEY_LOCAL_MACHINE itself.
constexpr const char* kRootName = "HKEY_LOCAL_MACHINE";

std::string Narrow(const std::wstring& wide)
{
    // An empty string returns at once; otherwise the first call measures the ANSI length and the
    // second fills the buffer.
    if (wide.empty())
        return {};
    const int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr, nullptr);
    return text;
}

std::string ErrorText(LONG error)
{
    wchar_t* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // through the pointer, hence the cast of &buffer; it is released with LocalFree below.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // When no message text exists for the code, the text is "error " followed by the number.
    std::wstring text = n ? std::wstring(buffer, n) : L"error " + std::to_wstring(error);
    LocalFree(buffer);
    // Strips trailing line ends and periods so the text fits mid-sentence: "Access is denied.\r\n"
    // becomes "Access is denied".
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.'))
        text.pop_back();
    return Narrow(text);
}

// "\SYSTEM\...\QelCorvane" -> "SYSTEM\...\QelCorvane", refused when empty or
// with an empty part, as the file back end refuses it.
std::wstring SubKey(const std::string& key)
{
    // Trims backslashes as the file back end does, but does not refuse brackets or line breaks.
    const std::size_t first = key.find_first_not_of('\\');
    const std::size_t last = key.find_last_not_of('\\');
    const std::string relative = first == std::string::npos ? std::string() : key.substr(first, last - first + 1);
    if (relative.empty() || relative.find("\\\\") != std::string::npos)
        throw ERegistryException("invalid registry key name \"" + key + "\"");
    return Wide(relative);
}

class TWinRegistry : public TSystemRegistry {
public:
    ~TWinRegistry() override { CloseKey(); }

    bool OpenKey(const std::string& key, bool canCreate) override
    {
        const std::wstring sub = SubKey(key);
        HKEY opened = nullptr;
        LONG result;
        // Both paths ask for read and write access, so a key the process may not write to throws
        // instead of returning false.
        if (canCreate)
            result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_READ | KEY_WRITE, nullptr, &opened, nullptr);
        else
            result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_READ | KEY_WRITE, &opened);
        // Only a missing key when not creating gives false; every other failure throws.
        if (result == ERROR_FILE_NOT_FOUND && !canCreate)
            return false;
        if (result != ERROR_SUCCESS)
            throw ERegistryException("cannot open registry key " + Name(key) + ": " + ErrorText(result));
        // The previous key is closed only after the new one opened, so a failed OpenKey leaves the
        // old key usable.
        CloseKey();
        key_ = opened;
        keyName_ = Name(key);
        return true;
    }

    void CloseKey() override
    {
        if (key_ != nullptr)
            RegCloseKey(key_);
        key_ = nullptr;
        keyName_.clear();
    }

    bool KeyExists(const std::string& key) const override
    {
        HKEY opened = nullptr;
        // Opened read-only and closed at once; only "not found" counts as absent, other errors
        // throw.
        const LONG result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, SubKey(key).c_str(), 0, KEY_READ, &opened);
        if (result == ERROR_SUCCESS)
            RegCloseKey(opened);
        else if (result != ERROR_FILE_NOT_FOUND)
            throw ERegistryException("cannot open registry key " + Name(key) + ": " + ErrorText(result));
        return result == ERROR_SUCCESS;
    }

    bool DeleteKey(const std::string& key) override
    {
        const std::wstring sub = SubKey(key);
        // The open handle is closed first when that very key is deleted; Name makes "\A" and "A"
        // compare equal.
        if (keyName_ == Name(key))
            CloseKey();
        // Removes the key with all its subkeys and values.
        const LONG result = RegDeleteTreeW(HKEY_LOCAL_MACHINE, sub.c_str());
        if (result == ERROR_FILE_NOT_FOUND)
            return false;
        if (result != ERROR_SUCCESS)
            throw ERegistryException("cannot delete registry key " + Name(key) + ": " + ErrorText(result));
        return true;
    }

    bool ValueExists(const std::string& name) const override
    {
        // With no key open this is false rather than an error.
        return key_ != nullptr && RegQueryValueExW(key_, Wide(name).c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    }

    std::string ReadString(const std::string& name) const override
    {
        DWORD type = 0;
        std::vector<unsigned char> data = Query(name, type);
        // REG_EXPAND_SZ is accepted and returned without expanding its variables.
        if (type != REG_SZ && type != REG_EXPAND_SZ)
            throw ERegistryException("registry value \"" + name + "\" in key " + keyName_ + " is not a string");
        // The byte count is turned into whole wide characters; an odd last byte is dropped.
        std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
        // The stored terminator (or several) is not part of the value.
        while (!text.empty() && text.back() == L'\0')
            text.pop_back();
        return Narrow(text);
    }

    std::int32_t ReadInteger(const std::string& name) const override
    {
        DWORD type = 0;
        std::vector<unsigned char> data = Query(name, type);
        // Refuses a REG_DWORD whose data is not exactly four bytes.
        if (type != REG_DWORD || data.size() != sizeof(DWORD))
            throw ERegistryException("registry value \"" + name + "\" in key " + keyName_ + " is not a number");
        DWORD value = 0;
        std::memcpy(&value, data.data(), sizeof value);
        return static_cast<std::int32_t>(value);
    }

    void WriteString(const std::string& name, const std::string& value) override
    {
        const std::wstring wide = Wide(value);
        // The size counts the terminator: "ab" gives 3 wide characters, that is 6 bytes.
        Set(name, REG_SZ, wide.c_str(), static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
    }

    void WriteInteger(const std::string& name, std::int32_t value) override
    {
        const DWORD dword = static_cast<DWORD>(value);
        Set(name, REG_DWORD, &dword, sizeof dword);
    }

private:
    static std::string Name(const std::string& key)
    {
        // std::min keeps substr in range when the key is all backslashes (find_first_not_of gives
        // npos); the name is then "HKEY_LOCAL_MACHINE\".
        return std::string(kRootName) + "\\" + key.substr(std::min(key.find_first_not_of('\\'), key.size()));
    }

    void RequireKey(const std::string& name, const char* what) const
    {
        if (key_ == nullptr)
            throw ERegistryException(std::string("cannot ") + what + " registry value \"" + name + "\": no key is open");
    }

    std::vector<unsigned char> Query(const std::string& name, DWORD& type) const
    {
        RequireKey(name, "read");
        const std::wstring wide = Wide(name);
        DWORD size = 0;
        // With no buffer, this call only reports the type and the needed size.
        LONG result = RegQueryValueExW(key_, wide.c_str(), nullptr, &type, nullptr, &size);
        std::vector<unsigned char> data;
        // The value can grow between the two calls.
        for (int attempt = 0; attempt < 4 && result == ERROR_SUCCESS; ++attempt) {
            // ERROR_MORE_DATA leaves the new size in size, and the loop retries up to four times.
            data.resize(size);
            result = RegQueryValueExW(key_, wide.c_str(), nullptr, &type, data.data(), &size);
            if (result == ERROR_SUCCESS) {
                // Shrinks to the byte count actually returned.
                data.resize(size);
                return data;
            }
            if (result == ERROR_MORE_DATA)
                result = ERROR_SUCCESS;
        }
        // A missing value gets its own message; other errors carry the system's text.
        if (result == ERROR_FILE_NOT_FOUND)
            throw ERegistryException("registry value \"" + name + "\" not found in key " + keyName_);
        throw ERegistryException("cannot read registry value \"" + name + "\" in key " + keyName_ + ": " + ErrorText(result));
    }

    void Set(const std::string& name, DWORD type, const void* data, DWORD size)
    {
        RequireKey(name, "write");
        const LONG result = RegSetValueExW(key_, Wide(name).c_str(), 0, type, static_cast<const BYTE*>(data), size);
        if (result != ERROR_SUCCESS)
            throw ERegistryException("cannot write registry value \"" + name + "\" in key " + keyName_ + ": " +
                                     ErrorText(result));
    }

    // Owned handle; null means no key is open. Released by CloseKey and the destructor.
    HKEY key_ = nullptr;
    std::string keyName_;
};

}  // namespace

std::shared_ptr<TSystemRegistry> OpenSystemRegistry() { return std::make_shared<TWinRegistry>(); }

}  // namespace qel::reg
