// Finding desktop entries by ID, class and name, reading their Exec lines, and starting one in a
// session of its own with the environment given to the launcher.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/dbus/DBusConnection.hpp"
#include "student/DesktopEntry.hpp"
#include "student/DesktopEntryLauncher.hpp"
#include "support/FakeDesktopServices.hpp"
#include "support/PrivateBus.hpp"
#include "support/TempDir.hpp"

namespace kalvora::testing {
namespace {

namespace fs = std::filesystem;
using student::DesktopEntry;
using student::DesktopEntryLauncher;
using Kind = DesktopEntryLauncher::Failure::Kind;

// Waits for something a started process does; the process is real, so there is no clock to
// advance.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A user folder and a system folder of entries. Every runnable entry starts one script (in a
// folder whose name has a space) that writes its arguments, one a line, to $KALVORA_MARKER.
class Applications : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(userFolder());
        fs::create_directories(systemFolder() / "libreoffice");
        fs::create_directories(temp / "bin dir");
        // After the arguments, the session the script runs in (the fourth field after the
        // command name in /proc/PID/stat).
        writeFile(script(),
                  "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$KALVORA_MARKER.tmp\"\n"
                  "set -- $(sed 's/.*) //' /proc/$$/stat)\n"
                  "echo \"session $4\" >> \"$KALVORA_MARKER.tmp\"\n"
                  "mv \"$KALVORA_MARKER.tmp\" \"$KALVORA_MARKER\"\n");
        fs::permissions(script(), fs::perms::owner_all);

        const std::string run = "Exec=\"" + script().string() + "\"";
        entry(userFolder(), "firefox-esr",
              "Name=Firefox ESR\nIcon=firefox-esr\n" + run +
                  " firefox \"arg with space\" \"say \\\\\"hi\\\\\"\" 100%% %c %i $HOME %u\n");
        entry(systemFolder() / "libreoffice", "impress", "Name=Impress\n" + run + " impress %F\n");
        entry(systemFolder(), "org.gnome.Terminal",
              "Name=Terminal\nName[zh_TW]=終端機\nStartupWMClass=Gnome-terminal\n" + run +
                  " terminal\n");
        // The user's Hidden copy deletes the system's entry of the same ID.
        entry(userFolder(), "retired", "Name=Retired\nHidden=true\n" + run + "\n");
        entry(systemFolder(), "retired", "Name=Retired\n" + run + "\n");
        entry(systemFolder(), "needs-tool",
              "Name=Tool\nTryExec=kalvora-no-such-tool\n" + run + "\n");
        entry(systemFolder(), "background", "Name=Background\nNoDisplay=true\n" + run + "\n");
        writeFile(systemFolder() / "site.desktop",
                  "[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.invalid/\n");
        entry(systemFolder(), "missing-program", "Name=Missing\nExec=kalvora-no-such-program\n");
        entry(systemFolder(), "open-quote", "Name=Open quote\n" + run + " \"never closed\n");
    }

    fs::path userFolder() const { return temp / "home/.local/share/applications"; }
    fs::path systemFolder() const { return temp / "usr/share/applications"; }
    fs::path script() const { return temp / "bin dir/write args.sh"; }
    fs::path marker() const { return temp / "marker"; }

    void entry(const fs::path& folder, const std::string& name, const std::string& keys) {
        writeFile(folder / (name + ".desktop"), "[Desktop Entry]\nType=Application\n" + keys +
                                                    "\n[Desktop Action other]\nExec=/bin/false\n");
    }

    DesktopEntryLauncher launcher(
        std::shared_ptr<platform::DBusConnection> sessionBus = nullptr) const {
        return DesktopEntryLauncher({userFolder(), systemFolder()},
                                    {"PATH=/usr/bin:/bin", "HOME=" + (temp / "home").string(),
                                     "KALVORA_MARKER=" + marker().string()},
                                    std::move(sessionBus));
    }

    TempDir temp;
};

