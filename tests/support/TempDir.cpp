/*
 * Creates a uniquely named temporary directory by trying random names under the system temp path,
 * and removes it recursively on destruction. The file helpers read and write whole files in binary
 * mode, so bytes such as CR LF pass through unchanged.
 */
#include "tests/support/TempDir.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace qel::test {

TempDir::TempDir()
{
    // create_directory fails on a name that exists, so the directory is ours alone.
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path candidate = base / ("qel-test-" + std::to_string(random()));
        std::error_code ec;
        // create_directory returns false without an error when the name exists, so the loop tries
        // another name; a real error ends the attempts at once.
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = std::move(candidate);
            return;
        }
        if (ec) throw std::runtime_error("cannot create a directory in " + base.string() + ": " + ec.message());
    }
    throw std::runtime_error("cannot find a free directory name in " + base.string());
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::filesystem::path& file, std::string_view bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing before the check makes a write error show here, not in the stream's destructor
    // where it would go unseen.
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

std::string ReadFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace qel::test
