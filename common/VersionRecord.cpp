#include "common/VersionRecord.h"

#include <fstream>

namespace qel {
namespace {

// Record header: magic, the two version words, the two string lengths.
constexpr std::size_t kRecordHeaderSize = 20;
// Larger than any record we write (two strings of at most 65535 bytes);
// a bigger section is not ours and is not read.
constexpr std::uint64_t kMaxSectionSize = kRecordHeaderSize + 2 * 0xFFFFu + 4096;
// Bounds the walk over a section header table whose count is read from
// the file.
constexpr std::uint64_t kMaxSections = 1u << 20;

constexpr std::uint32_t kShtNobits = 8;
constexpr std::uint32_t kShnXindex = 0xFFFF;

std::uint64_t DecodeUnsigned(std::string_view bytes, std::size_t at, std::size_t width, bool bigEndian)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t index = bigEndian ? at + i : at + width - 1 - i;
        value = value << 8 | static_cast<unsigned char>(bytes[index]);
    }
    return value;
}

struct SectionHeader {
    std::uint32_t Name = 0;
    std::uint32_t Type = 0;
    std::uint64_t Offset = 0;
    std::uint64_t Size = 0;
    std::uint32_t Link = 0;
};

// Reads checked ranges of an ELF file. Every offset and size read from the
// file is tested against the file's real size before anything is read or
// allocated.
class ElfReader {
public:
    explicit ElfReader(const std::string& path) : file_(path, std::ios::binary)
    {
        if (!file_.seekg(0, std::ios::end))
            return;
        const std::streamoff end = file_.tellg();
        if (end > 0)
            size_ = static_cast<std::uint64_t>(end);
    }

    std::optional<VersionRecord> Read()
    {
        if (!ReadHeader())
            return std::nullopt;
        const std::optional<SectionHeader> names = Section(shstrndx_);
        if (!names || names->Type == kShtNobits)
            return std::nullopt;
        for (std::uint64_t i = 1; i < shnum_; ++i) {
            const std::optional<SectionHeader> section = Section(i);
            if (!section)
                return std::nullopt;
            if (section->Type == kShtNobits || !HasName(*names, section->Name))
                continue;
            if (section->Size > kMaxSectionSize)
                return std::nullopt;
            const std::optional<std::string> content = ReadAt(section->Offset, section->Size);
            if (!content)
                return std::nullopt;
            return ParseVersionRecord(*content);
        }
        return std::nullopt;
    }

private:
    std::optional<std::string> ReadAt(std::uint64_t offset, std::uint64_t length)
    {
        if (offset > size_ || length > size_ - offset)
            return std::nullopt;
        std::string bytes(static_cast<std::size_t>(length), '\0');
        file_.clear();
        if (!file_.seekg(static_cast<std::streamoff>(offset)) ||
            !file_.read(bytes.data(), static_cast<std::streamsize>(length)))
            return std::nullopt;
        return bytes;
    }

    std::uint64_t Field(std::string_view bytes, std::size_t at, std::size_t width) const
    {
        return DecodeUnsigned(bytes, at, width, bigEndian_);
    }

    bool ReadHeader()
    {
        const std::optional<std::string> ident = ReadAt(0, 16);
        if (!ident || ident->compare(0, 4, "\x7F" "ELF") != 0)
            return false;
        const char elfClass = (*ident)[4];
        const char data = (*ident)[5];
        if ((elfClass != 1 && elfClass != 2) || (data != 1 && data != 2))
            return false;
        wide_ = elfClass == 2;
        bigEndian_ = data == 2;

        const std::optional<std::string> header = ReadAt(0, wide_ ? 64 : 52);
        if (!header)
            return false;
        const std::size_t base = wide_ ? 40 : 32;  // e_shoff
        shoff_ = Field(*header, base, wide_ ? 8 : 4);
        const std::size_t rest = base + (wide_ ? 8 : 4) + 10;  // past e_flags .. e_phnum
        shentsize_ = Field(*header, rest, 2);
        shnum_ = Field(*header, rest + 2, 2);
        shstrndx_ = Field(*header, rest + 4, 2);
        if (shoff_ == 0 || shentsize_ < (wide_ ? 64u : 40u))
            return false;

        // Counts too large for the header live in section 0.
        const bool countInFirst = shnum_ == 0;
        const bool indexInFirst = shstrndx_ == kShnXindex;
        if (countInFirst || indexInFirst) {
            if (countInFirst)
                shnum_ = 1;  // enough to read section 0
            const std::optional<SectionHeader> first = Section(0);
            if (!first)
                return false;
            if (countInFirst)
                shnum_ = first->Size;
            if (indexInFirst)
                shstrndx_ = first->Link;
        }
        return shnum_ <= kMaxSections && shstrndx_ < shnum_;
    }

