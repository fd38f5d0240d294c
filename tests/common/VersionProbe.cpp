// Prints the file version that its own executable carries.
#include "common/TolvUtils.h"

#include <filesystem>
#include <iostream>

int main()
{
    std::cout << qel::GetFileVersionString(std::filesystem::read_symlink("/proc/self/exe").string()) << '\n';
}
