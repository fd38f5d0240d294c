#pragma once
// Who may replace the program that the service runs as LocalSystem. Only the
// administrators, SYSTEM, TrustedInstaller and the account this process runs
// as may change the program or its folder; any other account that owns one
// of them (an owner may always rewrite the permissions) or is allowed more
// than reading and running it could put a program of its own in its place.

#include <windows.h>

#include <filesystem>
#include <string>

namespace qel::svc {

// Why a file or folder with this security descriptor lets another account
// change it ("Everyone (S-1-1-0) may change it"); "" when none can. self is
// the account this process runs as (may be null).
std::string OthersMayChange(PSECURITY_DESCRIPTOR descriptor, PSID self);

// Why the program exe could be replaced by another account, through the file
// itself or its folder; "" when it cannot. Permissions that cannot be read
// count as a reason.
std::string ReplaceableBy(const std::filesystem::path& exe);

}  // namespace qel::svc
