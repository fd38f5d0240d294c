/*
 * Byte-level text helpers for report lines: trimming of bytes up to 0x20, escaping of control
 * characters for display, a length-capped tail of a line, prefix tests, field cutting through
 * qel::ExtractField and strict integer parsing. The helpers work on UTF-8 bytes without decoding,
 * except that Rest counts characters by skipping continuation bytes and ShowControls recognises
 * the two-byte C1 forms.
 */
#include "console/core/Text.h"

#include <charconv>

#include "common/TolvUtils.h"

namespace qel::console {

namespace {

bool IsBlankOrControl(char c)
{
    // Bytes from 0x80 up are never trimmed, so multibyte characters stay whole.
    return static_cast<unsigned char>(c) <= 0x20;
}

// Bytes that continue a UTF-8 sequence do not begin a character.
bool BeginsCharacter(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

void AppendEscaped(std::string& shown, unsigned value)
{
    static const char digits[] = "0123456789ABCDEF";
    shown += "\\x";
    shown += digits[(value >> 4) & 15];
    shown += digits[value & 15];
}

}  // namespace

std::string ShowControls(std::string_view utf8)
{
    std::string shown;
    shown.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        // U+0080 to U+009F are 0xC2 followed by 0x80 to 0x9F.
        const auto next = i + 1 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0u;
        if (byte < 0x20 || byte == 0x7F) {
            AppendEscaped(shown, byte);
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            // The escape shows the C1 code point, not its lead byte: 0xC2 0x85 becomes "\x85", and
            // both bytes are consumed.
            AppendEscaped(shown, next);
            ++i;
        } else {
            shown += utf8[i];
        }
    }
    return shown;
}

std::string Trim(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsBlankOrControl(text[begin]))
        ++begin;
    while (end > begin && IsBlankOrControl(text[end - 1]))
        --end;
    return std::string(text.substr(begin, end - begin));
}

std::string Rest(std::string_view line, std::size_t prefixLength)
{
    if (prefixLength >= line.size())
        return {};
    std::string_view rest = line.substr(prefixLength);
    std::size_t end = 0;
    for (int characters = 0; end < rest.size(); ++end) {
        // Counts character starts; at the 256th start the loop stops before it, so at most 255
        // characters are kept, each with its continuation bytes.
        if (BeginsCharacter(rest[end]) && characters++ == 255)
            break;
    }
    return Trim(rest.substr(0, end));
}

bool BeginsWith(std::string_view text, std::string_view prefix)
{
    // substr clamps to the text's length, so a prefix longer than the text compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

std::string FieldCutter::Cut(std::string_view delimiter)
{
    std::string field;
    qel::ExtractField(delimiter, text_, field);
    return Trim(field);
}

int IndexOf(std::string_view text)
{
    int value = -1;
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, value);
    // A partial parse such as "12a" leaves last short of end and gives -1, as do overflow and
    // empty text; "-3" parses as -3.
    if (error != std::errc() || last != end || text.empty())
        return -1;
    return value;
}

}  // namespace qel::console
