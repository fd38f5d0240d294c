/*
 * Reads and writes single keys of an INI file, parsing the whole file on each call into TIniText,
 * which keeps every raw line next to a parsed record of the same index. ReadString parses without
 * a lock, finds the first section whose name matches regardless of ASCII case, then the first
 * matching key in it, and returns the unquoted value or the default. WriteString checks the names
 * and the value, takes a TFileLock, reads and parses again, edits or inserts one line and writes
 * the whole text back through ReplaceFileAtomically while still holding the lock. Each read, lock
 * or write failure is rethrown as EIniException.
 */
#include "platform/ini/IniFile.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/registry/AtomicFile.h"

namespace qel::ini {

namespace {

// The UTF-8 byte order mark: Parse strips it, and Text writes it back only if the file began with
// it.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Folds only ASCII A to Z, so "Main" matches "MAIN", but bytes of non-ASCII letters must match
// exactly.
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameText(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Fold(x) == Fold(y); });
}

// Strips blanks and tabs only; a string of nothing else becomes empty, e.g. "  key \t" gives
// "key".
std::string_view Trim(std::string_view s)
{
    const std::size_t first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// One line of the file as it was read; only section and key lines carry a name.
struct TIniLine {
    enum class Kind { Other, Section, Key };
    Kind kind = Kind::Other;
    std::string name;
    std::string value;
};

// The file line by line. Everything is kept as read, so a write changes one
// line (or adds one) and nothing else.
struct TIniText {
    bool bom = false;
    // One entry per line in both vectors, at the same index; WriteString edits lines only, so
    // parsed no longer matches after an edit.
    std::vector<std::string> lines;
    std::vector<TIniLine> parsed;

    static TIniText Parse(const std::string& bytes, const std::string& path);
    std::string Text() const;
    // [begin, end) of the first section of that name; begin is the header line.
    std::optional<std::pair<std::size_t, std::size_t>> FindSection(std::string_view section) const;
    std::optional<std::size_t> FindKey(std::pair<std::size_t, std::size_t> range, std::string_view key) const;
};

// Splits on '\n' and drops one '\r' per line, so CRLF and LF files parse alike; a final newline
// adds no empty line, since the loop stops at the end ("a\nb\n" gives "a" and "b"). A malformed
// line throws with its 1-based number.
TIniText TIniText::Parse(const std::string& bytes, const std::string& path)
{
    TIniText ini;
    std::string_view text = bytes;
    if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
        ini.bom = true;
        text.remove_prefix(kUtf8Bom.size());
    }
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ini.lines.emplace_back(line);
        start = end + 1;
    }

    bool inSection = false;
    for (std::size_t i = 0; i < ini.lines.size(); ++i) {
        auto malformed = [&](const std::string& reason) {
            return EIniException("malformed INI file " + path + ", line " + std::to_string(i + 1) + ": " + reason);
        };
        const std::string_view line = Trim(ini.lines[i]);
        TIniLine parsed;
        if (line.empty() || line.front() == ';' || line.front() == '#') {
            // blank or comment
        } else if (line.front() == '[') {
            if (line.back() != ']') throw malformed("section name without closing ']'");
            // "[" alone throws above, but "[]" gives a section with an empty name.
            parsed = {TIniLine::Kind::Section, std::string(Trim(line.substr(1, line.size() - 2))), {}};
            inSection = true;
        } else {
            // The first '=' splits the line, so a value may hold more: "a = b=c" gives key "a" and
            // value "b=c".
            const std::size_t eq = line.find('=');
            if (eq == std::string_view::npos) throw malformed("expected key=value, [section] or a ; comment");
            // A key before the first section header makes the whole file unreadable; it is not
            // ignored.
            if (!inSection) throw malformed("key outside any [section]");
            parsed = {TIniLine::Kind::Key, std::string(Trim(line.substr(0, eq))), std::string(Trim(line.substr(eq + 1)))};
            if (parsed.name.empty()) throw malformed("empty key name");
        }
        ini.parsed.push_back(parsed);
    }
    return ini;
}

// Every line gets '\n', so a file without a final newline gains one, and a CRLF file is written
// back with LF.
std::string TIniText::Text() const
{
    std::string out = bom ? std::string(kUtf8Bom) : std::string();
    for (const std::string& line : lines) {
        out += line;
        out += '\n';
    }
    return out;
}

// The range ends at the next header or at the end of the file; a later section with the same name
// is never searched or edited.
std::optional<std::pair<std::size_t, std::size_t>> TIniText::FindSection(std::string_view section) const
{
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        if (parsed[i].kind != TIniLine::Kind::Section || !SameText(parsed[i].name, section)) continue;
        std::size_t end = i + 1;
        while (end < parsed.size() && parsed[end].kind != TIniLine::Kind::Section) ++end;
        return std::pair(i, end);
    }
    return std::nullopt;
}

