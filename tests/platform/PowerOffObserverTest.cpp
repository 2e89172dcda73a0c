// The power-off observer against a stand-in logind on a private bus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/dbus/DBusConnection.hpp"
#include "platform/dbus/PowerOffObserver.hpp"
#include "support/FakeDesktopServices.hpp"
#include "support/PrivateBus.hpp"

namespace kalvora::testing {
namespace {

using platform::DBusConnection;
using platform::PowerOffObserver;

bool waitFor(const std::atomic<int>& counter, int value) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (counter < value && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return counter >= value;
}

TEST(PowerOffObserver, OnlyLogindsAnnouncedShutdownCallsBack) {
    auto started = PrivateBus::start();
    if (auto* why = std::get_if<std::string>(&started))
        GTEST_SKIP() << "no private D-Bus: " << *why;
    auto bus = std::move(std::get<std::unique_ptr<PrivateBus>>(started));
    FakeLogind logind(bus->address());
    auto impostor = DBusConnection::openAddress(bus->address());

    std::atomic<int> calls{0};
    PowerOffObserver observer(DBusConnection::openAddress(bus->address()));
    observer.start([&calls] { ++calls; });
    ASSERT_TRUE(observer.waitReady());

    // Neither a cancelled shut-down nor the same signal from a connection that is not logind
    // counts; the announcement after them is the only one.
    logind.emitPrepareForShutdown(false);
    FakeLogind::emitPrepareForShutdownFrom(*impostor, true);
    logind.emitPrepareForShutdown(true);
    ASSERT_TRUE(waitFor(calls, 1));
    ASSERT_TRUE(observer.waitReady());
    EXPECT_EQ(calls, 1);
}

TEST(PowerOffObserver, WithoutASystemBusNothingHappensAndNothingWaits) {
    PowerOffObserver observer(DBusConnection::openAddress("unix:path=/nonexistent/kalvora-bus"));
    std::atomic<int> calls{0};
    observer.start([&calls] { ++calls; });
    EXPECT_TRUE(observer.waitReady());
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kalvora::testing
