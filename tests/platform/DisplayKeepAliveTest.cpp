// The display keep-alive: its count, and the inhibitors it takes from logind and the screen saver
// on private buses with stand-in services.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/dbus/DBusConnection.hpp"
#include "platform/dbus/DisplayKeepAlive.hpp"
#include "support/DiagLogTail.hpp"
#include "support/FakeDesktopServices.hpp"
#include "support/PrivateBus.hpp"

namespace kalvora::testing {
namespace {

using platform::DBusConnection;
using platform::DBusKeepAliveBackend;
using platform::DisplayKeepAlive;

// Only the count's step from zero to one reaches the backend's begin, and only its step back to
// zero reaches end. The count never goes below zero.
TEST(DisplayKeepAlive, TheHoldBeginsWithTheFirstEngageAndEndsWhenTheCountReachesZero) {
    auto backend = std::make_shared<CountingKeepAliveBackend>();
    DisplayKeepAlive keepAlive(backend);
    keepAlive.engage();
    keepAlive.engage();
    EXPECT_EQ(keepAlive.refCount(), 2);
    EXPECT_EQ(backend->begun, 1);
    keepAlive.release();
    EXPECT_TRUE(keepAlive.isHeld());
    EXPECT_EQ(backend->ended, 0);
    keepAlive.release();
    EXPECT_FALSE(keepAlive.isHeld());
    EXPECT_EQ(backend->ended, 1);
    keepAlive.release();  // extra releases are harmless
    EXPECT_EQ(keepAlive.refCount(), 0);
    EXPECT_EQ(backend->ended, 1);
    keepAlive.engage();  // and do not eat a later hold
    EXPECT_EQ(keepAlive.refCount(), 1);
    EXPECT_EQ(backend->begun, 2);
}

TEST(DisplayKeepAlive, AHoldStillTakenIsGivenBackWhenTheKeepAliveGoes) {
    auto backend = std::make_shared<CountingKeepAliveBackend>();
    {
        DisplayKeepAlive keepAlive(backend);
        keepAlive.engage();
    }
    // Destroying the keep-alive while the count is positive ends the hold exactly once.
    EXPECT_EQ(backend->ended, 1);
}

// A private "system" bus with logind and a private "session" bus with the screen saver.
class DisplayKeepAliveDBus : public ::testing::Test {
  protected:
    // The buses start in turn. Either one failing skips the test with its reason, because
    // GTEST_SKIP returns from SetUp. started holds either that reason string or the bus.
    void SetUp() override {
        for (auto* bus : {&systemBus, &sessionBus}) {
            auto started = PrivateBus::start();
            if (auto* why = std::get_if<std::string>(&started))
                GTEST_SKIP() << "no private D-Bus: " << *why;
            *bus = std::move(std::get<std::unique_ptr<PrivateBus>>(started));
        }
    }
    std::unique_ptr<PrivateBus> systemBus;
    std::unique_ptr<PrivateBus> sessionBus;
};

TEST_F(DisplayKeepAliveDBus,
       HoldsOneLogindInhibitorAndOneScreenSaverCookieWhileTheCountIsPositive) {
    FakeLogind logind(systemBus->address());
    FakeScreenSaver screenSaver(sessionBus->address());
    // The first connection serves logind on the system bus and the second serves the screen saver
    // on the session bus.
    auto backend =
        std::make_shared<DBusKeepAliveBackend>(DBusConnection::openAddress(systemBus->address()),
                                               DBusConnection::openAddress(sessionBus->address()));
    DisplayKeepAlive keepAlive(backend);

    keepAlive.engage();
    keepAlive.engage();
    // The checks come after settle, so they see the bus calls that engage and release made.
    backend->settle();
    EXPECT_EQ(logind.inhibitCalls(), 1);
    // These are logind's Inhibit arguments in order: what, who, why and mode. Idle and sleep are
    // blocked.
    EXPECT_EQ(logind.lastInhibitArguments(),
              (std::vector<std::string>{"idle:sleep", "Kalvora", "Kalvora 正在接收教師屏幕廣播",
                                        "block"}));
    EXPECT_TRUE(backend->holdsLogindInhibitor());
    EXPECT_EQ(screenSaver.inhibitCalls(), 1);
    EXPECT_EQ(screenSaver.lastReason(), "Kalvora 正在接收教師屏幕廣播");
    EXPECT_EQ(screenSaver.activeCookies().size(), 1u);

    keepAlive.release();
    backend->settle();
    // While one hold remains, the logind inhibitor stays open and the screen saver gets no
    // UnInhibit.
    EXPECT_FALSE(logind.lastInhibitorClosed(0.1)) << "one hold is left";
    EXPECT_EQ(screenSaver.unInhibitCalls(), 0);

    keepAlive.release();
    backend->settle();
    EXPECT_TRUE(logind.lastInhibitorClosed(5.0));
    EXPECT_EQ(screenSaver.unInhibitCalls(), 1);
    EXPECT_TRUE(screenSaver.activeCookies().empty());

    // A release with the count already at zero makes no further bus calls.
    keepAlive.release();
    backend->settle();
    EXPECT_EQ(keepAlive.refCount(), 0);
    EXPECT_EQ(logind.inhibitCalls(), 1);
    EXPECT_EQ(screenSaver.unInhibitCalls(), 1);
}

TEST_F(DisplayKeepAliveDBus, AReleaseRightAfterAnEngageStillGivesBackWhatTheEngageObtains) {
    FakeLogind logind(systemBus->address());
    FakeScreenSaver screenSaver(sessionBus->address());
    auto backend =
        std::make_shared<DBusKeepAliveBackend>(DBusConnection::openAddress(systemBus->address()),
                                               DBusConnection::openAddress(sessionBus->address()));
    DisplayKeepAlive keepAlive(backend);
    // Each engage is released at once. Whatever the engage obtains must still be returned, three
    // inhibits and three uninhibits, with no cookie left over.
    for (int i = 0; i < 3; ++i) {
        keepAlive.engage();
        keepAlive.release();
    }
    backend->settle();
    EXPECT_EQ(logind.inhibitCalls(), 3);
    EXPECT_TRUE(logind.lastInhibitorClosed(5.0));
    EXPECT_EQ(screenSaver.inhibitCalls(), 3);
    EXPECT_EQ(screenSaver.unInhibitCalls(), 3);
    EXPECT_TRUE(screenSaver.activeCookies().empty());
}

TEST_F(DisplayKeepAliveDBus, WithoutEitherServiceOneLineIsLoggedAndTheCountStillWorks) {
    struct Case {
        const char* what;
        std::string systemAddress;
        std::string sessionAddress;
    };
    // Both failure paths are covered: live buses with no services on them, and addresses where no
    // bus exists.
    const Case cases[] = {
        {"buses without the services", systemBus->address(), sessionBus->address()},
        {"no buses at all", "unix:path=/nonexistent/kalvora-bus",
         "unix:path=/nonexistent/kalvora-bus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DiagLogTail tail;
        auto backend =
            std::make_shared<DBusKeepAliveBackend>(DBusConnection::openAddress(c.systemAddress),
                                                   DBusConnection::openAddress(c.sessionAddress));
        DisplayKeepAlive keepAlive(backend);
        // Two full cycles mean a second failed attempt would show up as a repeated log line.
        for (int i = 0; i < 2; ++i) {
            keepAlive.engage();
            keepAlive.engage();
            EXPECT_EQ(keepAlive.refCount(), 2);
            keepAlive.release();
            keepAlive.release();
            EXPECT_EQ(keepAlive.refCount(), 0);
        }
        backend->settle();
        EXPECT_FALSE(backend->holdsLogindInhibitor());
        EXPECT_FALSE(backend->holdsScreenSaverCookie());
        const std::string log = tail.text();
        const std::string line(DBusKeepAliveBackend::unavailableLog);
        const auto first = log.find(line);
        EXPECT_NE(first, std::string::npos) << log;
        // The unavailable line appears once across both cycles.
        EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged more than once:\n"
                                                                << log;
    }
}

// With only the screen saver present and logind absent from the system bus, the cookie alone
// counts as a hold and the unavailable line is not written.
TEST_F(DisplayKeepAliveDBus, OneServiceIsEnoughAndNothingIsLogged) {
    FakeScreenSaver screenSaver(sessionBus->address());
    DiagLogTail tail;
    auto backend =
        std::make_shared<DBusKeepAliveBackend>(DBusConnection::openAddress(systemBus->address()),
                                               DBusConnection::openAddress(sessionBus->address()));
    DisplayKeepAlive keepAlive(backend);
    keepAlive.engage();
    backend->settle();
    EXPECT_FALSE(backend->holdsLogindInhibitor());
    EXPECT_TRUE(backend->holdsScreenSaverCookie());
    EXPECT_EQ(tail.text().find(std::string(DBusKeepAliveBackend::unavailableLog)),
              std::string::npos);
}

}  // namespace
}  // namespace kalvora::testing
