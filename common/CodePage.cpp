#include "common/CodePage.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/Utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#ifdef _WIN32
#include "common/CodePageSystem.h"
#else
// Linux has no other pages: the constructor refuses them, so these never run.
namespace qel::codepage {
inline int SystemPage() { return 1252; }
inline bool SystemHasPage(int) { return false; }
inline std::u32string SystemDecode(int, std::string_view) { return {}; }
inline std::string SystemEncode(int, std::u32string_view) { return {}; }
}  // namespace qel::codepage
#endif

namespace qel {
namespace {

constexpr int kWindows1252 = 1252;
constexpr int kUtf8 = 65001;
#ifdef _WIN32
constexpr const char* kSupported = "supported: 1252, 65001 and the ANSI pages this system has";
#else
constexpr const char* kSupported = "supported: 1252, 65001";
#endif

// A page that the system converts (Windows), not our own tables.
bool IsSystemPage(int page) { return page != kWindows1252 && page != kUtf8; }
bool IsSupported(int page) { return !IsSystemPage(page) || codepage::SystemHasPage(page); }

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

// Plain text is handled a block at a time: 16 bytes with SSE2, else 8.
#if defined(__SSE2__)
constexpr std::size_t kBlock = 16;
#else
constexpr std::size_t kBlock = 8;
#endif

// How many of the kBlock bytes at p are ASCII before the first that is not
// (kBlock when all are).
std::size_t AsciiPrefix(const char* p)
{
#if defined(__SSE2__)
    const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return high == 0 ? kBlock : static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(high)));
#else
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const std::uint64_t high = word & 0x8080808080808080;
    if (high == 0)
        return kBlock;
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<std::size_t>(std::countr_zero(high)) / 8;
    else
        return static_cast<std::size_t>(std::countl_zero(high)) / 8;
#endif
}

// The position of the first byte at or after from that is not ASCII; size
// when there is none.
std::size_t NextNonAscii(const char* bytes, std::size_t from, std::size_t size)
{
    std::size_t i = from;
    for (; i + kBlock <= size; i += kBlock) {
        if (const std::size_t ascii = AsciiPrefix(bytes + i); ascii < kBlock)
            return i + ascii;
    }
    while (i < size && static_cast<unsigned char>(bytes[i]) < 0x80)
        ++i;
    return i;
}

// Writes the UTF-8 form of n bytes of 1252 at out, which has room for 3 * n
// bytes (the longest form), in one pass; returns where it ends. A block is
// stored whole and then only its ASCII part kept, so a run of plain text
// costs one load and one store per block; other bytes go through the table.
char* Write1252AsUtf8(const char* in, std::size_t n, char* out)
{
    for (std::size_t i = 0; i < n;) {
        if (i + kBlock <= n) {
            // Fits: what is written so far is at most 3 * i bytes.
            std::memcpy(out, in + i, kBlock);
            const std::size_t ascii = AsciiPrefix(in + i);
            out += ascii;
            i += ascii;
            if (ascii == kBlock)
                continue;
        } else if (static_cast<unsigned char>(in[i]) < 0x80) {
            *out++ = in[i++];
            continue;
        }
        const Utf8Sequence& s = kWindows1252Utf8[static_cast<unsigned char>(in[i++])];
        std::memcpy(out, s.bytes.data(), 3);
        out += s.size;
    }
    return out;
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
    const Utf8Lead shape = Utf8LeadOf(lead);
    const auto size = static_cast<std::size_t>(shape.following) + 1;
    bool wellFormed =
        shape.following > 0 && bytes.size() - i >= size && at(i + 1) >= shape.low && at(i + 1) <= shape.high;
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

void AppendAsUtf8(std::u32string_view text, std::string& out)
{
    for (const char32_t cp : text) {
        const Utf8Sequence s = EncodeUtf8(cp);
        out.append(s.bytes.data(), s.size);
    }
}

}  // namespace

CodePage CodePage::FromEnvironment()
{
    const char* value = std::getenv("QEL_CODEPAGE");
    // Unset, the page is the system's (always 1252 on Linux).
    if (value == nullptr || *value == '\0')
        return CodePage(codepage::SystemPage());
    const std::string_view text(value);
    int number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || !IsSupported(number))
        throw std::invalid_argument("QEL_CODEPAGE=\"" + std::string(text) + "\" is not a supported code page (" +
                                    kSupported + ")");
    return CodePage(number);
}

CodePage::CodePage(int number) : number_(number)
{
    if (!IsSupported(number))
        throw std::invalid_argument("code page " + std::to_string(number) + " is not supported (" + kSupported + ")");
}

std::u32string CodePage::Decode(std::string_view bytes) const
{
    if (IsSystemPage(number_))
        return codepage::SystemDecode(number_, bytes);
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
    if (IsSystemPage(number_)) {
        AppendAsUtf8(codepage::SystemDecode(number_, bytes), out);
        return;
    }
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

std::string_view CodePage::Utf8View(std::string_view bytes, std::string& scratch) const
{
    if (number_ == kUtf8)
        return bytes;
    if (IsSystemPage(number_)) {
        scratch.clear();
        AppendUtf8(bytes, scratch);
        return scratch;
    }
    const std::size_t ascii = NextNonAscii(bytes.data(), 0, bytes.size());
    if (ascii == bytes.size())
        return bytes;
    // Grown, never shrunk or cleared: a reused scratch costs nothing to prepare.
    if (scratch.size() < 3 * bytes.size())
        scratch.resize(3 * bytes.size());
    std::memcpy(scratch.data(), bytes.data(), ascii);
    const char* end = Write1252AsUtf8(bytes.data() + ascii, bytes.size() - ascii, scratch.data() + ascii);
    return {scratch.data(), static_cast<std::size_t>(end - scratch.data())};
}

std::string CodePage::Encode(std::u32string_view text) const
{
    if (IsSystemPage(number_))
        return codepage::SystemEncode(number_, text);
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
    if (IsSystemPage(number_))
        return Encode(CodePage(kUtf8).Decode(utf8));
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();)
        out += EncodeWindows1252(NextUtf8(utf8, i));
    return out;
}

bool CodePage::IsUtf8() const { return number_ == kUtf8; }

std::array<bool, 256> CodePage::LineBytes() const
{
    std::array<bool, 256> allowed{};
    for (int byte = 0; byte < 256; ++byte) {
        bool text = byte >= 0x20 && byte != 0x7F;
        if (number_ == kWindows1252) {
            const char32_t cp = Windows1252CodePoint(static_cast<unsigned char>(byte));
            text = text && !(cp >= 0x80 && cp <= 0x9F);
        } else if (number_ == kUtf8) {
            // 0xC0, 0xC1 and 0xF5..0xFF begin no well-formed sequence.
            text = text && !(byte == 0xC0 || byte == 0xC1 || byte >= 0xF5);
        }
        allowed[static_cast<std::size_t>(byte)] = text || byte == '\t' || byte == '\r' || byte == '\n';
    }
    return allowed;
}

}  // namespace qel
