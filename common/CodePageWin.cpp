/*
 * Converts pages other than 1252 and 65001 through the Windows API by way of UTF-16. SystemDecode
 * turns the bytes into UTF-16 and then joins surrogate pairs into code points. SystemEncode
 * narrows code points to UTF-16 units before converting them to bytes. Each conversion calls the
 * API twice: once with no buffer to learn the length, then again to fill a buffer of that size.
 */
#include "common/CodePageSystem.h"

#include <windows.h>

namespace qel::codepage {

int SystemPage() { return static_cast<int>(GetACP()); }

bool SystemHasPage(int page) { return page > 0 && IsValidCodePage(static_cast<UINT>(page)); }

std::u32string SystemDecode(int page, std::string_view bytes)
{
    std::u32string text;
    // Empty input returns an empty result without calling the converter.
    if (bytes.empty())
        return text;
    const int n = MultiByteToWideChar(static_cast<UINT>(page), 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(static_cast<UINT>(page), 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
    text.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const char32_t unit = static_cast<char16_t>(wide[i]);
        // A high surrogate followed by a low one joins into one code point: D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A lone or unpaired surrogate passes through as
        // its own unit.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < wide.size()) {
            const char32_t low = static_cast<char16_t>(wide[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                text += 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                ++i;
                continue;
            }
        }
        text += unit;
    }
    return text;
}

std::string SystemEncode(int page, std::u32string_view text)
{
    std::wstring wide;
    wide.reserve(text.size());
    // No ANSI page holds a code point beyond U+FFFF: one '?' each, as the
    // 1252 table gives, rather than one per UTF-16 unit.
    for (const char32_t cp : text)
        wide += static_cast<wchar_t>(cp > 0xFFFF || (cp >= 0xD800 && cp <= 0xDFFF) ? U'?' : cp);
    std::string bytes;
    if (wide.empty())
        return bytes;
    const int n = WideCharToMultiByte(static_cast<UINT>(page), 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
    bytes.resize(static_cast<std::size_t>(n));
    WideCharToMultiByte(static_cast<UINT>(page), 0, wide.data(), static_cast<int>(wide.size()), bytes.data(), n, nullptr,
                        nullptr);
    return bytes;
}

}  // namespace qel::codepage
