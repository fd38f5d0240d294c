#include "common/CodePage.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qel {
namespace {

constexpr int kWindows1252 = 1252;
constexpr int kUtf8 = 65001;
constexpr const char* kSupported = "supported: 1252, 65001";

// Bytes that are not well-formed UTF-8 decode to U+DC00 + byte.
constexpr char32_t kEscapeBase = 0xDC00;

// Windows' mapping of 0x80..0x9F; every other byte is its own code point.
constexpr std::array<char32_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98
};

constexpr char32_t Windows1252CodePoint(unsigned char byte)
{
    return byte >= 0x80 && byte <= 0x9F ? kWindows1252High[byte - 0x80] : char32_t{byte};
}

struct Utf8Sequence {
    std::array<char, 4> bytes{};
    unsigned char size = 0;
};

constexpr Utf8Sequence EncodeUtf8(char32_t cp)
{
    Utf8Sequence s;
    if (cp < 0x80) {
        s.bytes = {static_cast<char>(cp)};
        s.size = 1;
    } else if (cp < 0x800) {
        s.bytes = {static_cast<char>(0xC0 | cp >> 6), static_cast<char>(0x80 | (cp & 0x3F))};
        s.size = 2;
    } else if (cp < 0x10000) {
        s.bytes = {static_cast<char>(0xE0 | cp >> 12), static_cast<char>(0x80 | (cp >> 6 & 0x3F)),
                   static_cast<char>(0x80 | (cp & 0x3F))};
        s.size = 3;
    } else {
        s.bytes = {static_cast<char>(0xF0 | cp >> 18), static_cast<char>(0x80 | (cp >> 12 & 0x3F)),
                   static_cast<char>(0x80 | (cp >> 6 & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        s.size = 4;
    }
    return s;
}

// The UTF-8 form of every byte of 1252, so that the relay's per-line
// conversion is a table look-up.
constexpr std::array<Utf8Sequence, 256> kWindows1252Utf8 = [] {
    std::array<Utf8Sequence, 256> table{};
    for (int b = 0; b < 256; ++b)
        table[b] = EncodeUtf8(Windows1252CodePoint(static_cast<unsigned char>(b)));
    return table;
}();

// The position of the first byte at or after from that is not ASCII; size
// when there is none. Plain text is skipped a block at a time.
std::size_t NextNonAscii(const char* bytes, std::size_t from, std::size_t size)
{
    std::size_t i = from;
#if defined(__SSE2__)
    for (; i + 16 <= size; i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        if (const int high = _mm_movemask_epi8(block); high != 0) return i + std::countr_zero(static_cast<unsigned>(high));
    }
#endif
    constexpr std::uint64_t kHighBits = 0x8080808080808080;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        if (const std::uint64_t high = word & kHighBits; high != 0) {
            if constexpr (std::endian::native == std::endian::little) return i + std::countr_zero(high) / 8;
            else return i + std::countl_zero(high) / 8;
        }
    }
    while (i < size && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    return i;
}

// Decodes the code point at bytes[i] and advances i. A byte that does not
// start a well-formed sequence (overlong forms, surrogates and values above
// U+10FFFF are not well formed) decodes alone to U+DC00 + byte.
char32_t NextUtf8(std::string_view bytes, std::size_t& i)
{
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = at(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t size = 0;
    unsigned char low = 0x80;   // bounds of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    }
    bool wellFormed = size != 0 && bytes.size() - i >= size && at(i + 1) >= low && at(i + 1) <= high;
    for (std::size_t k = 2; wellFormed && k < size; ++k)
        wellFormed = at(i + k) >= 0x80 && at(i + k) <= 0xBF;
    if (!wellFormed) {
        ++i;
        return kEscapeBase + lead;
    }
    char32_t cp = lead & (0x7F >> size);
    for (std::size_t k = 1; k < size; ++k)
        cp = cp << 6 | (at(i + k) & 0x3F);
    i += size;
    return cp;
}

bool IsEscapedByte(char32_t cp)
{
    return cp >= kEscapeBase + 0x80 && cp <= kEscapeBase + 0xFF;
}

char EncodeWindows1252(char32_t cp)
{
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF))
        return static_cast<char>(cp);
    if (IsEscapedByte(cp))
        return static_cast<char>(cp - kEscapeBase);
    for (std::size_t k = 0; k < kWindows1252High.size(); ++k) {
        if (kWindows1252High[k] == cp)
            return static_cast<char>(0x80 + k);
    }
    return '?';
}

void AppendEncoded(int page, char32_t cp, std::string& out)
{
    if (page == kWindows1252) {
        out += EncodeWindows1252(cp);
    } else if (IsEscapedByte(cp)) {
        out += static_cast<char>(cp - kEscapeBase);
    } else if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        out += '?';
    } else {
        const Utf8Sequence s = EncodeUtf8(cp);
        out.append(s.bytes.data(), s.size);
    }
}

}  // namespace

