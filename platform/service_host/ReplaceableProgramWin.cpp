// The check of the program's permissions before the service runs it.

#include "platform/service_host/ReplaceableProgramWin.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace qel::svc {

namespace {

// What an account that is not trusted may hold: reading and running.
constexpr ACCESS_MASK kReadAndRun = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE | GENERIC_READ | GENERIC_EXECUTE;

// SID string that IsTrustedInstaller converts and compares with.
constexpr wchar_t kTrustedInstaller[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// Deleter for memory the security calls allocate with LocalAlloc.
struct TLocalFree {
    void operator()(void* memory) const { LocalFree(memory); }
};

bool IsTrustedInstaller(PSID sid)
{
    PSID trusted = nullptr;
    // If the conversion fails, the account is treated as not trusted.
    if (!ConvertStringSidToSidW(kTrustedInstaller, &trusted))
        return false;
    const std::unique_ptr<void, TLocalFree> hold(trusted);
    return EqualSid(sid, trusted) != FALSE;
}

// CREATOR OWNER only stands in for the creator in what is inherited.
bool Trusted(PSID sid, PSID self)
{
    // A null self is skipped, and only the fixed accounts count.
    if (self != nullptr && EqualSid(sid, self))
        return true;
    for (const WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinCreatorOwnerSid})
        if (IsWellKnownSid(sid, type))
            return true;
    return IsTrustedInstaller(sid);
}

std::string Narrow(const wchar_t* text)
{
    // With length -1 the terminator is counted, so the result is one character shorter than n.
    const int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string result(n > 0 ? n - 1 : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_ACP, 0, text, -1, result.data(), n, nullptr, nullptr);
    return result;
}

// "Everyone (S-1-1-0)", or the bare SID where the account has no name here.
std::string AccountName(PSID sid)
{
    std::string text;
    wchar_t* sidText = nullptr;
    if (ConvertSidToStringSidW(sid, &sidText)) {
        text = Narrow(sidText);
        LocalFree(sidText);
    }
    // Fixed 256-character buffers; if the lookup fails for any reason, the bare SID string is
    // kept.
    wchar_t name[256], domain[256];
    DWORD nameSize = 256, domainSize = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
        text = Narrow(name) + " (" + text + ")";
    return text;
}

// The account this process runs as (LocalSystem under the service manager).
std::vector<BYTE> ProcessUser()
{
    HANDLE token = nullptr;
    std::vector<BYTE> buffer;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return buffer;
    DWORD size = 0;
    // The first call only reports the size needed.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    buffer.resize(size);
    // An empty buffer means the user is unknown; the caller then passes a null self.
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        buffer.clear();
    CloseHandle(token);
    return buffer;
}

std::string Hex(ACCESS_MASK mask)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(mask));
    return text;
}

}  // namespace

std::string OthersMayChange(PSECURITY_DESCRIPTOR descriptor, PSID self)
{
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    // The owner is checked first, since an owner can rewrite the access list whatever it says.
    if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || owner == nullptr)
        return "has no owner";
    if (!Trusted(owner, self))
        return "is owned by " + AccountName(owner);
    BOOL present = FALSE;
    PACL dacl = nullptr;
    // A missing or null DACL grants everyone full access.
    if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || dacl == nullptr)
        return "has no access list, so everyone may change it";
    // Only allow entries that apply to the object itself are weighed; inherit-only ones are
    // skipped.
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry))
            return "has an access list that cannot be read";
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        // Denials are not weighed: at worst a folder is refused that was safe.
        if ((header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) ||
            (header->AceFlags & INHERIT_ONLY_ACE) != 0)
            continue;
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        // Any bit beyond reading and running, held by an untrusted account, is a reason; the mask
        // is shown in hex.
        if ((allowed->Mask & ~kReadAndRun) != 0 && !Trusted(sid, self))
            return "lets " + AccountName(sid) + " change it (access " + Hex(allowed->Mask) + ")";
    }
    return {};
}

std::string ReplaceableBy(const std::filesystem::path& exe)
{
    std::vector<BYTE> user = ProcessUser();
    PSID self = user.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    // The file and then its folder; control of the folder is enough to swap the file. The first
    // reason found is returned.
    for (const std::filesystem::path& path : {exe, exe.parent_path()}) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        const DWORD error = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                                  nullptr, nullptr, nullptr, &descriptor);
        // Permissions that cannot be read count as a reason, not as a pass.
        if (error != ERROR_SUCCESS)
            return "the permissions of " + path.string() + " cannot be read (error " + std::to_string(error) + ")";
        // Frees each descriptor at the end of its iteration, after OthersMayChange has used it.
        const std::unique_ptr<void, TLocalFree> hold(descriptor);
        const std::string why = OthersMayChange(descriptor, self);
        if (!why.empty())
            return path.string() + " " + why;
    }
    return {};
}

}  // namespace qel::svc
