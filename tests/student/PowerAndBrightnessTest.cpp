// Shutting down, restarting, logging off and setting the brightness through a stand-in logind on
// a private bus, and the gamma fallback on a private X server.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "platform/dbus/DBusConnection.hpp"
#include "platform/x11/X11Gamma.hpp"
#include "student/BrightnessControl.hpp"
#include "student/PowerControl.hpp"
#include "student/ServiceMachine.hpp"
#include "support/FakeDesktopServices.hpp"
#include "support/PrivateBus.hpp"
#include "support/TempDir.hpp"
#include "support/XvfbServer.hpp"

namespace kalvora::testing {
namespace {

using platform::DBusConnection;
using student::BrightnessControl;
using student::LogindFailure;
using student::PowerControl;

// The socket this address names does not exist, so a connection opened on it cannot reach logind,
// and the tests expect that to report the same failure kind as a bus with no logind on it.
constexpr const char* missingBus = "unix:path=/nonexistent/kalvora-system-bus";

// Returns null after recording a non-fatal failure when no private bus can be started, so each
// caller follows with ASSERT_TRUE to end the test there.
std::unique_ptr<PrivateBus> startBus() {
    auto started = PrivateBus::start();
    if (auto* why = std::get_if<std::string>(&started)) {
        ADD_FAILURE() << "no private D-Bus: " << *why;
        return nullptr;
    }
    return std::move(std::get<std::unique_ptr<PrivateBus>>(started));
}

// A /sys/class/backlight stand-in: each device a folder with its type and max_brightness.
void addBacklight(const TempDir& root, const std::string& device, const std::string& type,
                  const std::string& maximum) {
    // The device folder is made first so the two writes have somewhere to go; each value ends in a
    // newline the way sysfs attribute files do.
    std::filesystem::create_directories(root / device);
    writeFile(root / device / "type", type + "\n");
    writeFile(root / device / "max_brightness", maximum + "\n");
}

// An empty display name leaves the control with no gamma fallback, which the last test relies on
// to reach the case where neither path works.
BrightnessControl::Options options(const std::filesystem::path& backlightRoot,
                                   std::string x11Display = "") {
    BrightnessControl::Options options;
    options.backlightRoot = backlightRoot;
    options.x11Display = std::move(x11Display);
    return options;
}

TEST(PowerControl, AsksLogindWithoutPromptingAndReportsARefusal) {
    auto bus = startBus();
    ASSERT_TRUE(bus);
    FakeLogind logind(bus->address());
    PowerControl power(DBusConnection::openAddress(bus->address()));

    // The fake records whether the call asked for interactive authorisation; the check below
    // expects it did not, so no password prompt can appear on the student's screen.
    auto off = power.powerOff();
    EXPECT_TRUE(off.ok()) << off.describe();
    EXPECT_EQ(logind.powerOffCalls(), 1);
    EXPECT_FALSE(logind.lastInteractive());
    EXPECT_TRUE(power.reboot().ok());
    EXPECT_EQ(logind.rebootCalls(), 1);

    // polkit says no: a refusal as a value, with the bus's reason for the log.
    logind.refuseWithAccessDenied(true);
    // request(action) takes the same path as powerOff() and reboot(); describe() carries only the
    // short Chinese line, while detail() keeps the bus error name for the log.
    for (const auto action : {PowerControl::Action::powerOff, PowerControl::Action::reboot}) {
        const auto refused = power.request(action);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.failure->kind, LogindFailure::Kind::refused);
        // The teacher reads a short Chinese line; the bus's words stay for the log.
        EXPECT_EQ(refused.describe(),
                  std::string(action == PowerControl::Action::powerOff ? "關機" : "重新啟動") +
                      "失敗：系統的權限設定不允許");
        EXPECT_NE(refused.detail().find("AccessDenied"), std::string::npos);
    }
}

TEST(PowerControl, WithoutLogindOrWithoutABusSaysSo) {
    auto bus = startBus();
    ASSERT_TRUE(bus);
    // The first address is a live bus with no FakeLogind on it, the second has no bus at all; both
    // must come back as noLogind rather than as separate kinds.
    for (const std::string& address : {bus->address(), std::string(missingBus)}) {
        PowerControl power(DBusConnection::openAddress(address));
        const auto result = power.powerOff();
        ASSERT_FALSE(result.ok()) << address;
        EXPECT_EQ(result.failure->kind, LogindFailure::Kind::noLogind) << result.failure->detail;
        EXPECT_NE(result.describe().find("找不到 logind"), std::string::npos);
    }
}

// The service logs off whoever works at the desk: logind is asked, as this process, to end that
// very session; the per-user program ends its own ("auto"). Nobody at the desk, or logind saying
// no, comes back as a failure with the reason.
TEST(PowerControl, LogOffEndsTheDeskSessionAndSaysWhenItCannot) {
    auto bus = startBus();
    ASSERT_TRUE(bus);
    FakeLogind logind(bus->address());
    // The fake logind holds the full session, while the desk callback below returns only its id
    // and uid, which is all the service is shown here.
    FakeLogind::Session session;
    session.id = "7";
    session.uid = 1000;
    session.userName = "anna";
    session.active = true;
    ASSERT_TRUE(logind.addSession(session));
    platform::LoginSession seen;
    seen.id = "7";
    seen.uid = 1000;
    std::optional<platform::LoginSession> desk = seen;
    student::ServiceMachineOptions options;
    options.systemBus = DBusConnection::openAddress(bus->address());
    // desk is captured by reference, so the later desk.reset() changes what the service sees
    // without rebuilding it.
    options.desk = [&desk] { return desk; };
    const auto service = student::serviceMachineControls(std::move(options));

    const auto done = service.logOff();
    EXPECT_TRUE(done.ok) << done.text;
    ASSERT_EQ(logind.terminations().size(), 1u);
    EXPECT_EQ(logind.terminations()[0].session, "7");
    // The termination is recorded under the test process's effective uid, showing that logind is
    // asked by this process and not by the session's owner.
    EXPECT_EQ(logind.terminations()[0].uid, ::geteuid());

    // With nobody at the desk, logOff fails before any call reaches logind, so the count of
    // terminations stays at one.
    desk.reset();
    const auto nobody = service.logOff();
    EXPECT_FALSE(nobody.ok);
    EXPECT_NE(nobody.text.find("沒有人登入"), std::string::npos) << nobody.text;
    EXPECT_EQ(logind.terminations().size(), 1u);

    // The per-user controls get their session id from the callback, here "auto", and pass it to
    // logind unchanged.
    const auto own = student::logindPowerControls(DBusConnection::openAddress(bus->address()),
                                                  [] { return std::string("auto"); });
    EXPECT_TRUE(own.logOff().ok);
    EXPECT_EQ(logind.terminations().back().session, "auto");
    logind.refuseWithAccessDenied(true);
    const auto refused = own.logOff();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "登出學生帳號失敗：系統的權限設定不允許");
    EXPECT_NE(refused.detail.find("AccessDenied"), std::string::npos) << refused.detail;
}

