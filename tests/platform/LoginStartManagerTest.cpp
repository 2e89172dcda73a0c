// Starting the console at login: the systemd user unit and its wants link.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "platform/linux/LoginStartManager.hpp"
#include "support/TempDir.hpp"

namespace kalvora::testing {
namespace {

using platform::LoginStartManager;
namespace fs = std::filesystem;

TEST(LoginStartManager, EnableWritesTheUnitAndItsLinkAgainAndAgainDisableRemovesBoth) {
    TempDir home;
    const fs::path folder = home / "systemd-user";
    LoginStartManager manager(
        folder, [] { return std::optional<fs::path>("/opt/kalvora/bin/kalvora-teacher"); });
    EXPECT_FALSE(manager.isEnabled());

    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(manager.enable(), std::nullopt) << "round " << round;
        EXPECT_TRUE(manager.isEnabled());
        EXPECT_EQ(manager.unitFile(), folder / "org.kalvora.teacher.service");
        EXPECT_EQ(readFile(manager.unitFile()),
                  "[Unit]\n"
                  "Description=Kalvora 教師端\n"
                  "PartOf=graphical-session.target\n"
                  "After=graphical-session.target\n"
                  "\n[Service]\n"
                  "ExecStart=\"/opt/kalvora/bin/kalvora-teacher\"\n"
                  "Restart=always\n"
                  "RestartSec=5\n"
                  "\n[Install]\n"
                  "WantedBy=graphical-session.target\n");
        const fs::path link =
            folder / "graphical-session.target.wants" / "org.kalvora.teacher.service";
        ASSERT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), manager.unitFile());
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(folder))
            ++entries;
        EXPECT_EQ(entries, 3u) << "unit, wants folder and link; no temporary files left";
    }

    manager.disable();
    EXPECT_FALSE(manager.isEnabled());
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "graphical-session.target.wants" /
                                               "org.kalvora.teacher.service")));
    manager.disable();  // already off: silent
    EXPECT_FALSE(manager.isEnabled());
}

// The student program under another label: its own description, and an allowed quit that the
// service manager must not undo.
TEST(LoginStartManager, AnotherProgramsUnitNamesItAndCanEndForGoodWithItsFinalStatus) {
    TempDir home;
    LoginStartManager manager(
        home / "units", [] { return std::optional<fs::path>("/opt/k/kalvora-student"); },
        "org.kalvora.student", "Kalvora 學生端");
    manager.setFinalExitStatus(10);
    ASSERT_EQ(manager.enable(), std::nullopt);
    EXPECT_EQ(manager.unitFile(), home / "units" / "org.kalvora.student.service");
    const std::string text = readFile(manager.unitFile());
    EXPECT_NE(text.find("Description=Kalvora 學生端\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Restart=always\nRestartSec=5\nRestartPreventExitStatus=10\n"),
              std::string::npos)
        << text;
}

TEST(LoginStartManager, EnableReportsWhyItFailedAndLeavesNothingBehind) {
    TempDir home;
    LoginStartManager noExecutable(home / "units", [] { return std::optional<fs::path>(); });
    const auto missing = noExecutable.enable();
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->kind, LoginStartManager::Error::Kind::noExecutable);
    EXPECT_EQ(missing->description, "無法定位 App 可執行檔");
    EXPECT_FALSE(noExecutable.isEnabled());

    // The unit folder cannot be made: a file stands where a folder should be.
    writeFile(home / "blocked", "");
    LoginStartManager blocked(home / "blocked" / "units",
                              [] { return std::optional<fs::path>("/usr/bin/true"); });
    const auto folder = blocked.enable();
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->kind, LoginStartManager::Error::Kind::folder);
    EXPECT_NE(folder->description.find((home / "blocked").string()), std::string::npos)
        << folder->description;
    EXPECT_FALSE(blocked.isEnabled());
}

TEST(LoginStartManager, ExecStartQuotesThePathSoSystemdReadsItBackUnchanged) {
    struct Case {
        std::string path;
        std::string quoted;
    };
    const Case cases[] = {
        {"/usr/bin/kalvora-teacher", "\"/usr/bin/kalvora-teacher\""},
        {"/home/老師/My Apps/kalvora", "\"/home/老師/My Apps/kalvora\""},
        {"/opt/100%/$HOME/k", "\"/opt/100%%/$$HOME/k\""},
        {"/opt/a\"b\\c", "\"/opt/a\\\"b\\\\c\""},
        {"/opt/line\nbreak", "\"/opt/line\\x0abreak\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoginStartManager::quotedForExecStart(c.path), c.quoted);
}

TEST(LoginStartManager, TheDefaultsAreTheUsersConfigFolderAndTheRunningProgram) {
    // The test runner points XDG_CONFIG_HOME at its own temporary home.
    EXPECT_EQ(LoginStartManager::userUnitFolder(),
              fs::path(getenv("XDG_CONFIG_HOME")) / "systemd" / "user");
    const auto executable = LoginStartManager::runningExecutable();
    ASSERT_TRUE(executable.has_value());
    EXPECT_EQ(executable->filename(), "kalvora_platform_tests");
    LoginStartManager manager;
    EXPECT_EQ(manager.unitFile(),
              LoginStartManager::userUnitFolder() / "org.kalvora.teacher.service");
}

}  // namespace
}  // namespace kalvora::testing
