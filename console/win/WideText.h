#pragma once
// UTF-8 (the console core's texts) to and from UTF-16 (the wide Windows API).

#include <string>
#include <string_view>

namespace qel::console::win {

std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

}  // namespace qel::console::win
