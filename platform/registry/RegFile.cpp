/*
 * Parses a regedit export into a vector of lines plus an index of sections and values, and edits
 * the export by changing lines only. Parse decodes the bytes to UTF-8 and splits them into lines.
 * Index then checks every line and records, for each [key], its line range and the ranges of its
 * value entries. Every editing method rewrites lines_ and then calls Index again, so the index
 * always describes the current lines and a malformed result throws. Key and value names are
 * matched case-insensitively through Fold.
 */
#include "platform/registry/RegFile.h"

#include <algorithm>
#include <cstdio>

#include "platform/registry/Registry.h"

namespace qel::reg {

namespace {

// Only ASCII A-Z are folded; bytes of UTF-8 sequences pass unchanged, so non-ASCII letters compare
// with case.
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameText(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Fold(x) == Fold(y); });
}

bool StartsWithText(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeft(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    return s;
}

std::string_view TrimRight(std::string_view s)
{
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

[[noreturn]] void ThrowMalformed(const std::string& path, std::size_t lineNumber, const std::string& reason)
{
    throw ERegistryException("malformed registry file " + path + ", line " + std::to_string(lineNumber) + ": " + reason);
}

// Encodes one code point of at most 0x10FFFF in 1 to 4 bytes: 0xE9 becomes C3 A9 and 0x20AC
// becomes E2 82 AC.
void AppendUtf8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// regedit writes UTF-16LE with a byte-order mark; the rest of this program works in UTF-8.
std::string Utf16LeToUtf8(std::string_view bytes, const std::string& path)
{
    // Each code unit is two bytes, low byte first, so an odd length cannot be UTF-16.
    if (bytes.size() % 2 != 0) throw ERegistryException("malformed registry file " + path + ": odd number of bytes in UTF-16 text");
    std::string out;
    out.reserve(bytes.size() / 2);
    // Counts LFs so that an unpaired surrogate is reported with the same 1-based line number Index
    // would use.
    std::size_t lineNumber = 1;
    auto unit = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
    };
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t cp = unit(i);
        // A high surrogate followed by a low one forms one code point and both units are consumed:
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 2 < bytes.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            ThrowMalformed(path, lineNumber, "unpaired UTF-16 surrogate");
        }
        if (cp == '\n') ++lineNumber;
        AppendUtf8(out, cp);
    }
    return out;
}

// Reads a quoted text starting at s[0] == '"'; returns the unescaped text and
// leaves rest after the closing quote. Only \\ and \" are escapes.
std::string ParseQuoted(std::string_view s, std::string_view& rest, const std::string& path, std::size_t lineNumber)
{
    std::string out;
    // Starts at 1 to skip the opening quote; for the input "a\"b"=x the result is a"b and rest
    // becomes =x.
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            rest = s.substr(i + 1);
            return out;
        }
        if (c == '\\') {
            // Any other backslash, or one at the end of the line, is refused rather than kept, so
            // Quote and ParseQuoted stay exact inverses.
            if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"'))
                ThrowMalformed(path, lineNumber, "a backslash in a quoted text must be written \\\\");
            out += s[++i];
        } else {
            out += c;
        }
    }
    ThrowMalformed(path, lineNumber, "missing closing quote");
}

// Escapes only backslash and quote, the two escapes ParseQuoted accepts; line breaks are refused
// later by SetValueLine.
std::string Quote(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (Fold(c) >= 'a' && Fold(c) <= 'f'); }

bool ContinuesOnNextLine(std::string_view line)
{
    line = TrimRight(line);
    return !line.empty() && line.back() == '\\';
}

// Matches the key itself or any subkey: for key HKLM\A, HKLM\A\B matches because a backslash
// follows the prefix, but HKLM\AB does not.
bool InKeyTree(std::string_view sectionKey, std::string_view key)
{
    return SameText(sectionKey, key) || (sectionKey.size() > key.size() && sectionKey[key.size()] == '\\' && StartsWithText(sectionKey, key));
}

}  // namespace

// The header and one blank line are exactly what Index accepts as a document with no sections.
TRegDocument::TRegDocument(std::string path) : path_(std::move(path)), lines_{std::string(kRegFileHeader), ""} { Index(); }