TEST(BrightnessControl, PicksTheFirmwareBacklightAndKeepsTheFloor) {
    TempDir root;
    // The raw device comes first in the folder, yet the firmware one must win; "broken" is also
    // firmware but has a maximum that is not a number, so it is skipped.
    addBacklight(root, "intel_backlight", "raw", "1000");
    addBacklight(root, "acpi_video0", "firmware", "15");
    addBacklight(root, "broken", "firmware", "not a number");
    auto found = BrightnessControl::findBacklight(root.path());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->device, "acpi_video0");
    EXPECT_EQ(found->maxBrightness, 15u);

    auto bus = startBus();
    ASSERT_TRUE(bus);
    FakeLogind logind(bus->address());
    BrightnessControl brightness(DBusConnection::openAddress(bus->address()), options(root.path()));
    struct Case {
        double requested;
        double applied;
        std::uint32_t value;
    };
    // 0 and anything below the floor become 10 % (1.5 of 15 rounds to 2); above 1 is full.
    for (const Case c :
         {Case{0.4, 0.4, 6}, Case{0.0, 0.1, 2}, Case{-3, 0.1, 2}, Case{1.7, 1.0, 15}}) {
        const auto result = brightness.set(c.requested);
        ASSERT_EQ(result.path, BrightnessControl::Result::Path::backlight) << result.describe();
        EXPECT_DOUBLE_EQ(result.fraction, c.applied);
        const auto calls = logind.brightnessCalls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().subsystem, "backlight");
        EXPECT_EQ(calls.back().device, "acpi_video0");
        EXPECT_EQ(calls.back().value, c.value) << c.requested;
    }
    // NaN is rejected before logind is asked, so the call count stays at the four made by the
    // cases above.
    EXPECT_FALSE(brightness.set(std::nan("")).ok());
    EXPECT_EQ(logind.brightnessCalls().size(), 4u);
}

