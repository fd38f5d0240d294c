/*
 * Builds .reg text: the editor header, a blank line, the one service key, then a "name"=data line
 * per value, all with CR LF, and writes it.
 */
#include "tests/support/ServiceKeyFile.h"

#include "tests/support/TempDir.h"

namespace qel::test {

void WriteServiceKey(const std::filesystem::path& file, const std::vector<std::pair<std::string, std::string>>& values)
{
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n"
                       "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QelCorvane]\r\n";
    for (const auto& [name, data] : values) text += "\"" + name + "\"=" + data + "\r\n";
    WriteFile(file, text);
}

}  // namespace qel::test
