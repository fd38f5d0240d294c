// Who may replace the program the service runs: security descriptors built
// here from their text form, as Windows gives them to a folder (wine makes
// its own from the Unix file modes, so the real folders of a default Windows
// cannot be shown under wine).

#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/service_host/ReplaceableProgramWin.h"

namespace {

struct TLocalFree {
    void operator()(void* memory) const { LocalFree(memory); }
};
using TLocal = std::unique_ptr<void, TLocalFree>;

constexpr char kSelf[] = "S-1-5-21-1-2-3-1001";

TLocal Descriptor(const char* text)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(text, SDDL_REVISION_1, &descriptor, nullptr))
        << text << ": " << GetLastError();
    return TLocal(descriptor);
}

TLocal Sid(const char* text)
{
    PSID sid = nullptr;
    EXPECT_TRUE(ConvertStringSidToSidA(text, &sid)) << text;
    return TLocal(sid);
}

TEST(ReplaceableProgram, OnlyAdministratorsSystemAndSelfMayChangeTheProgramOrItsFolder)
{
    const struct {
        const char* what;
        const char* descriptor;
        const char* why;  // "" when no other account may change it; else a part of the reason
    } cases[] = {
        {"C:\\Program Files (users read and run, TrustedInstaller owns)",
         "O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
         "D:PAI(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)(A;CIIO;GA;;;"
         "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)"
         "(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)"
         "(A;;0x1200a9;;;AC)",
         ""},
        {"a folder of ours under Program Files",
         "O:BAD:AI(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)(A;ID;FA;;;BA)(A;OICIIOID;GA;;;BA)(A;OICIID;0x1200a9;;;BU)", ""},
        {"the account the service runs as owns and writes it", "O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;S-1-5-21-1-2-3-1001)(A;;FA;;;SY)",
         ""},
        {"a user may write only what is created later (inherit only)", "O:SYD:P(A;;FA;;;SY)(A;OICIIO;GA;;;AU)", ""},
        {"a new folder under C:\\ (Authenticated Users: Modify)",
         "O:BAD:AI(A;ID;FA;;;BA)(A;OICIIOID;GA;;;BA)(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)(A;OICIID;0x1200a9;;;BU)"
         "(A;ID;0x1301bf;;;AU)(A;OICIIOID;SDGXGWGR;;;AU)",
         "S-1-5-11"},
        {"Everyone may write (what wine shows for a Unix mode o+w)",
         "O:S-1-5-21-1-2-3-1001D:(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)(A;OICI;0x1301ff;;;WD)", "S-1-1-0"},
        {"users may only rewrite the permissions", "O:SYD:P(A;;FA;;;SY)(A;;0x1600a9;;;BU)", "S-1-5-32-545"},
        {"users may only change the attributes", "O:SYD:P(A;;FA;;;SY)(A;;0x1201a9;;;BU)", "S-1-5-32-545"},
        {"a denial is not weighed", "O:SYD:P(D;;FA;;;BU)(A;;FA;;;SY)(A;;FA;;;BU)", "S-1-5-32-545"},
        {"owned by another user", "O:S-1-5-21-1-2-3-1002D:P(A;;FA;;;SY)(A;;FA;;;BA)", "is owned by"},
    };
    const TLocal self = Sid(kSelf);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TLocal descriptor = Descriptor(c.descriptor);
        ASSERT_NE(descriptor, nullptr);
        const std::string why = qel::svc::OthersMayChange(descriptor.get(), self.get());
        if (*c.why == '\0')
            EXPECT_EQ(why, "");
        else
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }

    // No access list at all (built by hand: wine reads "D:NO_ACCESS_CONTROL" as an empty one).
    SECURITY_DESCRIPTOR open;
    ASSERT_TRUE(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
    const TLocal administrators = Sid("BA");
    ASSERT_TRUE(SetSecurityDescriptorOwner(&open, administrators.get(), FALSE));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
    const std::string why = qel::svc::OthersMayChange(&open, self.get());
    EXPECT_NE(why.find("no access list"), std::string::npos) << why;
}

// This test program, in a folder of the user who runs wine: the account it
// runs as owns it, everyone else reads and runs it.
TEST(ReplaceableProgram, AProgramOfTheAccountItRunsAsIsNotReplaceable)
{
    wchar_t path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
    EXPECT_EQ(qel::svc::ReplaceableBy(path), "");
    const std::string missing = qel::svc::ReplaceableBy(L"C:\\no such folder\\Qel_Corvane.exe");
    EXPECT_NE(missing.find("cannot be read"), std::string::npos) << missing;
}

}  // namespace
