#pragma once
// The text of a regedit export, kept line by line so that everything this
// program does not touch (other keys, comments, hex values, blank lines) is
// written back exactly as it was read.
//
//   Windows Registry Editor Version 5.00        <- line 1, required
//   (blank line)
//   [HKEY_LOCAL_MACHINE\SYSTEM\...\QelCorvane]  <- a section: the key exists
//   "AccessCode"="a \"quoted\" \\ text"          <- REG_SZ, \\ and \" escaped
//   "TimeOut"=dword:0000000a                    <- REG_DWORD, hex
//   "Blob"=hex:01,02,\                          <- any other type: kept as is,
//     03,04                                        continuation lines included
//   ; comment                                   <- kept as is

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::reg {

inline constexpr std::string_view kRegFileHeader = "Windows Registry Editor Version 5.00";

// One value entry and its continuation lines, [firstLine, endLine).
struct TRegValue {
    enum class Kind { String, Dword, Other };
    std::string name;  // empty for the default value "@"
    Kind kind = Kind::Other;
    std::string text;  // Kind::String
    std::uint32_t dword = 0;  // Kind::Dword
    std::size_t firstLine = 0;
    std::size_t endLine = 0;
};

// A section: its header line up to the next header, [headerLine, endLine).
struct TRegSection {
    std::string key;  // as written between the brackets
    std::size_t headerLine = 0;
    std::size_t endLine = 0;
    std::vector<TRegValue> values;
};

class TRegDocument {
public:
    // An empty export: the header and a blank line.
    explicit TRegDocument(std::string path);

    // Reads UTF-8 (with or without a byte-order mark) or UTF-16LE with a
    // byte-order mark, lines ended by LF or CR LF (or more CRs before the LF).
    // An empty text is an empty export. Throws ERegistryException naming the
    // file and the line.
    static TRegDocument Parse(std::string_view bytes, std::string path);

    // UTF-8, every line ended by LF.
    std::string Text() const;

    // Key and value names compare without regard to case.
    const TRegSection* FindSection(std::string_view key) const;
    // The last entry of that name wins, as when regedit imports the file.
    static const TRegValue* FindValue(const TRegSection& section, std::string_view name);

    // Appends an empty section for key.
    void AddSection(const std::string& key);
    // Removes the key's section and those of its subkeys; false when there was none.
    bool RemoveKeyTree(std::string_view key);
    // Replaces the value (all entries of that name collapse into the first one)
    // or appends it to the section, which must exist.
    void SetString(std::string_view key, const std::string& name, const std::string& value);
    void SetDword(std::string_view key, const std::string& name, std::uint32_t value);

private:
    std::string path_;
    std::vector<std::string> lines_;
    std::vector<TRegSection> sections_;

    void Index();
    void SetValueLine(std::string_view key, const std::string& name, const std::string& line);
};

}  // namespace qel::reg
