// The broadcaster end to end on a real private X server: X11 capture, the real encoders and
// libavcodec's decoder checking what comes out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "BroadcastTesting.hpp"
#include "capture/H264Decoder.hpp"
#include "capture/ScreenBroadcaster.hpp"
#include "protocol/H264Frame.hpp"
#include "runtime/AsioMainLoop.hpp"
#include "support/XvfbServer.hpp"

namespace kalvora::testing {
namespace {

using namespace std::chrono_literals;

// Decodes packets in order; every one must give a picture of the expected size.
void expectDecodable(const std::vector<runtime::SharedBytes>& packets, int width, int height) {
    ASSERT_FALSE(packets.empty());
    const auto first = protocol::unpackH264Frame(*packets.front());
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->key) << "the stream does not start with a keyframe";
    EXPECT_TRUE(first->sps && first->pps) << "the first keyframe carries no parameter sets";
    capture::H264Decoder decoder;
    int index = 0;
    for (const auto& packet : packets) {
        int pictureWidth = 0, pictureHeight = 0;
        const auto result = decoder.decodeWrapped(*packet, [&](const capture::DecodedPicture& p) {
            pictureWidth = p.width;
            pictureHeight = p.height;
        });
        EXPECT_FALSE(result.failed) << "packet " << index;
        EXPECT_EQ(result.pictures, 1) << "packet " << index;
        EXPECT_EQ(pictureWidth, width) << "packet " << index;
        EXPECT_EQ(pictureHeight, height) << "packet " << index;
        ++index;
    }
}

class BroadcasterOnXvfb : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = XvfbServer::start(1920, 1080);
        if (auto* reason = std::get_if<std::string>(&started)) GTEST_SKIP() << *reason;
        xvfb = std::move(std::get<std::unique_ptr<XvfbServer>>(started));
        xvfb->exportDisplay();
        loopThread = std::thread([this] { loop.run(); });
        capture::ScreenBroadcasterOptions options;
        options.captureService = platform::makeSystemScreenCapture();
        options.mainThread = runtime::executorOf(loop);
        options.timerLoop = &loop;
        broadcaster = capture::ScreenBroadcaster::create(options);
        broadcaster->setOnSimulcastFrame(
            [this](protocol::StreamTier tier, const runtime::SharedBytes& packet) { packets.add(tier, packet); });
        broadcaster->setQuality(capture::BroadcastQuality::automatic);
        window = xvfb->createWindow(100, 100, 400, 300, 0xFF0000);
    }
    void TearDown() override {
        stopMoving();
        broadcaster.reset();
        loop.stop();
        if (loopThread.joinable()) loopThread.join();
    }
    // A window that moves 30 times a second: a screen that keeps changing.
    void startMoving() {
        moving = true;
        mover = std::thread([this] {
            for (int i = 0; moving; ++i) {
                xvfb->moveWindow(window, 100 + (i * 17) % 1200, 100 + (i * 7) % 600);
                xvfb->sync();
                std::this_thread::sleep_for(33ms);
            }
        });
    }
    void stopMoving() {
        moving = false;
        if (mover.joinable()) mover.join();
    }
    bool startBroadcast() {
        const auto error = startAndWait(*broadcaster);
        EXPECT_EQ(error, "");
        return error && error->empty();
    }

    std::unique_ptr<XvfbServer> xvfb;
    runtime::AsioMainLoop loop;
    std::thread loopThread;
    std::shared_ptr<capture::ScreenBroadcaster> broadcaster;
    Packets packets;
    xcb_window_t window = 0;
    std::atomic<bool> moving{false};
    std::thread mover;
};

TEST_F(BroadcasterOnXvfb, AChangingScreenBecomesADecodable1080pStreamAndA720pSecondary) {
    ASSERT_TRUE(startBroadcast());
    EXPECT_EQ(broadcaster->activeWidth(), 1920);
    EXPECT_EQ(broadcaster->activeHeight(), 1080);
    EXPECT_EQ(broadcaster->activeFPS(), 30);
    startMoving();
    ASSERT_TRUE(packets.waitFor(protocol::StreamTier::primary, 20));

    broadcaster->setSimulcast(true, true);
    ASSERT_TRUE(packets.waitFor(protocol::StreamTier::secondary, 8));
    const auto keyframesBefore = [&] {
        int n = 0;
        for (const auto& p : packets.all(protocol::StreamTier::primary)) n += protocol::unpackH264Frame(*p)->key;
        return n;
    }();
    broadcaster->requestKeyframe();
    const auto count = packets.all(protocol::StreamTier::primary).size();
    ASSERT_TRUE(packets.waitFor(protocol::StreamTier::primary, count + 10));
    stopMoving();
    broadcaster->stop();

    const auto primary = packets.all(protocol::StreamTier::primary);
    int keyframes = 0;
    for (const auto& p : primary) keyframes += protocol::unpackH264Frame(*p)->key;
    EXPECT_GT(keyframes, keyframesBefore) << "the forced keyframe never came";
    expectDecodable(primary, 1920, 1080);
    expectDecodable(packets.all(protocol::StreamTier::secondary), 1280, 720);
}

TEST_F(BroadcasterOnXvfb, AStillScreenSendsOnlyTheRefinementAndTheIdleRepeats) {
    ASSERT_TRUE(startBroadcast());
    // The first picture and its refinement come at once; then one repeat every 1.5 s.
    ASSERT_TRUE(packets.waitFor(protocol::StreamTier::primary, 2, 10s));
    std::this_thread::sleep_for(3200ms);
    const auto still = packets.all(protocol::StreamTier::primary).size();
    EXPECT_GE(still, 3u);
    EXPECT_LE(still, 5u) << "a still screen is being re-encoded far more than the idle rule allows";
    broadcaster->stop();
}

TEST_F(BroadcasterOnXvfb, StopWhileFramesFlowLeavesNothingBehind) {
    ASSERT_TRUE(startBroadcast());
    startMoving();
    ASSERT_TRUE(packets.waitFor(protocol::StreamTier::primary, 5));
    broadcaster->stop();
    const auto atStop = packets.all(protocol::StreamTier::primary).size();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(packets.all(protocol::StreamTier::primary).size(), atStop) << "frames after stop() returned";
    stopMoving();
    // And it starts again cleanly, beginning with a keyframe.
    const auto before = packets.all(protocol::StreamTier::primary).size();
    ASSERT_TRUE(startBroadcast());
    ASSERT_TRUE(packets.waitFor(protocol::StreamTier::primary, before + 1));
    EXPECT_TRUE(protocol::unpackH264Frame(*packets.all(protocol::StreamTier::primary)[before])->key);
    broadcaster->stop();
}

}  // namespace
}  // namespace kalvora::testing
