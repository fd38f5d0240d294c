#pragma once
// The relay's settings as the tests give them: a .reg text file holding only
// the service's key.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qel::test {

// Writes file with the key HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\QelCorvane
// and these values, each as "name"=data (data in .reg text: "\"text\"",
// "dword:00000001"), with CR LF line ends.
void WriteServiceKey(const std::filesystem::path& file, const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace qel::test