TEST_F(Applications, IdentifiersSelectEntriesByIdThenClassThenName) {
    struct Case {
        std::string identifier;
        std::string entryId;  // empty: a failure of `kind`
        Kind kind = Kind::notFound;
    };
    const Case cases[] = {
        {"firefox-esr", "firefox-esr.desktop"},
        {"firefox-esr.desktop", "firefox-esr.desktop"},
        {"libreoffice-impress", "libreoffice-impress.desktop"},  // from a subfolder
        {"org.gnome.Terminal", "org.gnome.Terminal.desktop"},
        {"gnome-terminal", "org.gnome.Terminal.desktop"},  // StartupWMClass, any case
        {"FIREFOX ESR", "firefox-esr.desktop"},            // Name, any case
        {"終端機", "org.gnome.Terminal.desktop"},          // a translated Name
        {"background", "background.desktop"},              // NoDisplay entries can be opened
        {"retired", ""},                                   // hidden by the user's copy
        {"needs-tool", ""},                                // TryExec not installed
        {"site", ""},                                      // not an application
        {"Firefox", ""},                                   // names match whole, not in part
        {";rm -rf ~", ""},
        {"", "", Kind::badIdentifier},
        {"../applications/firefox-esr", "", Kind::badIdentifier},
        {"/usr/share/applications/firefox-esr.desktop", "", Kind::badIdentifier},
        {"firefox..esr", "", Kind::badIdentifier},
        {"firefox-esr\n", "", Kind::badIdentifier},
        {std::string(300, 'a'), "", Kind::badIdentifier},
    };
    const auto launcher = this->launcher();
    for (const auto& c : cases) {
        const auto found = launcher.find(c.identifier);
        if (c.entryId.empty()) {
            const auto* failure = std::get_if<DesktopEntryLauncher::Failure>(&found);
            ASSERT_NE(failure, nullptr) << c.identifier;
            EXPECT_EQ(failure->kind, c.kind) << c.identifier;
        } else {
            const auto* entry = std::get_if<DesktopEntry>(&found);
            ASSERT_NE(entry, nullptr) << c.identifier;
            EXPECT_EQ(entry->id, c.entryId) << c.identifier;
        }
    }
    // The reason names what was wrong with the entry the ID found.
    const auto retired = std::get<DesktopEntryLauncher::Failure>(launcher.find("retired"));
    EXPECT_NE(retired.detail.find("Hidden"), std::string::npos) << retired.detail;
}

TEST_F(Applications, LaunchRunsTheEntrysOwnArgumentsWithoutAShellAndReapsIt) {
    const auto result = launcher().launch("firefox-esr");
    const auto* launched = std::get_if<DesktopEntryLauncher::Launched>(&result);
    ASSERT_NE(launched, nullptr) << DesktopEntryLauncher::describe(result);
    EXPECT_EQ(DesktopEntryLauncher::describe(result),
              "已開啟「Firefox ESR」（firefox-esr.desktop）");

    // The marker path reaches the script only through the launcher's environment; the
    // application leads a session of its own.
    ASSERT_TRUE(eventually([&] { return fs::exists(marker()); }));
    EXPECT_EQ(readFile(marker()),
              "firefox\narg with space\nsay \"hi\"\n100%\nFirefox ESR\n--icon\nfirefox-esr\n$HOME\n"
              "session " +
                  std::to_string(launched->pid) + "\n");
    // Exited and reaped: no zombie stays behind.
    const fs::path process = "/proc/" + std::to_string(launched->pid);
    EXPECT_TRUE(eventually([&] { return !fs::exists(process); }));
}

// A web page opens with the desktop's own opener, the address one argument of its own: what a
// shell would read in it stays text.
TEST_F(Applications, AWebAddressGoesToXdgOpenAsOneArgument) {
    fs::create_directories(temp / "opener");
    fs::copy_file(script(), temp / "opener/xdg-open");
    const std::string address = "https://example.org/a?b=1&c=$(id)#x";
    const DesktopEntryLauncher withOpener({userFolder()},
                                          {"PATH=" + (temp / "opener").string() + ":/usr/bin:/bin",
                                           "KALVORA_MARKER=" + marker().string()});
    const auto result = withOpener.openAddress(address);
    const auto* launched = std::get_if<DesktopEntryLauncher::Launched>(&result);
    ASSERT_NE(launched, nullptr) << DesktopEntryLauncher::describe(result);
    ASSERT_TRUE(eventually([&] { return fs::exists(marker()); }));
    EXPECT_EQ(readFile(marker()), address + "\nsession " + std::to_string(launched->pid) + "\n");

    const DesktopEntryLauncher withoutOpener({userFolder()}, {"PATH=" + (temp / "none").string()});
    const auto missing = withoutOpener.openAddress(address);
    ASSERT_TRUE(std::holds_alternative<DesktopEntryLauncher::Failure>(missing));
    EXPECT_NE(DesktopEntryLauncher::describe(missing).find("xdg-open 找不到"), std::string::npos)
        << DesktopEntryLauncher::describe(missing);
}

