// Capture through the real desktop portal and PipeWire on a headless sway, started for these
// tests by scripts/wayland-session (inside scripts/netns); outside it they report themselves
// skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "X11CaptureTesting.hpp"
#include "platform/wayland/PortalScreenCapture.hpp"
#include "runtime/SerialQueue.hpp"
#include "runtime/SettingsStore.hpp"
#include "support/TempDir.hpp"
#include "support/WaylandSession.hpp"

namespace kalvora::testing {
namespace {

class WaylandPortalCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        // When no Wayland session is present the test is skipped here, before the settings store
        // or the service exist, and its body is not run.
        if (!WaylandSession::present())
            GTEST_SKIP() << WaylandSession::absentReason();
        // Each test gets its own temporary folder, so the settings file and any restore token in
        // it start empty; the second-session test hands this same store to its second service.
        settings = std::make_unique<runtime::SettingsStore>(folder.path() / "settings.json");
        service = platform::PortalScreenCapture::create(platform::DBusConnection::openSession(),
                                                        settings.get());
    }
    // An empty task on the capture queue returns only after every task already posted to it by the
    // streams has run.
    void TearDown() override {
        queue.sync([] {});
    }

    // Succeeds only if the request completes within the limit passed (30.0) and the permission
    // then also checks out; the permission problem text explains a false result.
    bool grant() {
        service->requestPermission();
        return service->waitForRequest(30.0) && service->preflightPermission();
    }

    // Builds a stream on the display `node` with an empty window list, delivering frames and
    // failures to `sink` through tasks posted to `queue`.
    std::unique_ptr<platform::CaptureStream> stream(std::uint32_t node, int width, int height) {
        platform::CaptureConfiguration c;
        c.width = width;
        c.height = height;
        return service->makeStream(platform::CaptureFilter{node, {}}, c, runtime::executorOf(queue),
                                   sink.frames(), sink.failures());
    }

    // Waits for a frame whose centre has the luma of `rgb`.
    bool waitForColour(std::uint32_t rgb, std::chrono::milliseconds limit = 5000ms) {
        // Each round waits up to 200 ms for one frame beyond those already seen; a round without
        // one just loops until the deadline.
        const int expected = WaylandSession::lumaOf(rgb);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::size_t seen = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!sink.waitForFrames(seen + 1, 200ms))
                continue;
            seen = sink.frameCount();
            // Only the newest frame is sampled, at its centre; a tolerance of 3 means an expected
            // luma of 100 accepts 97 to 103.
            const auto frame = sink.lastFrame();
            lastLuma = sampleAt(*frame.buffer, frame.buffer->width / 2, frame.buffer->height / 2).y;
            if (std::abs(lastLuma - expected) <= 3)
                return true;
        }
        return false;
    }

    // Stays -1 until a frame has been sampled; it is printed when a colour is never reached.
    int lastLuma = -1;
    TempDir folder;
    std::unique_ptr<runtime::SettingsStore> settings;
    std::shared_ptr<platform::PortalScreenCapture> service;
    FrameSink sink;
    runtime::SerialQueue queue{"kalvora.screen.capture"};
};

TEST_F(WaylandPortalCapture, TheGrantedScreenIsTheDisplayAndItsPicturesFollowTheDesktop) {
    EXPECT_FALSE(service->preflightPermission()) << "nothing is granted before the request";
    ASSERT_TRUE(grant()) << service->permissionProblem();

    auto content = service->shareableContent();
    ASSERT_TRUE(std::holds_alternative<platform::ShareableContent>(content));
    const auto& displays = std::get<platform::ShareableContent>(content).displays;
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].width, 1920);
    EXPECT_EQ(displays[0].height, 1080);
    EXPECT_TRUE(displays[0].isPrimary);
    // The display's mode reports the same 1920x1080 as the shareable content.
    EXPECT_EQ(service->displayMode(displays[0].id), std::make_pair(1920, 1080));

    auto capture = stream(displays[0].id, 1920, 1080);
    ASSERT_EQ(capture->startCapture(), std::nullopt);
    ASSERT_TRUE(waitForColour(WaylandSession::initialBackground)) << "the first picture";
    // Each new background must reach the centre of the picture within the default 5 s;
    // SCOPED_TRACE names the colour of a failing round.
    for (const std::uint32_t colour : {0xd02020u, 0x20d020u, 0xf0f0f0u}) {
        SCOPED_TRACE(colour);
        WaylandSession::setBackground(colour);
        EXPECT_TRUE(waitForColour(colour))
            << "frames " << sink.frameCount() << ", last luma " << lastLuma << ", expected "
            << WaylandSession::lumaOf(colour);
    }
    const auto frame = sink.lastFrame();
    EXPECT_EQ(frame.buffer->width, 1920);
    EXPECT_EQ(frame.buffer->height, 1080);

    // A smaller output size is scaled down from the same screen, at once and without a change.
    const std::size_t before = sink.frameCount();
    platform::CaptureConfiguration half;
    half.width = 960;
    half.height = 540;
    // Only the output size changes; the display and the stream stay the same.
    ASSERT_EQ(capture->updateConfiguration(half), std::nullopt);
    ASSERT_TRUE(sink.waitForFrames(before + 1));
    EXPECT_EQ(sink.lastFrame().buffer->width, 960);
    EXPECT_EQ(sink.lastFrame().buffer->height, 540);

    capture->stopCapture();

    // The compositor sends a new stream of a still screen nothing; it starts from the picture
    // the last one had, at once.
    const std::size_t stopped = sink.frameCount();
    // Both streams feed the same sink, so its count keeps rising across them and `stopped + 1` is
    // the first frame of the new stream.
    auto again = stream(displays[0].id, 1920, 1080);
    ASSERT_EQ(again->startCapture(), std::nullopt);
    ASSERT_TRUE(sink.waitForFrames(stopped + 1, 2000ms));
    const auto first = sink.lastFrame();
    // 0xf0f0f0 is the last background set above, so the new stream's first picture must already
    // show it.
    EXPECT_NEAR(sampleAt(*first.buffer, 960, 540).y, WaylandSession::lumaOf(0xf0f0f0), 3);
    again->stopCapture();
    // No failure was reported by either stream.
    EXPECT_TRUE(sink.allFailures().empty());
}

// The first grant stores a restore token in the settings; a second service made from the same
// settings must get permission again using it.
TEST_F(WaylandPortalCapture, ASecondSessionComesBackWithTheKeptChoice) {
    ASSERT_TRUE(grant()) << service->permissionProblem();
    const std::string token =
        settings->string(platform::PortalScreenCapture::restoreTokenKey).value_or("");
    ASSERT_FALSE(token.empty()) << "the portal gave no restore token";
    // Only the settings store carries over; the first service is released before the second one is
    // made.
    service.reset();

    // As at the next console start: the request is made at once, with the token, no dialog.
    auto again = platform::PortalScreenCapture::create(platform::DBusConnection::openSession(),
                                                       settings.get());
    ASSERT_TRUE(again->waitForRequest(30.0));
    EXPECT_TRUE(again->preflightPermission()) << again->permissionProblem();
    // Evidence that the earlier choice was restored is taken from the portal backend's log.
    EXPECT_TRUE(WaylandSession::portalLogHas("restore data available"))
        << "the portal backend did not restore the earlier choice";
}

}  // namespace
}  // namespace kalvora::testing
