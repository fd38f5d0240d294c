// The version record of a Windows executable: its VERSIONINFO resource, read
// with GetFileVersionInfoW and VerQueryValueW.
#include "common/VersionRecord.h"

#include <windows.h>

#include <filesystem>
#include <vector>

namespace qel {

namespace {

// length counts wchar_t units and may include terminating nulls, which are stripped first. The
// first WideCharToMultiByte call only measures the UTF-8 size; the second fills a string of
// exactly that size.
std::string Utf8(const wchar_t* text, UINT length)
{
    std::wstring wide(text, length);
    while (!wide.empty() && wide.back() == L'\0')
        wide.pop_back();
    if (wide.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text8(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text8.data(), n, nullptr, nullptr);
    return text8;
}

// A string of the first translation the resource lists.
std::string QueryString(const std::vector<unsigned char>& block, const wchar_t* name)
{
    // The layout of one entry of the \VarFileInfo\Translation value: a language word, then a code
    // page word.
    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation* translations = nullptr;
    UINT size = 0;
    // A resource that lists no translation gives an empty string, not a failure of the whole
    // record.
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations), &size) ||
        size < sizeof(Translation))
        return {};
    wchar_t path[64];
    // Each word is printed as four lowercase hex digits: language 0x0409 with code page 0x04b0
    // gives "\StringFileInfo\040904b0\FileDescription".
    swprintf(path, 64, L"\\StringFileInfo\\%04x%04x\\%ls", translations[0].language, translations[0].codePage, name);
    wchar_t* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), path, reinterpret_cast<void**>(&value), &length) || value == nullptr)
        return {};
    return Utf8(value, length);
}

}  // namespace

std::optional<VersionRecord> ReadVersionRecord(const std::string& path)
{
    // Converting the UTF-8 path to wide characters may throw; that gives nullopt like an
    // unreadable file.
    std::wstring file;
    try {
        file = std::filesystem::path(path).wstring();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    DWORD ignored = 0;
    // A size of 0 means the file has no version resource or could not be read.
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0)
        return std::nullopt;
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data()))
        return std::nullopt;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The fixed block is used only when the query returned enough bytes and its signature matches.
    if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || fixed == nullptr ||
        length < sizeof(VS_FIXEDFILEINFO) || fixed->dwSignature != VS_FFI_SIGNATURE)
        return std::nullopt;
    VersionRecord record;
    // The same split as the ELF record: the high word of the MS value is Major, its low word
    // Minor, and likewise Release and Build from the LS value.
    record.Major = HIWORD(fixed->dwFileVersionMS);
    record.Minor = LOWORD(fixed->dwFileVersionMS);
    record.Release = HIWORD(fixed->dwFileVersionLS);
    record.Build = LOWORD(fixed->dwFileVersionLS);
    // A missing string leaves its field empty; the record is still returned with its version
    // numbers.
    record.FileDescription = QueryString(block, L"FileDescription");
    record.ProductName = QueryString(block, L"ProductName");
    return record;
}

}  // namespace qel
