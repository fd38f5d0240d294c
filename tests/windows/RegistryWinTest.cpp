// TRegistry on the real Windows registry (no file): a round trip of both
// value types in a key of the test's own, and the errors the file back end
// gives for the same mistakes.

#include <windows.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/registry/Registry.h"

namespace {

// Each test works in its own key under SOFTWARE with a random numeric suffix; TearDown deletes
// that key through a new TRegistry even after a failure.
class RegistryWin : public ::testing::Test {
protected:
    // QEL_REGISTRY is cleared so TRegistry uses the system registry instead of a file; the file
    // test sets it again and clears it itself.
    void SetUp() override
    {
        ::unsetenv("QEL_REGISTRY");
        key_ = "\\SOFTWARE\\QelCorvaneTest\\" + std::to_string(std::random_device()());
    }
    void TearDown() override { qel::reg::TRegistry().DeleteKey(key_); }

    std::string key_;
};

TEST_F(RegistryWin, WithoutAFileTheSystemRegistryKeepsTheValues)
{
    // Without QEL_REGISTRY the default path is empty, meaning the system registry.
    EXPECT_EQ(qel::reg::TRegistry::DefaultPath(), "");
    qel::reg::TRegistry registry;
    EXPECT_FALSE(registry.KeyExists(key_));
    // Opening without creating fails for a missing key; passing true creates it.
    EXPECT_FALSE(registry.OpenKey(key_, false));
    ASSERT_TRUE(registry.OpenKey(key_, true));
    EXPECT_TRUE(registry.KeyExists(key_));

    registry.BeginUpdate();
    registry.WriteString("Input IP Address", "192.168.1.20");
    // The byte 0xE9 in code page 1252 must come back unchanged and appear in Windows as é in
    // UTF-16.
    registry.WriteString("AccessCode", "caf\xE9@example.com");  // 1252, as the service keeps it
    registry.WriteString("Empty", "");
    registry.WriteInteger("Timeout", 42);
    registry.WriteInteger("Negative", -1);
    registry.WriteBool("Log Input", true);
    registry.EndUpdate();
    registry.CloseKey();

    // A second object sees what the first wrote: the values are in the system.
    qel::reg::TRegistry reader;
    ASSERT_TRUE(reader.OpenKey(key_, false));
    // Value names match regardless of case, as in the Windows registry.
    EXPECT_TRUE(reader.ValueExists("input ip address"));
    EXPECT_FALSE(reader.ValueExists("Output IP Address"));
    EXPECT_EQ(reader.ReadString("INPUT IP ADDRESS"), "192.168.1.20");
    EXPECT_EQ(reader.ReadString("AccessCode"), "caf\xE9@example.com");
    EXPECT_EQ(reader.ReadString("Empty"), "");
    EXPECT_EQ(reader.ReadInteger("Timeout"), 42);
    EXPECT_EQ(reader.ReadInteger("Negative"), -1);
    EXPECT_TRUE(reader.ReadBool("Log Input"));

    // The value as Windows holds it: REG_SZ in UTF-16, REG_DWORD.
    HKEY raw = nullptr;
    // key_ starts with a backslash, which the native call does not take; widening byte by byte
    // works because the key is plain ASCII.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, std::wstring(key_.begin() + 1, key_.end()).c_str(), 0, KEY_READ, &raw),
              ERROR_SUCCESS);
    wchar_t text[64] = {};
    DWORD size = sizeof text;
    DWORD type = 0;
    ASSERT_EQ(RegQueryValueExW(raw, L"AccessCode", nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(std::wstring(text), L"caf\u00E9@example.com");
    DWORD number = 0;
    size = sizeof number;
    ASSERT_EQ(RegQueryValueExW(raw, L"Timeout", nullptr, &type, reinterpret_cast<BYTE*>(&number), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(number, 42u);
    RegCloseKey(raw);

    reader.CloseKey();
    EXPECT_TRUE(reader.DeleteKey(key_));
    EXPECT_FALSE(reader.KeyExists(key_));
    // Deleting a key that is already gone returns false instead of throwing.
    EXPECT_FALSE(reader.DeleteKey(key_));
}

TEST_F(RegistryWin, MistakesAreErrorsThatNameTheValue)
{
    qel::reg::TRegistry registry;
    // Reading or writing with no key open throws, and so does creating the root "\\".
    EXPECT_THROW(registry.ReadString("AccessCode"), qel::reg::ERegistryException);
    EXPECT_THROW(registry.WriteString("AccessCode", "x"), qel::reg::ERegistryException);
    EXPECT_THROW(registry.OpenKey("\\", true), qel::reg::ERegistryException);
    ASSERT_TRUE(registry.OpenKey(key_, true));
    registry.WriteString("Port", "50000");
    registry.WriteInteger("Timeout", 10);
    // Returns the exception's text, or "no error" when nothing throws, so a missing exception
    // makes the find below fail.
    const auto message = [&](auto read) {
        try {
            read();
        } catch (const qel::reg::ERegistryException& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    // Reading a string as an integer, or an integer as a string, is an error that quotes the
    // value's name; a missing value says "not found".
    EXPECT_NE(message([&] { registry.ReadInteger("Port"); }).find("\"Port\""), std::string::npos);
    EXPECT_NE(message([&] { registry.ReadString("Timeout"); }).find("\"Timeout\""), std::string::npos);
    EXPECT_NE(message([&] { registry.ReadString("Missing"); }).find("not found"), std::string::npos);
}

TEST_F(RegistryWin, AFileNamedByQelRegistryStillServesAsOnLinux)
{
    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(MAX_PATH, temp), 0u);
    // The file name reuses the key's random suffix so parallel runs do not share a file.
    const std::string file = std::string(temp) + "qel-registry-" + key_.substr(key_.rfind('\\') + 1) + ".reg";
    ::setenv("QEL_REGISTRY", file.c_str(), 1);
    EXPECT_EQ(qel::reg::TRegistry::DefaultPath(), file);
    {
        qel::reg::TRegistry registry;
        ASSERT_TRUE(registry.OpenKey(key_, true));
        registry.WriteString("Input Port", "50003");
    }
    ::unsetenv("QEL_REGISTRY");
    // Once the variable is cleared, the system registry must not have the key: the values went
    // only to the file.
    EXPECT_FALSE(qel::reg::TRegistry().KeyExists(key_));
    // Constructing with a path reads that file directly, without the environment variable.
    qel::reg::TRegistry fromFile(file);
    ASSERT_TRUE(fromFile.OpenKey(key_, false));
    EXPECT_EQ(fromFile.ReadString("Input Port"), "50003");
    DeleteFileA(file.c_str());
}

}  // namespace
