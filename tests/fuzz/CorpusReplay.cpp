// Without libFuzzer (any compiler): every committed input of a fuzz target
// runs once through the target as an ordinary test, so the corpus and the
// inputs that once broke a property are checked on every build.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

TEST(FuzzCorpus, EveryInputKeepsTheProperties)
{
    std::size_t inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QEL_FUZZ_CORPUS)) {
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        EXPECT_NO_THROW(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
            << entry.path();
        ++inputs;
    }
    EXPECT_GT(inputs, 0u);
}
