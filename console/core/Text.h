#pragma once
// Text rules of the console: trimming as the window's language trims, and
// cutting the fields of a report line apart. Texts are UTF-8.

#include <string>
#include <string_view>

namespace qel::console {

// Removes blanks and control characters (bytes up to 0x20) from both ends;
// other white space, such as a no-break space, stays.
std::string Trim(std::string_view text);

// The at most 255 characters of line that follow its first prefixLength
// bytes, trimmed.
std::string Rest(std::string_view line, std::size_t prefixLength);

// utf8 with every control character (C0, DEL and the C1 range U+0080 to
// U+009F, which code page 1252 decodes five of its bytes to) shown as "\xNN",
// as the service shows them: a peer's text must not move a terminal's cursor
// or break a label's line.
std::string ShowControls(std::string_view utf8);

// True when text begins with prefix (exact, case-sensitive).
bool BeginsWith(std::string_view text, std::string_view prefix);

// Walks the fields of a text from left to right with ExtractField.
class FieldCutter {
public:
    explicit FieldCutter(std::string_view text) : text_(text) {}

    // The text up to the delimiter's first occurrence, trimmed; the rest of
    // the text keeps what follows that occurrence.
    std::string Cut(std::string_view delimiter);

private:
    std::string text_;
};

// The whole text read as a decimal integer; -1 when it is not one or does
// not fit an int.
int IndexOf(std::string_view text);

}  // namespace qel::console
