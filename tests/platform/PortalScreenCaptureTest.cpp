// The portal backend's requests against a stand-in portal on a private bus: what the teacher's
// answers, a refusing or silent portal and a session ended from outside do to the permission.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "X11CaptureTesting.hpp"
#include "platform/wayland/PortalScreenCapture.hpp"
#include "runtime/SettingsStore.hpp"
#include "support/FakeScreenCastPortal.hpp"
#include "support/PrivateBus.hpp"
#include "support/TempDir.hpp"

namespace kalvora::testing {
namespace {

using platform::PortalScreenCapture;
using Refusal = platform::PortalScreenCast::Refusal;

// Gives each test its own private bus and a settings file in a fresh temporary folder. Tests that
// cannot start a bus are skipped. Each test builds its fake portal on the bus after SetUp, or
// leaves the portal's name unowned.
class PortalScreenCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // start() returns either the bus or a reason it could not start, and the reason becomes
        // the skip message.
        auto started = PrivateBus::start();
        if (auto* reason = std::get_if<std::string>(&started))
            GTEST_SKIP() << *reason;
        bus = std::move(std::get<std::unique_ptr<PrivateBus>>(started));
        settings = std::make_unique<runtime::SettingsStore>(folder / "settings.json");
    }

    // Opens a new connection for every service it makes. All of them share one settings store, so
    // a token saved by one service is seen by the next.
    std::shared_ptr<PortalScreenCapture> service(platform::PortalTimeouts timeouts = {}) {
        return PortalScreenCapture::create(platform::DBusConnection::openAddress(bus->address()),
                                           settings.get(), timeouts);
    }
    // Starts the request, waits with a limit of 10.0, and only then reads the outcome, because the
    // answer arrives asynchronously.
    static bool request(PortalScreenCapture& capture) {
        capture.requestPermission();
        EXPECT_TRUE(capture.waitForRequest(10.0)) << "the request never ended";
        return capture.preflightPermission();
    }
    // The portal hears of closes after the request has ended: they are not waited for.
    static int eventually(const std::function<int()>& count, int expected) {
        // Polls every 5 ms for up to 5 s and returns the last count. If the limit is reached, the
        // caller's EXPECT_EQ reports the count actually seen.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (count() < expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return count();
    }
    // A missing token and an empty one both read as "", so tests compare against "" for "nothing
    // stored".
    std::string storedToken() const {
        return settings->string(PortalScreenCapture::restoreTokenKey).value_or("");
    }

    TempDir folder;
    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<runtime::SettingsStore> settings;
};

TEST_F(PortalScreenCaptureTest, TheChosenScreenIsKeptAndComesBackWithoutAsking) {
    FakeScreenCastPortal portal(bus->address());
    {
        auto first = service();
        EXPECT_FALSE(first->preflightPermission()) << "nothing asked yet, nothing granted";
        EXPECT_TRUE(std::holds_alternative<platform::CaptureError>(first->shareableContent()));
        ASSERT_TRUE(request(*first)) << first->permissionProblem();
        EXPECT_EQ(first->permissionProblem(), "");
        const auto seen = portal.seen();
        EXPECT_EQ(seen.persistMode, 2u) << "kept until the teacher revokes it";
        EXPECT_EQ(seen.cursorMode, 2u) << "the cursor drawn into the picture where offered";
        EXPECT_EQ(seen.restoreToken, "");
        EXPECT_EQ(storedToken(), "fake-token-1");

        auto content = first->shareableContent();
        ASSERT_TRUE(std::holds_alternative<platform::ShareableContent>(content));
        const auto& displays = std::get<platform::ShareableContent>(content).displays;
        ASSERT_EQ(displays.size(), 1u);
        EXPECT_EQ(displays[0].id, FakeScreenCastPortal::node);
        EXPECT_EQ(std::make_pair(displays[0].width, displays[0].height),
                  std::make_pair(1920, 1080));
        EXPECT_EQ(first->displayMode(FakeScreenCastPortal::node), std::make_pair(1920, 1080));
    }
    // Leaving the block destroys the first service, and that ends its session.
    EXPECT_EQ(eventually([&] { return portal.seen().sessionCloseCalls; }, 1), 1)
        << "the session ends with the service";

    // The next console start asks at once, with the kept token, and takes the new one.
    auto second = service();
    // requestPermission is never called here. The token stored by the first service makes this one
    // ask while it is being created, so waiting is enough.
    ASSERT_TRUE(second->waitForRequest(10.0));
    EXPECT_TRUE(second->preflightPermission()) << second->permissionProblem();
    EXPECT_EQ(portal.seen().restoreToken, "fake-token-1");
    // One CreateSession per service, so a kept token still gets a new session.
    EXPECT_EQ(portal.seen().createSessionCalls, 2);
    EXPECT_EQ(storedToken(), "fake-token-2");
}

