#pragma once
// The system's own conversions for the ANSI code pages other than 1252 and
// 65001 (Windows only: MultiByteToWideChar and WideCharToMultiByte).

#include <string>
#include <string_view>

namespace qel::codepage {

// GetACP(): the page the system is set to.
int SystemPage();
// True when the system can convert page (IsValidCodePage).
bool SystemHasPage(int page);
// Decodes bytes of page; a byte the page does not define becomes what the
// system maps it to.
std::u32string SystemDecode(int page, std::string_view bytes);
// Encodes code points in page, '?' for what the page cannot hold.
std::string SystemEncode(int page, std::u32string_view text);

}  // namespace qel::codepage
