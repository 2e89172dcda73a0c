// The controller and the headless console on the desktop: the Wi-Fi name in virtual time, the
// quit guard and login start from the console's lines, and a shut-down announced by logind.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>

#include "ControllerFixture.hpp"
#include "admin/QuitGuard.hpp"
#include "app/HeadlessConsole.hpp"
#include "platform/dbus/DBusConnection.hpp"
#include "platform/dbus/PowerOffObserver.hpp"
#include "platform/dbus/WiFiMonitor.hpp"
#include "support/FakeDesktopServices.hpp"
#include "support/PrivateBus.hpp"

namespace kalvora::testing {
namespace {

using platform::DBusConnection;
using platform::WiFiMonitor;

// Each test makes its controller through createWith, with a chosen WiFiMonitor and no broadcast
// control. The fixture counts each wifiNameChanged signal. The base SetUp is replaced, so no
// controller exists until createWith runs.
class DesktopIntegration : public ControllerTest {
  protected:
    void SetUp() override {}  // each test makes the controller it needs

    // Replaces the fixture's link factory and discovery with new fakes and passes the monitor as
    // the tenth dependency. The pending work is then run once, before a test reads the name.
    void createWith(std::shared_ptr<WiFiMonitor> wifi) {
        links = std::make_shared<FakeLinkFactory>();
        discovery = std::make_shared<FakeDiscovery>();
        controller = app::TeacherViewModel::create({loop,
                                                    settings,
                                                    links,
                                                    discovery,
                                                    {"kalvora-teacher"},
                                                    [this] { return loop.now(); },
                                                    nullptr,
                                                    nullptr,
                                                    nullptr,
                                                    std::move(wifi),
                                                    nullptr});
        // Connected only after the controller is made, so only signals from then on are counted.
        controller->wifiNameChanged.connect([this] { ++nameChanges; });
        loop.runPending();
    }