TEST_F(PortalScreenCaptureTest, RefusalsLeaveThePermissionMissingWithTheReason) {
    using Answers = FakeScreenCastPortal::Answers;
    struct Case {
        const char* what;
        Answers answers;
        Refusal refusal;
        const char* text;
    };
    // Each message must appear in permissionProblem() and be the same text shareableContent()
    // reports.
    const Case cases[] = {
        {"cancelled at the source choice", {0, 1, 0}, Refusal::cancelled, "已被取消"},
        {"cancelled in the dialog", {0, 0, 1}, Refusal::cancelled, "已被取消"},
        {"refused by the portal", {0, 0, 2}, Refusal::other, "回應碼 2"},
        {"no session", {2, 0, 0}, Refusal::other, "回應碼 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeScreenCastPortal portal(bus->address());
        portal.setAnswers(c.answers);
        auto capture = service();
        EXPECT_FALSE(request(*capture));
        EXPECT_EQ(capture->lastRefusal(), c.refusal);
        EXPECT_NE(capture->permissionProblem().find(c.text), std::string::npos)
            << capture->permissionProblem();
        auto content = capture->shareableContent();
        ASSERT_TRUE(std::holds_alternative<platform::CaptureError>(content));
        EXPECT_EQ(std::get<platform::CaptureError>(content).description,
                  capture->permissionProblem());
        EXPECT_EQ(storedToken(), "");
        // When CreateSession succeeded, a later refusal must still close that session. When it
        // failed, there is no session to wait for.
        if (c.answers.createSession == 0u) {
            EXPECT_EQ(eventually([&] { return portal.seen().sessionCloseCalls; }, 1), 1)
                << "a half-made session is not left open";
        }
    }
}

TEST_F(PortalScreenCaptureTest, ATokenThePortalNoLongerHonoursIsForgotten) {
    FakeScreenCastPortal portal(bus->address());
    portal.setAnswers({0, 0, 2});
    settings->setString(PortalScreenCapture::restoreTokenKey, "revoked");
    // The stored token makes the service ask at once. The portal's refusal code 2 then has to
    // erase it.
    auto capture = service();  // asks at once because of the token
    ASSERT_TRUE(capture->waitForRequest(10.0));
    EXPECT_FALSE(capture->preflightPermission());
    EXPECT_EQ(portal.seen().restoreToken, "revoked");
    EXPECT_EQ(storedToken(), "") << "the next request shows the dialog instead of failing again";
}

TEST_F(PortalScreenCaptureTest, WithoutAPortalOrAnAnswerNothingHangs) {
    {
        // No fake portal exists yet in this block, so the request fails as unavailable instead of
        // waiting for an answer.
        auto capture = service();  // nobody owns the portal's name on this bus
        EXPECT_FALSE(request(*capture));
        EXPECT_EQ(capture->lastRefusal(), Refusal::unavailable);
        EXPECT_NE(capture->permissionProblem().find("xdg-desktop-portal"), std::string::npos)
            << capture->permissionProblem();
    }
    FakeScreenCastPortal portal(bus->address());
    portal.setAnswers({0, 0, std::nullopt});  // the dialog is never answered
    // A short start limit lets the unanswered Start give up quickly. The request limit of 5.0
    // stays inside the 10.0 that request() waits.
    auto capture = service({.request = 5.0, .start = 0.3});
    EXPECT_FALSE(request(*capture));
    EXPECT_NE(capture->permissionProblem().find("沒有回應 Start"), std::string::npos)
        << capture->permissionProblem();
    // After the timeout, the pending dialog's request and then the session are both closed on the
    // portal.
    EXPECT_EQ(eventually([&] { return portal.seen().requestCloseCalls; }, 1), 1)
        << "the dialog is withdrawn";
    EXPECT_EQ(eventually([&] { return portal.seen().sessionCloseCalls; }, 1), 1);
}

TEST_F(PortalScreenCaptureTest, TheSessionEndingOnThePortalsSideTakesThePermissionAway) {
    FakeScreenCastPortal portal(bus->address());
    auto capture = service();
    ASSERT_TRUE(request(*capture));
    // The close arrives asynchronously, so the permission is polled every 10 ms for up to 5 s
    // before it is checked.
    portal.closeSession();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (capture->preflightPermission() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(capture->preflightPermission());
    EXPECT_NE(capture->permissionProblem().find("桌面結束了螢幕分享"), std::string::npos);
    EXPECT_TRUE(std::holds_alternative<platform::CaptureError>(capture->shareableContent()));

    // A second request opens a new session, which raises createSessionCalls to 2.
    EXPECT_TRUE(request(*capture)) << "asking again works";
    EXPECT_EQ(portal.seen().createSessionCalls, 2);
}

TEST_F(PortalScreenCaptureTest, WithoutPipeWireAStreamFailsToStartWithTheReason) {
    FakeScreenCastPortal portal(bus->address());
    auto capture = service();
    ASSERT_TRUE(request(*capture));
    FrameSink sink;
    // The executor runs each task at once on the calling thread, so anything reported through the
    // sink would be seen before startCapture returns.
    auto stream = capture->makeStream(
        {FakeScreenCastPortal::node, {}}, {}, [](std::function<void()> task) { task(); },
        sink.frames(), sink.failures());
    const auto started = stream->startCapture();
    // A value here means the start failed, and its description must name PipeWire.
    ASSERT_TRUE(started.has_value());
    EXPECT_NE(started->description.find("PipeWire"), std::string::npos) << started->description;
    EXPECT_EQ(sink.frameCount(), 0u);
    EXPECT_TRUE(sink.allFailures().empty()) << "a start that fails reports to its caller only";
}

}  // namespace
}  // namespace kalvora::testing
