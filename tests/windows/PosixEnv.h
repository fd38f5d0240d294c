#pragma once
// setenv and unsetenv, which the platform-independent tests use, on Windows'
// C runtime. Forced into every Windows test source.

#include <cstdlib>
#include <string>

inline int setenv(const char* name, const char* value, int overwrite)
{
    if (!overwrite && std::getenv(name) != nullptr) return 0;
    return _putenv_s(name, value);
}

inline int unsetenv(const char* name) { return _putenv_s(name, ""); }

// For a std::filesystem::path's c_str(), which is wide on Windows.
inline int setenv(const char* name, const wchar_t* value, int overwrite)
{
    if (!overwrite && std::getenv(name) != nullptr) return 0;
    std::wstring wideName;
    for (const char* p = name; *p != '\0'; ++p) wideName += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    return _wputenv_s(wideName.c_str(), value);
}