TRegDocument TRegDocument::Parse(std::string_view bytes, std::string path)
{
    std::string text;
    // FF FE selects UTF-16LE; EF BB BF is a UTF-8 mark and is dropped; anything else is taken as
    // UTF-8 without decoding checks.
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE')
        text = Utf16LeToUtf8(bytes.substr(2), path);
    else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
        text = bytes.substr(3);
    else
        text = bytes;

    TRegDocument doc(std::move(path));
    // Blank or whitespace-only input keeps the default two lines, so Text() still yields the
    // header for an empty file.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return doc;

    doc.lines_.clear();
    std::size_t start = 0;
    // A final LF adds no empty line because the loop stops once start reaches the end; Text()
    // writes the LF back, so "A\nB\n" round-trips unchanged.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // CRs before the LF belong to the line end: one for CR LF, more for
        // a CR LF file that was converted once more.
        while (!line.empty() && line.back() == '\r') line.pop_back();
        doc.lines_.push_back(std::move(line));
        start = end + 1;
    }
    doc.Index();
    return doc;
}

// Builds the section and value index from lines_, checking every line.
void TRegDocument::Index()
{
    // Rebuilt from scratch on each call, so section and value pointers handed out earlier are
    // invalid after any edit.
    sections_.clear();
    if (lines_.empty() || TrimRight(lines_[0]) != kRegFileHeader)
        ThrowMalformed(path_, 1, "the first line must be \"" + std::string(kRegFileHeader) + "\"");

    // Stored line indexes are 0-based and start after the header; messages use i + 1.
    for (std::size_t i = 1; i < lines_.size(); ++i) {
        const std::size_t lineNumber = i + 1;
        const std::string_view line = Trim(lines_[i]);
        if (line.empty() || line.front() == ';') continue;

        if (line.front() == '[') {
            if (line.back() != ']') ThrowMalformed(path_, lineNumber, "key name without closing ']'");
            const std::string_view key = Trim(line.substr(1, line.size() - 2));
            if (key.empty()) ThrowMalformed(path_, lineNumber, "empty key name");
            // The previous section ends where this header starts, and the last one keeps
            // lines_.size(); comments and blank lines before a header thus belong to the section
            // above.
            if (!sections_.empty()) sections_.back().endLine = i;
            sections_.push_back(TRegSection{std::string(key), i, lines_.size(), {}});
            continue;
        }
        if (sections_.empty()) ThrowMalformed(path_, lineNumber, "value outside any [key] section");

        TRegValue value;
        value.firstLine = i;
        std::string_view rest;
        // A leading @ is the default value and leaves name empty, matching how SetString writes an
        // empty name.
        if (line.front() == '@') {
            rest = line.substr(1);
        } else if (line.front() == '"') {
            value.name = ParseQuoted(line, rest, path_, lineNumber);
        } else {
            ThrowMalformed(path_, lineNumber, "expected \"Name\"=data, [key] or a ; comment");
        }
        rest = TrimLeft(rest);
        if (rest.empty() || rest.front() != '=') ThrowMalformed(path_, lineNumber, "missing '=' after the value name");
        const std::string_view data = TrimLeft(rest.substr(1));

        if (!data.empty() && data.front() == '"') {
            value.kind = TRegValue::Kind::String;
            std::string_view after;
            value.text = ParseQuoted(data, after, path_, lineNumber);
            if (!Trim(after).empty()) ThrowMalformed(path_, lineNumber, "text after the closing quote");
        } else if (StartsWithText(data, "dword:")) {
            value.kind = TRegValue::Kind::Dword;
            const std::string_view digits = Trim(data.substr(6));
            // At most 8 hex digits fit in 32 bits, so stoul cannot overflow; dword:a reads as 10.
            if (digits.empty() || digits.size() > 8 || !std::all_of(digits.begin(), digits.end(), IsHexDigit))
                ThrowMalformed(path_, lineNumber, "a dword must be 1 to 8 hexadecimal digits");
            value.dword = static_cast<std::uint32_t>(std::stoul(std::string(digits), nullptr, 16));
        } else if (data == "-" || (StartsWithText(data, "hex") && data.size() > 3 && (data[3] == ':' || data[3] == '('))) {
            value.kind = TRegValue::Kind::Other;
            while (ContinuesOnNextLine(lines_[i]) && i + 1 < lines_.size()) ++i;
        } else {
            ThrowMalformed(path_, lineNumber, "unrecognised value data (expected \"text\", dword: or hex:)");
        }
        value.endLine = i + 1;
        sections_.back().values.push_back(std::move(value));
    }
}

