#pragma once
// The system's own registry behind TRegistry (Windows): TRegistry hands every
// call to this when it was made without a file. Strings are in the ANSI code
// page, as the rest of the service keeps them.

#include <cstdint>
#include <memory>
#include <string>

namespace qel::reg {

class TSystemRegistry {
public:
    virtual ~TSystemRegistry() = default;
    virtual bool OpenKey(const std::string& key, bool canCreate) = 0;
    virtual void CloseKey() = 0;
    virtual bool KeyExists(const std::string& key) const = 0;
    virtual bool DeleteKey(const std::string& key) = 0;
    virtual bool ValueExists(const std::string& name) const = 0;
    virtual std::string ReadString(const std::string& name) const = 0;
    virtual std::int32_t ReadInteger(const std::string& name) const = 0;
    virtual void WriteString(const std::string& name, const std::string& value) = 0;
    virtual void WriteInteger(const std::string& name, std::int32_t value) = 0;
};

// HKEY_LOCAL_MACHINE through the Win32 registry functions.
std::shared_ptr<TSystemRegistry> OpenSystemRegistry();

}  // namespace qel::reg
