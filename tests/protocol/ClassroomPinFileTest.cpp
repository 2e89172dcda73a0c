// The classroom key from a file named on the command line, so it is not in the process list.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "protocol/ClassroomAuth.hpp"
#include "runtime/SettingsStore.hpp"
#include "support/TempDir.hpp"

using namespace kalvora::protocol;
using kalvora::runtime::Arguments;
using kalvora::runtime::SettingsStore;
using kalvora::testing::TempDir;
using kalvora::testing::writeFile;

// Order: --classroom-pin first, then --classroom-pin-file, then the stored setting; only the
// file's first line is used, trimmed.
TEST(ClassroomPinFile, ArgumentThenFileThenSettings) {
    TempDir dir;
    SettingsStore settings(dir / "settings.json");
    ASSERT_TRUE(settings.setString(ClassroomAuth::pinSettingKey, "stored"));
    const std::string file = (dir / "classroom.key").string();
    writeFile(file, "  K7QM-3XRD-9PWA-TT4E  \nsecond line is ignored\n");
    ::chmod(file.c_str(), 0600);

    struct Case {
        Arguments arguments;
        std::optional<std::string> pin;
    };
    const Case cases[] = {
        {{"p", "--classroom-pin-file", file}, "K7QM-3XRD-9PWA-TT4E"},
        {{"p", "--classroom-pin", "1234", "--classroom-pin-file", file}, "1234"},
        {{"p"}, "stored"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClassroomAuth::classroomPIN(c.arguments, settings), c.pin);
        // A readable file holding a key gives no problem, and neither does having no file switch
        // at all.
        EXPECT_EQ(ClassroomAuth::pinFileProblem(c.arguments), std::nullopt);
    }

    // A new key in the file is picked up at the next use.
    writeFile(file, "NEW0-KEY0-FROM-FILE\n");
    // The file is read again on each call, not kept from an earlier read.
    EXPECT_EQ(ClassroomAuth::classroomPIN({"p", "--classroom-pin-file", file}, settings),
              "NEW0-KEY0-FROM-FILE");
}

// A missing file, a blank file, a file past maxPinFileBytes and a directory each give a problem
// that names the path, and no PIN at all, never an empty one.
TEST(ClassroomPinFile, AFileThatCannotGiveAKeyIsAProblemAndNeverAnEmptyKey) {
    TempDir dir;
    writeFile(dir / "empty", " \n\n");
    writeFile(dir / "large", std::string(ClassroomAuth::maxPinFileBytes + 1, 'k'));
    std::filesystem::create_directory(dir / "folder");
    const std::string paths[] = {(dir / "missing").string(), (dir / "empty").string(),
                                 (dir / "large").string(), (dir / "folder").string()};
    SettingsStore settings(dir / "settings.json");
    for (const auto& path : paths) {
        const Arguments arguments{"p", "--classroom-pin-file", path};
        const auto problem = ClassroomAuth::pinFileProblem(arguments);
        ASSERT_TRUE(problem) << path;
        EXPECT_NE(problem->find(path), std::string::npos) << *problem;
        EXPECT_EQ(ClassroomAuth::classroomPIN(arguments, settings), std::nullopt) << path;
    }
    // The switch without a path after it is a problem as well.
    EXPECT_TRUE(ClassroomAuth::pinFileProblem({"p", "--classroom-pin-file"}));
}