// Every line, the last included, gets an LF; CRs removed by Parse are not restored.
std::string TRegDocument::Text() const
{
    std::string out;
    for (const std::string& line : lines_) {
        out += line;
        out += '\n';
    }
    return out;
}

const TRegSection* TRegDocument::FindSection(std::string_view key) const
{
    for (const TRegSection& section : sections_)
        if (SameText(section.key, key)) return &section;
    return nullptr;
}

const TRegValue* TRegDocument::FindValue(const TRegSection& section, std::string_view name)
{
    const TRegValue* found = nullptr;
    // Does not stop at the first match: a later duplicate overwrites found.
    for (const TRegValue& value : section.values)
        if (SameText(value.name, name)) found = &value;
    return found;
}

void TRegDocument::AddSection(const std::string& key)
{
    // A blank line is added first unless the document already ends with one, keeping sections one
    // blank line apart.
    if (!lines_.empty() && !Trim(lines_.back()).empty()) lines_.emplace_back();
    lines_.push_back("[" + key + "]");
    lines_.emplace_back();
    Index();
}

bool TRegDocument::RemoveKeyTree(std::string_view key)
{
    bool removed = false;
    // Sections are visited from last to first: erasing a later range does not shift the stored
    // line numbers of earlier ones, which are still used before Index runs.
    for (auto it = sections_.rbegin(); it != sections_.rend(); ++it) {
        if (!InKeyTree(it->key, key)) continue;
        // The range runs up to the next header, so comments and blank lines after the section's
        // values go with it.
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(it->headerLine), lines_.begin() + static_cast<std::ptrdiff_t>(it->endLine));
        removed = true;
    }
    if (removed) Index();
    return removed;
}

void TRegDocument::SetString(std::string_view key, const std::string& name, const std::string& value)
{
    SetValueLine(key, name, (name.empty() ? "@" : Quote(name)) + "=" + Quote(value));
}

void TRegDocument::SetDword(std::string_view key, const std::string& name, std::uint32_t value)
{
    char digits[9];
    // Always eight lowercase digits, e.g. 10 becomes 0000000a; the buffer holds them plus the
    // terminator.
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(value));
    SetValueLine(key, name, (name.empty() ? "@" : Quote(name)) + "=dword:" + digits);
}

void TRegDocument::SetValueLine(std::string_view key, const std::string& name, const std::string& line)
{
    // The whole formatted line is checked, covering the name and the text, since one entry must
    // stay on one line.
    if (line.find_first_of("\r\n") != std::string::npos)
        throw ERegistryException("registry value \"" + name + "\" in " + path_ + ": a name or text cannot hold a line break");
    const TRegSection* section = FindSection(key);
    if (section == nullptr) throw ERegistryException("registry key " + std::string(key) + " does not exist in " + path_);

    // These pointers stay valid through the edits below because sections_ is only rebuilt by the
    // final Index call.
    std::vector<const TRegValue*> entries;
    for (const TRegValue& value : section->values)
        if (SameText(value.name, name)) entries.push_back(&value);

    if (entries.empty()) {
        // New entries go after the last value's continuation lines, or right after the header, so
        // trailing comments and blank lines stay at the end of the section.
        const std::size_t at = section->values.empty() ? section->headerLine + 1 : section->values.back().endLine;
        // A hex value cut off at the end of the file still asks for a
        // continuation: a blank line ends it, or it would swallow the new line.
        const bool continued = ContinuesOnNextLine(lines_[at - 1]);
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), line);
        // Inserted at the same index, the blank pushes the new line down and ends up between the
        // continuation and the new entry.
        if (continued) lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::string());
    } else {
        // Later duplicates go first so the earlier line numbers stay valid.
        for (std::size_t n = entries.size(); n-- > 1;)
            lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(entries[n]->firstLine), lines_.begin() + static_cast<std::ptrdiff_t>(entries[n]->endLine));
        // The first entry keeps its place; its continuation lines are erased and its first line
        // replaced, so a multi-line hex entry becomes one line.
        const TRegValue& first = *entries.front();
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(first.firstLine) + 1, lines_.begin() + static_cast<std::ptrdiff_t>(first.endLine));
        lines_[first.firstLine] = line;
    }
    Index();
}

}  // namespace qel::reg
