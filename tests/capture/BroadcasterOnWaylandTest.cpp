// The broadcaster end to end on a Wayland desktop: the real desktop portal and PipeWire on a
// headless sway (scripts/wayland-session), the real encoders, and libavcodec's decoder checking
// what comes out. Outside that session the cases report themselves skipped.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "BroadcastTesting.hpp"
#include "capture/H264Decoder.hpp"
#include "capture/ScreenBroadcaster.hpp"
#include "platform/wayland/PortalScreenCapture.hpp"
#include "runtime/AsioMainLoop.hpp"
#include "runtime/SettingsStore.hpp"
#include "support/TempDir.hpp"
#include "support/WaylandSession.hpp"

namespace kalvora::testing {
namespace {

class BroadcasterOnWayland : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!WaylandSession::present())
            GTEST_SKIP() << WaylandSession::absentReason();
        settings = std::make_unique<runtime::SettingsStore>(folder / "settings.json");
        auto service = platform::makeSystemScreenCapture(settings.get());
        auto* portal = dynamic_cast<platform::PortalScreenCapture*>(service.get());
        ASSERT_NE(portal, nullptr) << "a Wayland session captures through the portal";
        portal->requestPermission();
        ASSERT_TRUE(portal->waitForRequest(30.0));
        ASSERT_TRUE(portal->preflightPermission()) << portal->permissionProblem();

        loopThread = std::thread([this] { loop.run(); });
        capture::ScreenBroadcasterOptions options;
        options.captureService = service;
        options.mainThread = runtime::executorOf(loop);
        options.timerLoop = &loop;
        broadcaster = capture::ScreenBroadcaster::create(options);
        broadcaster->setOnSimulcastFrame(
            [this](protocol::StreamTier tier, const runtime::SharedBytes& packet) {
                packets.add(tier, packet);
            });
        broadcaster->setOnStartError([this](const std::string& error) {
            std::lock_guard lock(mutex);
            errors.push_back(error);
            changed.notify_all();
        });
        broadcaster->setQuality(capture::BroadcastQuality::automatic);
    }
    void TearDown() override {
        broadcaster.reset();
        loop.stop();
        if (loopThread.joinable())
            loopThread.join();
    }

    bool startBroadcast() {
        const auto error = startAndWait(*broadcaster);
        EXPECT_EQ(error, "");
        return error && error->empty();
    }

    // Decodes what arrived since the last call until a picture shows `rgb` in its centre; every
    // picture must be 1920x1080.
    bool waitForDecodedColour(std::uint32_t rgb) {
        const int expected = WaylandSession::lumaOf(rgb);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto all = packets.all(protocol::StreamTier::primary);
            bool found = false;
            for (; decoded < all.size(); ++decoded) {
                const auto result =
                    decoder.decodeWrapped(*all[decoded], [&](const capture::DecodedPicture& p) {
                        EXPECT_EQ(p.width, 1920);
                        EXPECT_EQ(p.height, 1080);
                        found = found || std::abs(p.luma(960, 540) - expected) <= 6;
                        lastLuma = p.luma(960, 540);
                    });
                EXPECT_FALSE(result.failed) << "packet " << decoded;
            }
            if (found)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    bool waitForError(std::string& error) {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 15s, [this] { return !errors.empty(); }))
            return false;
        error = errors.front();
        return true;
    }

    TempDir folder;
    std::unique_ptr<runtime::SettingsStore> settings;
    runtime::AsioMainLoop loop;
    std::thread loopThread;
    std::shared_ptr<capture::ScreenBroadcaster> broadcaster;
    Packets packets;
    capture::H264Decoder decoder;
    std::size_t decoded = 0;
    int lastLuma = -1;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> errors;
};

TEST_F(BroadcasterOnWayland, TheDesktopBecomesADecodable1080pStreamThatFollowsItsChanges) {
    ASSERT_TRUE(startBroadcast());
    EXPECT_EQ(broadcaster->activeWidth(), 1920);
    EXPECT_EQ(broadcaster->activeHeight(), 1080);
    for (const std::uint32_t colour : {0xc03030u, 0x30c030u, 0x3030c0u, 0xe0e0e0u}) {
        SCOPED_TRACE(colour);
        ASSERT_TRUE(WaylandSession::setBackground(colour));
        EXPECT_TRUE(waitForDecodedColour(colour))
            << "last luma " << lastLuma << ", expected " << WaylandSession::lumaOf(colour);
    }
    broadcaster->stop();
    std::lock_guard lock(mutex);
    EXPECT_TRUE(errors.empty()) << errors.front();
}

// Ends the compositor: a case of its own, run in a session of its own.
using BroadcasterOnWaylandEnd = BroadcasterOnWayland;

TEST_F(BroadcasterOnWaylandEnd, TheCompositorGoingAwayEndsTheBroadcastWithAClearError) {
    ASSERT_TRUE(startBroadcast());
    ASSERT_TRUE(WaylandSession::setBackground(0x808080));
    ASSERT_TRUE(waitForDecodedColour(0x808080));
    WaylandSession::exitCompositor();  // sway may end before it answers
    std::string error;
    ASSERT_TRUE(waitForError(error)) << "the broadcast did not notice";
    EXPECT_EQ(error.rfind("屏幕捕獲失敗：", 0), 0u) << error;
    EXPECT_NE(error.find("螢幕分享"), std::string::npos) << error;
    // Nothing hangs: a later stop and a new start return, the start with an error.
    broadcaster->stop();
    std::promise<std::string> result;
    broadcaster->start(
        1, false, [&result] { result.set_value(""); },
        [&result](const std::string& message) { result.set_value(message); });
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    EXPECT_NE(future.get(), "");
}

}  // namespace
}  // namespace kalvora::testing
