/*
 * Creates a uniquely named folder under the system temp directory; its destructor removes the
 * folder and everything inside, ignoring errors. Also offers helpers that read a whole file and
 * write one with truncation, both in binary mode.
 */
#include "support/TempDir.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kalvora::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kalvora-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern then holds the created path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void writeFile(const std::filesystem::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace kalvora::testing