TEST(BrightnessControl, FallsBackToGammaWhenThereIsNoBacklightOrLogindRefuses) {
    auto started = XvfbServer::start(640, 480);
    if (auto* why = std::get_if<std::string>(&started))
        GTEST_SKIP() << "no Xvfb: " << *why;
    auto xvfb = std::move(std::get<std::unique_ptr<XvfbServer>>(started));
    // Reads the scale of the first ramp; on a read error it records a failure and returns -1, so
    // the EXPECT_NEAR that follows fails as well.
    const auto gammaScale = [&] {
        auto read = platform::X11Gamma::brightness(xvfb->displayName());
        if (auto* why = std::get_if<std::string>(&read)) {
            ADD_FAILURE() << *why;
            return -1.0;
        }
        return std::get<std::vector<double>>(read).front();
    };

    auto bus = startBus();
    ASSERT_TRUE(bus);
    FakeLogind logind(bus->address());
    // The refusal is set before any control is built and holds for every brightness call in this
    // test.
    logind.refuseWithAccessDenied(true);
    TempDir backlight;
    addBacklight(backlight, "intel_backlight", "raw", "1000");
    // An empty folder: no backlight device is found in it.
    TempDir noBacklight;

    // Logind refuses the backlight: the X server's ramps carry the change.
    BrightnessControl refused(DBusConnection::openAddress(bus->address()),
                              options(backlight.path(), xvfb->displayName()));
    auto result = refused.set(0.5);
    EXPECT_EQ(result.path, BrightnessControl::Result::Path::gamma) << result.describe();
    ASSERT_TRUE(result.logindFailure);
    EXPECT_EQ(result.logindFailure->kind, LogindFailure::Kind::refused);
    EXPECT_NEAR(gammaScale(), 0.5, 0.01);

    // No backlight device at all and no logind: gamma again, with the floor.
    BrightnessControl noDevice(DBusConnection::openAddress(missingBus),
                               options(noBacklight.path(), xvfb->displayName()));
    // 0.02 is below the floor, so the gamma path is set to minimumFraction and not to 0.02.
    result = noDevice.set(0.02);
    EXPECT_EQ(result.path, BrightnessControl::Result::Path::gamma) << result.describe();
    EXPECT_NEAR(gammaScale(), BrightnessControl::minimumFraction, 0.01);

    // Neither path: the report names both reasons.
    BrightnessControl nothing(DBusConnection::openAddress(bus->address()),
                              options(backlight.path(), ""));
    // Logind refuses the backlight and the empty display name rules out gamma, so neither path can
    // carry the change.
    result = nothing.set(0.8);
    EXPECT_FALSE(result.ok());
    EXPECT_NE(result.describe().find("系統的權限設定不允許調整背光"), std::string::npos)
        << result.describe();
    // The user-facing text leaves out the bus error name, while detail() keeps it for the log.
    EXPECT_EQ(result.describe().find("AccessDenied"), std::string::npos) << result.describe();
    EXPECT_NE(result.detail().find("AccessDenied"), std::string::npos) << result.detail();
    EXPECT_NE(result.describe().find("X 顯示伺服器"), std::string::npos) << result.describe();
}

}  // namespace
}  // namespace kalvora::testing
