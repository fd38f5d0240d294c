#pragma once
// The version record that cmake/VersionRecord.cmake embeds in each of our
// executables, and its reader.
//
// The record is the whole content of the ELF section ".qel_version". All
// numbers are little endian, whatever the target:
//
//   offset  size  field
//   0       8     magic "QELVREC" followed by the layout number 0x01
//   8       4     FileVersionMS: Major << 16 | Minor
//   12      4     FileVersionLS: Release << 16 | Build
//   16      2     length in bytes of FileDescription
//   18      2     length in bytes of ProductName
//   20      ...   FileDescription, then ProductName (UTF-8, no terminator)
//
// Bytes behind the two strings (section padding) are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

struct VersionRecord {
    std::uint16_t Major = 0;
    std::uint16_t Minor = 0;
    std::uint16_t Release = 0;
    std::uint16_t Build = 0;
    std::string FileDescription;
    std::string ProductName;
};

// Name of the ELF section that holds the record.
inline constexpr std::string_view kVersionRecordSection = ".qel_version";
// The first eight bytes of a record.
inline constexpr std::string_view kVersionRecordMagic{"QELVREC\x01", 8};

// Parses the content of a ".qel_version" section; nullopt when it is not a
// well-formed record.
std::optional<VersionRecord> ParseVersionRecord(std::string_view bytes);

// Reads the record from the ELF file at path (32 or 64 bit, either byte
// order); on Windows from the file's VERSIONINFO resource. Nothing in the file
// is trusted: a missing, unreadable, malformed or truncated file, or one
// without the record, gives nullopt.
std::optional<VersionRecord> ReadVersionRecord(const std::string& path);

}  // namespace qel