    std::optional<SectionHeader> Section(std::uint64_t index)
    {
        // shoff_ within the file and index below kMaxSections keep the sum
        // far from overflowing; ReadAt checks the range itself.
        if (index >= shnum_ || shoff_ > size_)
            return std::nullopt;
        const std::optional<std::string> raw = ReadAt(shoff_ + index * shentsize_, wide_ ? 64 : 40);
        if (!raw)
            return std::nullopt;
        SectionHeader section;
        section.Name = static_cast<std::uint32_t>(Field(*raw, 0, 4));
        section.Type = static_cast<std::uint32_t>(Field(*raw, 4, 4));
        section.Offset = Field(*raw, wide_ ? 24 : 16, wide_ ? 8 : 4);
        section.Size = Field(*raw, wide_ ? 32 : 20, wide_ ? 8 : 4);
        section.Link = static_cast<std::uint32_t>(Field(*raw, wide_ ? 40 : 24, 4));
        return section;
    }

    // Whether the name at offset nameOffset of the name table is our section's.
    bool HasName(const SectionHeader& names, std::uint32_t nameOffset)
    {
        const std::uint64_t wanted = kVersionRecordSection.size() + 1;  // with the terminator
        if (nameOffset >= names.Size || wanted > names.Size - nameOffset)
            return false;
        const std::optional<std::string> name = ReadAt(names.Offset + nameOffset, wanted);
        return name && *name == std::string(kVersionRecordSection) + '\0';
    }

    std::ifstream file_;
    std::uint64_t size_ = 0;
    bool wide_ = false;
    bool bigEndian_ = false;
    std::uint64_t shoff_ = 0;
    std::uint64_t shentsize_ = 0;
    std::uint64_t shnum_ = 0;
    std::uint64_t shstrndx_ = 0;
};

}  // namespace

std::optional<VersionRecord> ParseVersionRecord(std::string_view bytes)
{
    if (bytes.size() < kRecordHeaderSize || bytes.substr(0, kVersionRecordMagic.size()) != kVersionRecordMagic)
        return std::nullopt;
    const std::uint64_t ms = DecodeUnsigned(bytes, 8, 4, false);
    const std::uint64_t ls = DecodeUnsigned(bytes, 12, 4, false);
    const std::size_t descriptionLength = DecodeUnsigned(bytes, 16, 2, false);
    const std::size_t productLength = DecodeUnsigned(bytes, 18, 2, false);
    if (descriptionLength + productLength > bytes.size() - kRecordHeaderSize)
        return std::nullopt;

    VersionRecord record;
    record.Major = static_cast<std::uint16_t>(ms >> 16);
    record.Minor = static_cast<std::uint16_t>(ms & 0xFFFF);
    record.Release = static_cast<std::uint16_t>(ls >> 16);
    record.Build = static_cast<std::uint16_t>(ls & 0xFFFF);
    record.FileDescription = bytes.substr(kRecordHeaderSize, descriptionLength);
    record.ProductName = bytes.substr(kRecordHeaderSize + descriptionLength, productLength);
    return record;
}

#ifndef _WIN32
// On Windows the record is the VERSIONINFO resource (VersionResourceWin.cpp).
std::optional<VersionRecord> ReadVersionRecord(const std::string& path)
{
    ElfReader reader(path);
    return reader.Read();
}
#endif

}  // namespace qel