TEST_F(Applications, LaunchedApplicationsGetAScopeOfTheirOwnWhenTheSessionHasAManager) {
    auto started = PrivateBus::start();
    if (auto* why = std::get_if<std::string>(&started))
        GTEST_SKIP() << "no private D-Bus: " << *why;
    auto bus = std::move(std::get<std::unique_ptr<PrivateBus>>(started));

    {
        FakeServiceManager manager(bus->address());
        const auto result =
            launcher(platform::DBusConnection::openAddress(bus->address())).launch("Terminal");
        const auto* launched = std::get_if<DesktopEntryLauncher::Launched>(&result);
        ASSERT_NE(launched, nullptr) << DesktopEntryLauncher::describe(result);
        const std::string unit =
            "app-kalvora-org.gnome.Terminal-" + std::to_string(launched->pid) + ".scope";
        EXPECT_EQ(launched->scope, unit);
        const auto scopes = manager.scopes();
        ASSERT_EQ(scopes.size(), 1u);
        EXPECT_EQ(scopes[0].name, unit);
        EXPECT_EQ(scopes[0].pids,
                  std::vector<std::uint32_t>{static_cast<std::uint32_t>(launched->pid)});
        ASSERT_TRUE(eventually([&] { return fs::exists(marker()); }));
        fs::remove(marker());
    }

    // Without a manager the application still opens; the report says it is not separated.
    const auto result =
        launcher(platform::DBusConnection::openAddress(bus->address())).launch("firefox-esr");
    const auto* launched = std::get_if<DesktopEntryLauncher::Launched>(&result);
    ASSERT_NE(launched, nullptr);
    EXPECT_TRUE(launched->scope.empty());
    EXPECT_NE(DesktopEntryLauncher::describe(result).find("未能獨立"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return fs::exists(marker()); }));
}

TEST_F(Applications, LaunchFailuresSayWhy) {
    const auto launcher = this->launcher();
    struct Case {
        std::string identifier;
        Kind kind;
        std::string text;
    };
    for (const auto& c : {Case{"kalvora-unknown", Kind::notFound, "找不到符合的應用程式"},
                          Case{"missing-program", Kind::execFailed, "kalvora-no-such-program"},
                          Case{"open-quote", Kind::execFailed, "Exec 無法解讀"},
                          Case{"a/b", Kind::badIdentifier, "路徑分隔符號"}}) {
        const auto result = launcher.launch(c.identifier);
        const auto* failure = std::get_if<DesktopEntryLauncher::Failure>(&result);
        ASSERT_NE(failure, nullptr) << c.identifier;
        EXPECT_EQ(failure->kind, c.kind) << c.identifier;
        EXPECT_NE(DesktopEntryLauncher::describe(result).find(c.text), std::string::npos)
            << DesktopEntryLauncher::describe(result);
    }
    EXPECT_FALSE(fs::exists(marker()));
}

TEST(DesktopEntryExec, QuotingAndFieldCodes) {
    DesktopEntry entry;
    entry.name = "Text Editor";
    entry.icon = "editor";
    entry.file = "/usr/share/applications/editor.desktop";
    using Args = std::vector<std::string>;
    struct Case {
        std::string exec;
        std::optional<Args> arguments;
    };
    const Case cases[] = {
        {"editor %U", Args{"editor"}},
        {"editor %f %F %u %d %D %n %N %v %m", Args{"editor"}},
        {"\"/opt/My Editor/run\" --new-window", Args{"/opt/My Editor/run", "--new-window"}},
        {"editor \"a \\\"quoted\\\" \\$word\\` \\\\ end\"",
         Args{"editor", "a \"quoted\" $word` \\ end"}},
        {"editor --file=%f", Args{"editor", "--file="}},
        {"editor \"\"", Args{"editor", ""}},
        {"editor 50%%", Args{"editor", "50%"}},
        {"editor %i %c %k", Args{"editor", "--icon", "editor", "Text Editor",
                                 "/usr/share/applications/editor.desktop"}},
        {"sh -c $HOME;ls", Args{"sh", "-c", "$HOME;ls"}},  // words stay words: no shell
        {"editor   \tspaced", Args{"editor", "spaced"}},
        {"editor \"open", std::nullopt},
        {"editor %z", std::nullopt},
        {"editor %", std::nullopt},
        {"", std::nullopt},
        {"%f", std::nullopt},
    };
    for (const auto& c : cases) {
        entry.exec = c.exec;
        EXPECT_EQ(student::execArguments(entry), c.arguments) << c.exec;
    }
    entry.icon.clear();
    entry.exec = "editor %i";
    EXPECT_EQ(student::execArguments(entry), Args{"editor"});
}

TEST(DesktopEntryExec, StringEscapesAreUndoneBeforeQuoting) {
    EXPECT_EQ(student::unescapeValue(R"(a\sb\tc\\d\"e)"), "a b\tc\\d\\\"e");
}

}  // namespace
}  // namespace kalvora::testing
