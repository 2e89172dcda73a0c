// Every test binary runs with its own home: settings, diagnostic log and staged files land in a
// temporary folder, never in the developer's real configuration.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "runtime/DiagLog.hpp"
#include "runtime/ProcessArguments.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::string root = (std::filesystem::temp_directory_path() / "kalvora-home-XXXXXX").string();
    if (mkdtemp(root.data()) == nullptr) return 2;
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    kalvora::runtime::setProcessArguments({argv[0]});
    const int result = RUN_ALL_TESTS();
    kalvora::runtime::DiagLog::flush();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return result;
}
