// Starting the console at login: the systemd user unit and its wants link, and the desktop's
// autostart entry that starts it where graphical-session.target never comes.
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

// What a command prints (standard output and error together) and its exit status.
std::pair<int, std::string> run(const std::string& command, const fs::path& scratch) {
    const fs::path output = scratch / "command-output.txt";
    const int status = std::system((command + " >'" + output.string() + "' 2>&1").c_str());
    return {status, readFile(output)};
}

bool installed(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The console's own: the unit stays stopped only after a quit the password allowed (every other
// exit, a crash or a kill included, restarts it), and the autostart entry starts it on every
// desktop. Both files are what their readers accept.
TEST(LoginStartManager, TheConsolesUnitAndAutostartEntryAreValidAndTheSwitchReadsBoth) {
    if (!installed("systemd-analyze") || !installed("desktop-file-validate"))
        GTEST_SKIP() << "systemd-analyze (systemd) or desktop-file-validate (desktop-file-utils) "
                        "missing: scripts/bootstrap installs them";
    TempDir home;
    const auto executable = LoginStartManager::runningExecutable();
    ASSERT_TRUE(executable.has_value());
    LoginStartManager manager(home / "systemd" / "user", [&] { return executable; });
    manager.setFinalExitStatus(LoginStartManager::approvedQuitExitStatus);
    manager.setAutostartFolder(home / "autostart");
    ASSERT_EQ(manager.enable(), std::nullopt);
    EXPECT_TRUE(manager.isEnabled());

    const std::string unit = readFile(manager.unitFile());
    EXPECT_NE(unit.find("Restart=always\nRestartSec=5\nRestartPreventExitStatus=10\n"),
              std::string::npos)
        << unit;
    // systemd-analyze exits 0 even for values it ignores; what it says is the verdict.
    fs::create_directories(home / "runtime");
    fs::permissions(home / "runtime", fs::perms::owner_all);
    const auto [verifyStatus, verifyOutput] =
        run("XDG_RUNTIME_DIR='" + (home / "runtime").string() +
                "' systemd-analyze verify --user '" + manager.unitFile().string() + "'",
            home.path());
    EXPECT_EQ(verifyStatus, 0) << verifyOutput;
    EXPECT_EQ(verifyOutput, "") << unit;

    ASSERT_TRUE(manager.autostartFile().has_value());
    EXPECT_EQ(*manager.autostartFile(), home / "autostart" / "org.kalvora.teacher.desktop");
    const std::string entry = readFile(*manager.autostartFile());
    EXPECT_NE(entry.find("\nExec=\"" + executable->string() + "\" --login-start\n"),
              std::string::npos)
        << entry;
    const auto [validateStatus, validateOutput] =
        run("desktop-file-validate '" + manager.autostartFile()->string() + "'", home.path());
    EXPECT_EQ(validateStatus, 0) << validateOutput;
    EXPECT_EQ(validateOutput, "") << entry;

    // Turned off in the desktop's own autostart settings: the switch says so.
    writeFile(*manager.autostartFile(), entry + "Hidden=true\n");
    EXPECT_FALSE(manager.isEnabled());
    ASSERT_EQ(manager.enable(), std::nullopt);
    EXPECT_TRUE(manager.isEnabled());
    // Without the entry (an earlier version wrote only the unit), login start is off on most
    // desktops: the switch reads off, and turning it on writes the entry.
    fs::remove(*manager.autostartFile());
    EXPECT_FALSE(manager.isEnabled());

    ASSERT_EQ(manager.enable(), std::nullopt);
    manager.disable();
    EXPECT_FALSE(manager.isEnabled());
    EXPECT_FALSE(fs::exists(*manager.autostartFile()));
    EXPECT_FALSE(fs::exists(manager.unitFile()));
    std::size_t left = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(home / "autostart"))
        ++left;
    EXPECT_EQ(left, 0u) << "no temporary files left";
}

TEST(LoginStartManager, ExecOfTheAutostartEntryQuotesThePathSoTheDesktopReadsItBackUnchanged) {
    struct Case {
        std::string path;
        std::optional<std::string> quoted;
    };
    const Case cases[] = {
        {"/usr/bin/kalvora-teacher", "\"/usr/bin/kalvora-teacher\""},
        {"/home/老師/My Apps/kalvora", "\"/home/老師/My Apps/kalvora\""},
        // %: a field code unless doubled; $ and `: escaped inside quotes; a backslash twice over
        // (the Exec quoting, then the entry's string escapes).
        {"/opt/100%/$HOME/`k`", "\"/opt/100%%/\\\\$HOME/\\\\`k\\\\`\""},
        {"/opt/a\"b\\c", "\"/opt/a\\\\\"b\\\\\\\\c\""},
        {"/opt/line\nbreak", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoginStartManager::quotedForDesktopExec(c.path), c.quoted) << c.path;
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
    EXPECT_EQ(manager.autostartFile(),
              fs::path(getenv("XDG_CONFIG_HOME")) / "autostart" / "org.kalvora.teacher.desktop");
    // The console's approved quit is final for its unit.
    EXPECT_NE(manager.unitText("/usr/bin/kalvora-teacher").find("RestartPreventExitStatus=10\n"),
              std::string::npos);
}

}  // namespace
}  // namespace kalvora::testing