CodePage CodePage::FromEnvironment()
{
    const char* value = std::getenv("QEL_CODEPAGE");
    if (value == nullptr || *value == '\0')
        return CodePage(kWindows1252);
    const std::string_view text(value);
    int number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || (number != kWindows1252 && number != kUtf8))
        throw std::invalid_argument("QEL_CODEPAGE=\"" + std::string(text) + "\" is not a supported code page (" +
                                    kSupported + ")");
    return CodePage(number);
}

CodePage::CodePage(int number) : number_(number)
{
    if (number != kWindows1252 && number != kUtf8)
        throw std::invalid_argument("code page " + std::to_string(number) + " is not supported (" + kSupported + ")");
}

std::u32string CodePage::Decode(std::string_view bytes) const
{
    std::u32string text;
    text.reserve(bytes.size());
    if (number_ == kWindows1252) {
        for (const char c : bytes)
            text += Windows1252CodePoint(static_cast<unsigned char>(c));
    } else {
        for (std::size_t i = 0; i < bytes.size();)
            text += NextUtf8(bytes, i);
    }
    return text;
}

std::string CodePage::ToUtf8(std::string_view bytes) const
{
    std::string out;
    AppendUtf8(bytes, out);
    return out;
}

void CodePage::AppendUtf8(std::string_view bytes, std::string& out) const
{
    if (number_ == kUtf8) {
        out.append(bytes);
        return;
    }
    // The relay calls this for every read of a feed, whose text is nearly all
    // ASCII: runs of ASCII are found a block at a time and copied whole, and
    // only the other bytes go through the table. Size first, so that the
    // output grows once.
    const char* in = bytes.data();
    const std::size_t size = bytes.size();
    std::size_t extra = 0;
    for (std::size_t i = NextNonAscii(in, 0, size); i < size; i = NextNonAscii(in, i + 1, size))
        extra += kWindows1252Utf8[static_cast<unsigned char>(in[i])].size - 1;
    if (extra == 0) {
        out.append(bytes);
        return;
    }
    const std::size_t start = out.size();
    out.resize(start + size + extra);
    char* p = out.data() + start;
    for (std::size_t i = 0; i < size;) {
        const std::size_t high = NextNonAscii(in, i, size);
        std::memcpy(p, in + i, high - i);
        p += high - i;
        if (high == size)
            break;
        const Utf8Sequence& s = kWindows1252Utf8[static_cast<unsigned char>(in[high])];
        std::memcpy(p, s.bytes.data(), s.size);
        p += s.size;
        i = high + 1;
    }
}

std::string CodePage::Encode(std::u32string_view text) const
{
    std::string out;
    out.reserve(text.size());
    for (const char32_t cp : text)
        AppendEncoded(number_, cp, out);
    return out;
}

std::string CodePage::FromUtf8(std::string_view utf8) const
{
    if (number_ == kUtf8)
        return std::string(utf8);
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();)
        out += EncodeWindows1252(NextUtf8(utf8, i));
    return out;
}

}  // namespace qel