    // Runs what the loop has until `done`, waiting (bounded) for work on other threads to post.
    template <typename Predicate>
    bool runUntil(Predicate done) {
        // The deadline uses the wall clock, not the virtual loop, because the monitor's work
        // happens on other threads in real time. The 10 s bound keeps a hung wait from lasting
        // forever.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            loop.runPending();
            if (done())
                return true;
            // A short real sleep between polls gives the other threads time to post to the loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Returns null when the private bus cannot start, in which case the variant holds an error
    // text. Callers then skip rather than fail.
    static std::unique_ptr<PrivateBus> startBus() {
        auto started = PrivateBus::start();
        if (std::holds_alternative<std::string>(started))
            return nullptr;
        return std::move(std::get<std::unique_ptr<PrivateBus>>(started));
    }

    int nameChanges = 0;
};

// With no monitor the name is "Wi-Fi". Advancing ten virtual seconds, well past the three-second
// refresh, brings no change signal.
TEST_F(DesktopIntegration, WithoutAMonitorTheNameIsWiFi) {
    createWith(nullptr);
    EXPECT_EQ(controller->currentWiFiName(), "Wi-Fi");
    loop.advance(10);
    EXPECT_EQ(nameChanges, 0);
}

// The fake NetworkManager on the private bus answers with the first SSID. The monitor's sysfs and
// iw paths point at nothing, so the bus is its only source.
TEST_F(DesktopIntegration, NetworkManagersChangeReachesTheWindowsName) {
    auto bus = startBus();
    if (!bus)
        GTEST_SKIP() << "no private D-Bus (dbus-daemon missing or not starting)";
    FakeNetworkManager networkManager(bus->address(), "教室 WiFi");
    auto monitor = std::make_shared<WiFiMonitor>(
        WiFiMonitor::Options{.systemBus = DBusConnection::openAddress(bus->address()),
                             .sysClassNet = "/nonexistent",
                             .iwProgram = "/nonexistent/iw"});
    // waitIdle comes before createWith, so the monitor has finished its first lookup before the
    // controller reads the name.
    ASSERT_TRUE(monitor->waitIdle());
    createWith(monitor);
    EXPECT_EQ(controller->currentWiFiName(), "教室 WiFi");

    networkManager.setSsid("Lab-2");
    // The rename reaches the monitor off the loop, so the loop is polled until the new name is
    // posted. Exactly one change signal must follow.
    ASSERT_TRUE(runUntil([&] { return controller->currentWiFiName() == "Lab-2"; }));
    EXPECT_EQ(nameChanges, 1);
}

TEST_F(DesktopIntegration, TheThreeSecondRefreshFindsANameNoEventAnnounced) {
    // Only `iw` knows the name here, and it announces nothing.
    TempDir folder;
    // A sysfs tree in which wlan0 has a wireless folder. The iw program is a shell script that
    // prints the output file, so the test renames the network by rewriting that file.
    std::filesystem::create_directories(folder / "net" / "wlan0" / "wireless");
    const auto program = folder / "iw";
    writeFile(folder / "output", "\tSSID: Before\n");
    writeFile(program, "#!/bin/sh\ncat '" + (folder / "output").string() + "'\n");
    ::chmod(program.c_str(), 0755);
    // There is no system bus, so the script run on refresh is the only way the name can change.
    auto monitor = std::make_shared<WiFiMonitor>(WiFiMonitor::Options{
        .systemBus = nullptr, .sysClassNet = folder / "net", .iwProgram = program});
    ASSERT_TRUE(monitor->waitIdle());
    createWith(monitor);
    EXPECT_EQ(controller->currentWiFiName(), "Before");

    writeFile(folder / "output", "\tSSID: After\n");
    // At 2.9 virtual seconds no refresh is due. waitIdle and runPending flush anything that did
    // start, and the name must still be "Before". The next 0.1 s reaches three seconds, and the
    // refresh runs the script again.
    loop.advance(2.9);
    ASSERT_TRUE(monitor->waitIdle());
    loop.runPending();
    EXPECT_EQ(controller->currentWiFiName(), "Before") << "no refresh before 3 seconds";
    loop.advance(0.1);
    ASSERT_TRUE(runUntil([&] { return controller->currentWiFiName() == "After"; }));
    EXPECT_EQ(nameChanges, 1);
}

// A controller without a monitor, plus a HeadlessConsole whose printed lines go to `output` and
// whose quit callback only counts.
class HeadlessDesktop : public DesktopIntegration {
  protected:
    void SetUp() override {
        createWith(nullptr);
        makeConsole();
    }
    // Also called partway through a test, to build a console under a changed environment.
    void makeConsole() {
        console = std::make_unique<app::HeadlessConsole>(
            controller, settings, [this](const std::string& line) { output.push_back(line); },
            [this] { ++quits; });
    }
    std::vector<std::string> output;
    int quits = 0;
    std::unique_ptr<app::HeadlessConsole> console;
};

TEST_F(HeadlessDesktop, WithAPasswordQuitNeedsTheRightOne) {
    // QuitGuard's authorisation holds for the whole process and nothing here resets it. Once any
    // test has quit with the password, this test cannot check the refusal.
    if (admin::QuitGuard::isAuthorizedToQuit())
        GTEST_SKIP() << "quitting was already authorised in this process";
    ASSERT_EQ(admin::QuitGuard::setPassword(settings, "teacher-secret", std::nullopt),
              std::nullopt);

    // A bare quit with a password set prints two lines. The first demands the password and notes
    // that shut-down and restart are exempt; the second shows the usage.
    const auto before = output.size();
    console->execute("quit");
    EXPECT_EQ(quits, 0);
    ASSERT_EQ(output.size(), before + 2);
    EXPECT_EQ(output[before].rfind("需要密碼才能退出", 0), 0u) << output[before];
    EXPECT_NE(output[before].find("（系統關機 / 重新啟動不受此限制）"), std::string::npos);
    EXPECT_EQ(output[before + 1], "請輸入：quit 密碼");

    console->execute("quit wrong-secret");
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(output.back(), "密碼錯誤：無法退出。請再試一次。");
    EXPECT_FALSE(admin::QuitGuard::isAuthorizedToQuit());

    console->execute("quit teacher-secret");
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(admin::QuitGuard::isAuthorizedToQuit());
    console->execute("quit");  // once authorised, for good
    EXPECT_EQ(quits, 2);
}

TEST_F(HeadlessDesktop, LogindsShutdownAnnouncementQuitsWithoutThePassword) {
    auto bus = startBus();
    if (!bus)
        GTEST_SKIP() << "no private D-Bus (dbus-daemon missing or not starting)";
    ASSERT_EQ(admin::QuitGuard::setPassword(settings, "teacher-secret", std::nullopt),
              std::nullopt);
    FakeLogind logind(bus->address());
    platform::PowerOffObserver observer(DBusConnection::openAddress(bus->address()));
    // The announcement is posted to the loop rather than handled inside the callback, so the
    // console is touched only from the loop. runUntil then drives the loop until the quit.
    observer.start([this] { loop.post([this] { console->powerOffAnnounced(); }); });
    ASSERT_TRUE(observer.waitReady());

    // A PrepareForShutdown(true) signal alone authorises quitting. No password is given, and a
    // later bare quit also goes through.
    logind.emitPrepareForShutdown(true);
    ASSERT_TRUE(runUntil([&] { return quits == 1; }));
    EXPECT_TRUE(admin::QuitGuard::isAuthorizedToQuit());
    console->execute("quit");
    EXPECT_EQ(quits, 2) << "no password asked after the announcement";
}

TEST_F(HeadlessDesktop, LoginStartLinesWriteAndRemoveTheUnitAndReportFailures) {
    // The unit file sits under XDG_CONFIG_HOME in systemd/user. "on" must create it and "off" must
    // remove it.
    const std::filesystem::path unit = std::filesystem::path(getenv("XDG_CONFIG_HOME")) /
                                       "systemd" / "user" / "org.kalvora.teacher.service";
    console->execute("login-start status");
    EXPECT_EQ(output.back(), "登入時自動啟動 Kalvora 教師端：關閉");
    console->execute("login-start on");
    EXPECT_EQ(output.back(), "登入時自動啟動 Kalvora 教師端：開啟");
    EXPECT_TRUE(std::filesystem::exists(unit));
    console->execute("login-start off");
    EXPECT_EQ(output.back(), "登入時自動啟動 Kalvora 教師端：關閉");
    EXPECT_FALSE(std::filesystem::exists(unit));
    // An argument other than status, on or off is answered as an unknown command, echoing the
    // whole line.
    console->execute("login-start maybe");
    EXPECT_EQ(output.back(),
              std::string(app::HeadlessConsole::unknownCommandPrefix) + "login-start maybe");

    // A configuration folder that cannot hold the unit.
    const std::string saved = getenv("XDG_CONFIG_HOME");
    // A plain file stands where the folder should be, so creating systemd/user beneath it fails.
    writeFile(dir / "not-a-folder", "");
    setenv("XDG_CONFIG_HOME", (dir / "not-a-folder").c_str(), 1);
    // The console is remade while the variable points at the file, and the variable is restored
    // before the command runs. The failure text still names not-a-folder, so the console keeps the
    // path it saw when it was made.
    makeConsole();
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    console->execute("login-start on");
    EXPECT_EQ(output.back().rfind("自動啟動設定失敗：", 0), 0u) << output.back();
    EXPECT_NE(output.back().find("not-a-folder"), std::string::npos) << output.back();
}

}  // namespace
}  // namespace kalvora::testing
