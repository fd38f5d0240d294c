/*
 * Tests reading a version record from the .qel_version section of an ELF file. ReadVersionRecord
 * returns the record or std::nullopt, and GetFileVersionString turns it into
 * "major.minor.release.build" or "". Valid inputs are the test executable itself and small ELF
 * files that MakeElf builds byte by byte around a MakeRecord record, in all four combinations of
 * 32/64-bit class and byte order. Damaged inputs are copies of the own executable or of a tiny ELF
 * with single header or section fields overwritten by Put. Each is written into a per-process
 * temporary directory that the fixture removes.
 */
#include "common/TolvUtils.h"
#include "common/VersionRecord.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string OwnPath()
{
    return fs::read_symlink("/proc/self/exe").string();
}

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes the low width bytes of value at at, least significant first, or reversed for big endian:
// 0x0102 with width 2, big endian, gives 0x01 then 0x02.
void Put(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t width, bool bigEndian = false)
{
    for (std::size_t i = 0; i < width; ++i)
        bytes[bigEndian ? at + width - 1 - i : at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

// A minimal ELF file: header, section name table, the record section and the
// section header table (null, .shstrtab, .qel_version).
std::string MakeElf(bool wide, bool bigEndian, const std::string& record)
{
    const std::size_t headerSize = wide ? 64 : 52;
    const std::size_t entrySize = wide ? 64 : 40;
    const std::string names{"\0.shstrtab\0.qel_version\0", 24};
    const std::size_t namesAt = headerSize;
    const std::size_t recordAt = namesAt + names.size();
    // The section header table starts at the next multiple of 8 after the record: for a 64-bit
    // file with a 42-byte record, 64 + 24 + 42 = 130 rounds up to 136.
    const std::size_t tableAt = (recordAt + record.size() + 7) / 8 * 8;

    std::string elf(tableAt + 3 * entrySize, '\0');
    elf.replace(0, 4, "\x7F" "ELF");
    elf[4] = wide ? 2 : 1;
    elf[5] = bigEndian ? 2 : 1;
    elf[6] = 1;
    elf.replace(namesAt, names.size(), names);
    elf.replace(recordAt, record.size(), record);
    const std::size_t shoffAt = wide ? 40 : 32;
    // Skips e_flags, e_ehsize, e_phentsize and e_phnum after e_shoff to reach e_shentsize,
    // followed by e_shnum (3 sections) and e_shstrndx (section 1).
    const std::size_t rest = shoffAt + (wide ? 8 : 4) + 10;
    Put(elf, shoffAt, tableAt, wide ? 8 : 4, bigEndian);
    Put(elf, rest, entrySize, 2, bigEndian);
    Put(elf, rest + 2, 3, 2, bigEndian);
    Put(elf, rest + 4, 1, 2, bigEndian);

    const auto section = [&](std::size_t index, std::uint32_t name, std::uint32_t type, std::size_t offset,
                             std::size_t size) {
        const std::size_t at = tableAt + index * entrySize;
        Put(elf, at, name, 4, bigEndian);
        Put(elf, at + 4, type, 4, bigEndian);
        Put(elf, at + (wide ? 24 : 16), offset, wide ? 8 : 4, bigEndian);
        Put(elf, at + (wide ? 32 : 20), size, wide ? 8 : 4, bigEndian);
    };
    // Section 0 stays all zero as the null entry; name offsets 1 and 11 point at ".shstrtab" and
    // ".qel_version" in names, with ELF types 3 (string table) and 1 (program data).
    section(1, 1, 3, namesAt, names.size());
    section(2, 11, 1, recordAt, record.size());
    return elf;
}

std::string MakeRecord(std::uint32_t ms, std::uint32_t ls, const std::string& description, const std::string& product)
{
    // Bytes 8 to 19 hold two 32-bit version words and the two 16-bit string lengths, little-endian
    // whatever the ELF byte order, and the strings follow; words 0x0001'0000 and 0x0000'0029 read
    // as 1.0.0.41.
    std::string record(qel::kVersionRecordMagic);
    record.resize(20);
    Put(record, 8, ms, 4);
    Put(record, 12, ls, 4);
    Put(record, 16, description.size(), 2);
    Put(record, 18, product.size(), 2);
    return record + description + product;
}

class VersionRecordFiles : public testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps parallel test processes from sharing one directory.
        dir_ = fs::temp_directory_path() / ("qel_version_record_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Write(const std::string& name, const std::string& bytes)
    {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    fs::path dir_;
};

// The expected values must match the record this test binary carries.
TEST(VersionRecord, ReadsOwnExecutable)
{
    const std::optional<qel::VersionRecord> record = qel::ReadVersionRecord(OwnPath());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Major, 2);
    EXPECT_EQ(record->Minor, 15);
    EXPECT_EQ(record->Release, 300);
    EXPECT_EQ(record->Build, 7);
    EXPECT_EQ(record->FileDescription, "Qel Corvane utility tests");
    EXPECT_EQ(record->ProductName, "Qel Corvane");
    EXPECT_EQ(qel::GetFileVersionString(OwnPath()), "2.15.300.7");
}

TEST_F(VersionRecordFiles, ReadsEveryElfClassAndByteOrder)
{
    const std::string record = MakeRecord(0x0001'0000, 0x0000'0029, "Qel Command", "Qel Corvane");
    for (const bool wide : {false, true}) {
        for (const bool bigEndian : {false, true}) {
            SCOPED_TRACE(testing::Message() << "wide " << wide << ", big endian " << bigEndian);
            const std::string path = Write("tiny.elf", MakeElf(wide, bigEndian, record));
            const std::optional<qel::VersionRecord> read = qel::ReadVersionRecord(path);
            ASSERT_TRUE(read);
            EXPECT_EQ(read->FileDescription, "Qel Command");
            EXPECT_EQ(read->ProductName, "Qel Corvane");
            EXPECT_EQ(qel::GetFileVersionString(path), "1.0.0.41");
        }
    }
}

// Files that do not carry a readable record give no version, whatever their
// header claims.
TEST_F(VersionRecordFiles, UnreadableFilesGiveNoVersion)
{
    const std::string own = ReadAll(OwnPath());
    // The magic alone also occurs in the reader's own constant.
    const std::size_t recordAt = own.find(MakeRecord(0x0002'000F, 0x012C'0007, "", "").substr(0, 16));
    ASSERT_NE(recordAt, std::string::npos);
    const std::string tiny = MakeElf(true, false, MakeRecord(1, 2, "d", "p"));

    // Edits of the own executable write at 64-bit little-endian header offsets: e_shoff at 40,
    // e_shentsize at 58, e_shnum at 60, e_shstrndx at 62.
    const std::vector<std::pair<const char*, std::function<std::string()>>> cases = {
        {"empty", [] { return std::string(); }},
        {"text", [] { return std::string("#!/bin/sh\r\necho not an executable\r\n"); }},
        {"only the identification", [&] { return own.substr(0, 16); }},
        {"header only", [&] { return own.substr(0, 64); }},
        {"section table cut off", [&] { return own.substr(0, own.size() - 1); }},
        {"half the file", [&] { return own.substr(0, own.size() / 2); }},
        {"unknown class", [&] { std::string b = own; b[4] = 3; return b; }},
        {"section table far away", [&] { std::string b = own; Put(b, 40, 0xFFFF'FFFF'FFFF'FF00u, 8); return b; }},
        {"section entries too small", [&] { std::string b = own; Put(b, 58, 8, 2); return b; }},
        {"name table index out of range", [&] { std::string b = own; Put(b, 62, 0xFFFE, 2); return b; }},
        {"huge extended section count", [&] {
             std::string b = tiny;
             // An e_shnum of 0 makes the section count come from the size field of section 0, set
             // here to the largest 64-bit value.
             Put(b, 60, 0, 2);
             Put(b, b.size() - 3 * 64 + 32, 0xFFFF'FFFF'FFFF'FFFFu, 8);
             return b;
         }},
        {"huge extended name table index", [&] {
             std::string b = tiny;
             // An e_shstrndx of 0xFFFF makes the name table index come from the link field of
             // section 0, set here far beyond the three sections.
             Put(b, 62, 0xFFFF, 2);
             Put(b, b.size() - 3 * 64 + 40, 0xFFFF'FFFF, 4);
             return b;
         }},
        {"record section beyond the end", [&] {
             std::string b = tiny;
             // Offsets from the end address the last entry, the record section: its offset field
             // at +24 here, its size field at +32 in the next case.
             Put(b, b.size() - 64 + 24, 0x7FFF'FFFF'FFFF'FFFFu, 8);
             return b;
         }},
        {"huge record section", [&] {
             std::string b = tiny;
             Put(b, b.size() - 64 + 32, 0xFFFF'FFFF'FFFF'FFF0u, 8);
             return b;
         }},
        {"wrong magic", [&] { std::string b = own; b[recordAt + 7] = 2; return b; }},
        {"string longer than the record", [&] { std::string b = own; Put(b, recordAt + 16, 0xFFFF, 2); return b; }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        const std::string path = Write("case.bin", make());
        EXPECT_FALSE(qel::ReadVersionRecord(path));
        EXPECT_EQ(qel::GetFileVersionString(path), "");
    }
    // A missing path and a directory give an empty string as well.
    EXPECT_EQ(qel::GetFileVersionString((dir_ / "missing").string()), "");
    EXPECT_EQ(qel::GetFileVersionString(dir_.string()), "");
}

}  // namespace