std::optional<std::size_t> TIniText::FindKey(std::pair<std::size_t, std::size_t> range, std::string_view key) const
{
    // Starts after the header line; if a key appears twice, the first one wins.
    for (std::size_t i = range.first + 1; i < range.second; ++i)
        if (parsed[i].kind == TIniLine::Kind::Key && SameText(parsed[i].name, key)) return i;
    return std::nullopt;
}

// Matching quotes around a value are not part of it, as Windows reads INI files.
std::string_view Unquote(std::string_view value)
{
    // "'x'" and "\"x\"" both give x; "\"x'" and a lone quote character stay as they are.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

std::optional<std::string> ReadBytes(const std::string& path)
{
    try {
        // An empty result means there is nothing to read: ReadString then returns the default and
        // WriteString starts from an empty text.
        return reg::ReadFileIfExists(path);
    } catch (const std::system_error& e) {
        throw EIniException(std::string("INI file: ") + e.what());
    }
}

}  // namespace

TIniFile::TIniFile(std::string path, std::chrono::milliseconds lockWait)
    : path_(std::move(path)), lockWait_(lockWait)
{
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key, const std::string& defaultValue) const
{
    const std::optional<std::string> bytes = ReadBytes(path_);
    if (!bytes) return defaultValue;
    const TIniText ini = TIniText::Parse(*bytes, path_);
    // Names are trimmed here because Parse stored them trimmed; without this, " Main" would never
    // match.
    const auto range = ini.FindSection(Trim(section));
    if (!range) return defaultValue;
    const auto line = ini.FindKey(*range, Trim(key));
    return line ? std::string(Unquote(ini.parsed[*line].value)) : defaultValue;
}

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value)
{
    const std::string_view sectionName = Trim(section);
    const std::string_view keyName = Trim(key);
    auto refuse = [&](const std::string& reason) {
        return EIniException("cannot write [" + section + "] " + key + " to INI file " + path_ + ": " + reason);
    };
    // Names are checked after trimming. A section name holding a bracket or a line break, or a key
    // holding '=' or starting like a header or a comment, would read back as some other kind of
    // line.
    if (sectionName.empty() || sectionName.find_first_of("[]\r\n") != std::string_view::npos) throw refuse("invalid section name");
    if (keyName.empty() || keyName.find_first_of("=\r\n") != std::string_view::npos || keyName.front() == '[' ||
        keyName.front() == ';' || keyName.front() == '#')
        throw refuse("invalid key name");
    if (value.find_first_of("\r\n") != std::string::npos) throw refuse("a value cannot hold a line break");

    // Held from the read to the replace, so two writers never lose an update.
    std::optional<reg::TFileLock> lock;
    try {
        // With a lockWait of zero, a lock held elsewhere fails at once; the system_error becomes
        // an EIniException like every other failure here.
        lock.emplace(path_, lockWait_);
    } catch (const std::system_error& e) {
        throw EIniException(std::string("INI file: ") + e.what());
    }
    const std::optional<std::string> bytes = ReadBytes(path_);
    // With no file yet, the write starts from an empty text, so the file is created holding only
    // the new section.
    TIniText ini = bytes ? TIniText::Parse(*bytes, path_) : TIniText();
    // The value is stored as given; Parse trims it and Unquote strips matching quotes on the next
    // read, so surrounding blanks or quotes are not kept.
    const std::string line = std::string(keyName) + "=" + value;

    if (const auto range = ini.FindSection(sectionName)) {
        if (const auto existing = ini.FindKey(*range, keyName)) {
            // The key keeps its place, but its name is rewritten in the case the caller gave.
            ini.lines[*existing] = line;
        } else {
            // After the section's last key, so trailing comments stay with the next section.
            std::size_t at = range->first + 1;
            // Example: header at 4, keys at 5 and 6, a comment at 7, next header at 8: at ends as
            // 7, so the key goes between 6 and the comment. With no keys it goes right after the
            // header.
            for (std::size_t i = range->first + 1; i < range->second; ++i)
                if (ini.parsed[i].kind == TIniLine::Kind::Key) at = i + 1;
            ini.lines.insert(ini.lines.begin() + static_cast<std::ptrdiff_t>(at), line);
        }
    } else {
        // Adds one blank line before the new header unless the file is empty or already ends with
        // a blank line.
        if (!ini.lines.empty() && !Trim(ini.lines.back()).empty()) ini.lines.emplace_back();
        ini.lines.push_back("[" + std::string(sectionName) + "]");
        ini.lines.push_back(line);
    }

    try {
        // Still under the lock, so no other writer can read the old text between this read and
        // this replace.
        reg::ReplaceFileAtomically(path_, ini.Text());
    } catch (const std::system_error& e) {
        throw EIniException(std::string("INI file: ") + e.what());
    }
}

}  // namespace qel::ini
