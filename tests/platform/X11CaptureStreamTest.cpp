/*
 * Drives X11 capture streams against an Xvfb server set up by the X11CaptureTest fixture: windows
 * of solid colour are drawn, a stream is made for a display found by name, and frames gathered in
 * `sink` are sampled as NV12 Y/U/V values. Frames reach the sink through tasks on `queue`, so
 * `queue.sync` with an empty task waits for everything posted before it, which tests do after
 * stopping and before reading all frames. Absence of a frame is judged by waiting `quietPeriod`.
 * Covered are change-only delivery, colour conversion and scaling, the cursor, frame-rate pacing,
 * back-pressure, live reconfiguration, monitor changes, window exclusion, refusals, stopping while
 * busy, single grabs and the loss of the X server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "X11CaptureTesting.hpp"
#include "platform/x11/X11Connection.hpp"
#include "runtime/Clocks.hpp"

namespace kalvora::testing {
namespace {

using platform::CaptureConfiguration;
using platform::CaptureError;
using platform::CaptureFilter;

// Colours are written 0xRRGGBB, as the window and fill helpers take them.
constexpr std::uint32_t red = 0xff0000;
constexpr std::uint32_t green = 0x00ff00;
constexpr std::uint32_t blue = 0x0000ff;
constexpr std::uint32_t white = 0xffffff;
constexpr std::uint32_t black = 0x000000;

// Nothing should arrive within this time; long enough for several 30 fps grab chances.
constexpr auto quietPeriod = 400ms;

using X11CaptureStream = X11CaptureTest;

// Two monitors split the 1920-wide screen at x=960; LEFT at 960x1080 is captured at 480x540, half
// size on both axes.
TEST_F(X11CaptureStream, DeliversTheFirstPictureThenOnlyChangesInsideTheDisplay) {
    xvfb->setMonitor("LEFT", 0, 0, 960, 1080, true);
    xvfb->setMonitor("RIGHT", 960, 0, 960, 1080, false);
    const xcb_window_t left = window(100, 100, 200, 200, 0x808080);
    const xcb_window_t right = window(1200, 100, 200, 200, 0x808080);
    // The `right` window lies wholly on the RIGHT monitor, so changes in it must not reach a LEFT
    // stream.
    auto capture = stream(displayNamed("LEFT"), configuration(480, 540));
    ASSERT_EQ(capture->startCapture(), std::nullopt);
    ASSERT_TRUE(sink.waitForFrames(1));  // a still screen still gets its first picture

    std::this_thread::sleep_for(quietPeriod);
    EXPECT_EQ(sink.frameCount(), 1u) << "a still screen delivers nothing more";

    xvfb->fillRectangle(right, 0, 0, 200, 200, red);  // on the other monitor
    std::this_thread::sleep_for(quietPeriod);
    EXPECT_EQ(sink.frameCount(), 1u) << "a change on another monitor is not ours";

    xvfb->fillRectangle(left, 0, 0, 200, 200, red);
    ASSERT_TRUE(sink.waitForFrames(2));
    const auto frame = sink.lastFrame();
    // A V of 240 is red's value in the table of the next test.
    EXPECT_NEAR(sampleAt(*frame.buffer, 100, 100).v, 240,
                4);  // window at 100..300 → 50..150 at half size
    std::this_thread::sleep_for(quietPeriod);
    // After the red fill nothing changes, so no third frame may come.
    EXPECT_EQ(sink.frameCount(), 2u);
}

// Expected values are BT.709 video range: white is Y 235 with neutral chroma 128, and red has the
// highest V (240).
TEST_F(X11CaptureStream, ColoursArriveAsBt709VideoRangeNv12AtTheConfiguredSize) {
    struct Quadrant {
        std::uint32_t rgb;
        Yuv expected;
    };
    const Quadrant quadrants[] = {{red, {63, 102, 240}},
                                  {green, {173, 42, 26}},
                                  {blue, {32, 240, 118}},
                                  {white, {235, 128, 128}}};
    // i%2 picks the column and i/2 the row, tiling the 1920x1080 screen with four 960x540 windows.
    for (int i = 0; i < 4; ++i)
        window((i % 2) * 960, (i / 2) * 540, 960, 540, quadrants[i].rgb);
    auto capture = stream(displayNamed("screen"), configuration(800, 450));
    ASSERT_EQ(capture->startCapture(), std::nullopt);
    ASSERT_TRUE(sink.waitForFrames(1));
    const platform::PixelBuffer& frame = *sink.lastFrame().buffer;
    EXPECT_EQ(frame.width, 800);
    EXPECT_EQ(frame.height, 450);
    // A row may be padded, so the luma stride is only required to be at least the width.
    EXPECT_GE(frame.strides[0], 800);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // At 800x450 each quadrant is 400x225, so this samples each quadrant's centre; for i=3
        // that is (600, 337).
        const Yuv sample = sampleAt(frame, 200 + (i % 2) * 400, 112 + (i / 2) * 225);
        EXPECT_NEAR(sample.y, quadrants[i].expected.y, 3);
        EXPECT_NEAR(sample.u, quadrants[i].expected.u, 3);
        EXPECT_NEAR(sample.v, quadrants[i].expected.v, 3);
    }
}

// On a black background a white 16-pixel cursor is set; with the pointer at (600,400), (608,408)
// is expected under the cursor when it is drawn and (640,440) never, so luma there is 235 or 16.
TEST_F(X11CaptureStream, TheCursorIsDrawnInWhereThePointerIsOnlyWhenShown) {
    const xcb_window_t background = window(0, 0, 1920, 1080, black);
    xvfb->setSolidCursor(background, white, 16);
    xvfb->warpPointer(600, 400);
    for (const bool shown : {true, false}) {
        SCOPED_TRACE(shown ? "cursor shown" : "cursor hidden");
        // A sink for this round only, so frame counts start at zero each time.
        FrameSink frames;
        auto capture = service->makeStream(
            CaptureFilter{displayNamed("screen"), {}}, configuration(1920, 1080, 30, shown),
            runtime::executorOf(queue), frames.frames(), frames.failures());
        ASSERT_EQ(capture->startCapture(), std::nullopt);
        ASSERT_TRUE(frames.waitForFrames(1));
        EXPECT_NEAR(sampleAt(*frames.lastFrame().buffer, 608, 408).y, shown ? 235 : 16, 3);
        EXPECT_NEAR(sampleAt(*frames.lastFrame().buffer, 640, 440).y, 16, 3);

        // The pointer moving is a change of the picture only when the cursor is in it.
        xvfb->warpPointer(900, 700);
        // With the cursor shown, the move must give a new frame with the cursor at the new place
        // and black at the old one; hidden, no frame may come.
        if (shown) {
            ASSERT_TRUE(frames.waitForFrames(2));
            EXPECT_NEAR(sampleAt(*frames.lastFrame().buffer, 908, 708).y, 235, 3);
            EXPECT_NEAR(sampleAt(*frames.lastFrame().buffer, 608, 408).y, 16, 3);
        } else {
            std::this_thread::sleep_for(quietPeriod);
            EXPECT_EQ(frames.frameCount(), 1u);
        }
        capture->stopCapture();
        // The round's sink is destroyed at the end of the iteration, so any task still queued for
        // it runs here first; the pointer is then put back for the next round.
        queue.sync([] {});
        xvfb->warpPointer(600, 400);
    }
}

// At 10 fps with the screen changing throughout about 1 s, the frame count and the spacing between
// frames are checked against the rate.
TEST_F(X11CaptureStream, FramesOfAChangingScreenKeepToTheFrameRate) {
    const xcb_window_t busy = window(0, 0, 400, 400, black);
    constexpr int fps = 10;
    auto capture = stream(displayNamed("screen"), configuration(320, 180, fps));
    const double started = runtime::Clocks::mediaSeconds();
    ASSERT_EQ(capture->startCapture(), std::nullopt);
    {
        ScreenAnimation animation(*xvfb, busy, 400, 400);
        std::this_thread::sleep_for(1000ms);
    }
    capture->stopCapture();
    // Elapsed time is taken on the clock that is also read at start, here before the queue is
    // drained.
    const double elapsed = runtime::Clocks::mediaSeconds() - started;
    queue.sync([] {});
    const auto frames = sink.allFrames();
    ASSERT_GE(frames.size(), 2u);
    // The rate is a budget with half a picture of saving (see GrabPacer): n pictures after one
    // take (n - 1/2) frame intervals at least.
    EXPECT_LE(static_cast<double>(frames.size()), elapsed * fps + 1.5);
    // Every pair is checked, not only neighbours: frames three apart must be at least 2.5/10 =
    // 0.25 s apart, less 1e-6 for rounding.
    for (std::size_t i = 0; i < frames.size(); ++i)
        for (std::size_t j = i + 1; j < frames.size(); ++j)
            EXPECT_GE(frames[j].time - frames[i].time, (double(j - i) - 0.5) / fps - 1e-6)
                << "frames " << i << " and " << j;
}

// With queueDepth 2 and a handler that blocks, the stream may have at most two frames out at once;
// grabbing must wait until one is given back.
TEST_F(X11CaptureStream, ASlowHandlerHoldsAtMostQueueDepthFrames) {
    const xcb_window_t busy = window(0, 0, 400, 400, black);
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    std::atomic<int> posted{0};
    std::atomic<int> handled{0};
    CaptureConfiguration c = configuration(320, 180, 60);
    c.queueDepth = 2;
    // Counts what the stream hands to the queue; the handler blocks until the test opens it.
    runtime::Executor counting = [&posted,
                                  target = runtime::executorOf(queue)](std::function<void()> task) {
        ++posted;
        target(std::move(task));
    };
    auto capture = service->makeStream(
        CaptureFilter{displayNamed("screen"), {}}, c, counting,
        [&](platform::SharedPixelBuffer, double) {
            std::unique_lock lock(mutex);
            // The predicate guards against spurious wake-ups; every handler call blocks here until
            // `open` is set.
            released.wait(lock, [&] { return open; });
            ++handled;
        },
        [](CaptureError) {});
    ASSERT_EQ(capture->startCapture(), std::nullopt);
    {
        ScreenAnimation animation(*xvfb, busy, 400, 400);
        std::this_thread::sleep_for(500ms);
        // After 500 ms of a 60 fps animation only two frames may have been posted: one blocked in
        // the handler and one waiting behind it on the serial queue.
        EXPECT_EQ(posted.load(), 2) << "one frame in the handler, one waiting, none grabbed beyond";
        {
            std::lock_guard lock(mutex);
            // `open` is set under the lock before notifying, so a handler that checks the
            // predicate cannot miss it.
            open = true;
        }
        released.notify_all();
        std::this_thread::sleep_for(300ms);
    }
    capture->stopCapture();
    queue.sync([] {});
    EXPECT_GT(posted.load(), 2) << "grabbing resumes once the handler gives frames back";
    // Frames posted but not yet handled before the stop may remain, so handled can fall short of
    // posted.
    EXPECT_LE(handled.load(), posted.load());
}

// LEFT is all red and RIGHT all blue, so V 240 or U 240 at a sample tells which monitor a frame
// came from.
TEST_F(X11CaptureStream, ReconfigurationChangesSizeAndDisplayWhileRunning) {
    xvfb->setMonitor("LEFT", 0, 0, 960, 1080, true);
    xvfb->setMonitor("RIGHT", 960, 0, 960, 1080, false);
    window(0, 0, 960, 1080, red);
    window(960, 0, 960, 1080, blue);
    auto capture = stream(displayNamed("LEFT"), configuration(320, 360));
    ASSERT_EQ(capture->startCapture(), std::nullopt);
    ASSERT_TRUE(sink.waitForFrames(1));
    // LEFT at 320x360 is one third of 960x1080; (160,180) is its centre.
    EXPECT_NEAR(sampleAt(*sink.lastFrame().buffer, 160, 180).v, 240, 4);

    // A new size is a new picture: it comes without the screen changing.
    ASSERT_EQ(capture->updateConfiguration(configuration(480, 540)), std::nullopt);
    ASSERT_TRUE(sink.waitForFrames(2));
    EXPECT_EQ(sink.lastFrame().buffer->width, 480);
    EXPECT_EQ(sink.lastFrame().buffer->height, 540);

    // The frame after the switch shows RIGHT, so its centre has blue's U 240.
    ASSERT_EQ(capture->updateFilter(CaptureFilter{displayNamed("RIGHT"), {}}), std::nullopt);
    ASSERT_TRUE(sink.waitForFrames(3));
    EXPECT_NEAR(sampleAt(*sink.lastFrame().buffer, 240, 270).u, 240, 4);  // blue

    // An unknown display is refused and the stream stays where it was.
    const auto refused = capture->updateFilter(CaptureFilter{12345, {}});
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->description.find("12345"), std::string::npos);
    EXPECT_TRUE(sink.allFailures().empty());
    // A change on RIGHT forces a new frame, which must still come from RIGHT and so be blue at the
    // centre.
    const xcb_window_t marker = window(1200, 100, 50, 50, green);
    (void)marker;
    ASSERT_TRUE(sink.waitForFrames(4));
    EXPECT_NEAR(sampleAt(*sink.lastFrame().buffer, 240, 270).u, 240, 4);
}

// The output size is the configured one whatever size the monitor has, so a monitor that grows is
// scaled down further.
TEST_F(X11CaptureStream, AResizedMonitorIsFollowedAndScaledToTheSameOutputSize) {
    xvfb->setMonitor("LEFT", 0, 0, 960, 1080, true);
    xvfb->setMonitor("RIGHT", 960, 0, 960, 1080, false);
    window(0, 0, 960, 1080, red);
    window(960, 0, 960, 1080, blue);
    auto capture = stream(displayNamed("RIGHT"), configuration(480, 540));
    ASSERT_EQ(capture->startCapture(), std::nullopt);
    ASSERT_TRUE(sink.waitForFrames(1));
    EXPECT_NEAR(sampleAt(*sink.lastFrame().buffer, 100, 270).u, 240, 4);

    // RIGHT now spans 0..1920, red left of x=960 and blue right of it; in the 480-wide frame the
    // split falls at x=240.
    xvfb->setMonitor("RIGHT", 0, 0, 1920, 1080,
                     false);  // now the whole screen: red left, blue right
    ASSERT_TRUE(sink.waitForFrames(2));
    const platform::PixelBuffer& frame = *sink.lastFrame().buffer;
    EXPECT_EQ(frame.width, 480);
    EXPECT_EQ(frame.height, 540);
    // x=100 lies in the red half (V 240) and x=380 in the blue half (U 240).
    EXPECT_NEAR(sampleAt(frame, 100, 270).v, 240, 4);
    EXPECT_NEAR(sampleAt(frame, 380, 270).u, 240, 4);
}

// Deleting the captured monitor ends the stream with exactly one failure naming it; no second
// report follows within the quiet period.
TEST_F(X11CaptureStream, AMonitorRemovedWhileCapturingFailsTheStreamOnce) {
    xvfb->setMonitor("LEFT", 0, 0, 960, 1080, true);
    xvfb->setMonitor("RIGHT", 960, 0, 960, 1080, false);
    auto capture = stream(displayNamed("RIGHT"), configuration(480, 540));
    ASSERT_EQ(capture->startCapture(), std::nullopt);
    ASSERT_TRUE(sink.waitForFrames(1));

    xvfb->deleteMonitor("RIGHT");
    ASSERT_TRUE(sink.waitForFailure());
    std::this_thread::sleep_for(quietPeriod);
    const auto failures = sink.allFailures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].description.find("RIGHT"), std::string::npos) << failures[0].description;
    // The ended stream can be pointed at LEFT, and starting it again then succeeds.
    EXPECT_EQ(capture->updateFilter(CaptureFilter{displayNamed("LEFT"), {}}), std::nullopt);

    // The ended stream starts again on a display that exists.
    ASSERT_EQ(capture->startCapture(), std::nullopt);
    ASSERT_TRUE(sink.waitForFrames(2));
}

// A red window lies below a blue frame window with a blue child of the same size, and a green
// window lies above both; the display is captured at 960x540, half size, so each point is sampled
// at half its coordinates.
TEST_F(X11CaptureStream, AnExcludedWindowShowsWhatLiesBeneathItButNotWhatIsAboveIt) {
    window(100, 100, 600, 400, red);
    const xcb_window_t frame = window(400, 200, 600, 400, blue);
    // Only the child's id is excluded, yet the expected points show neither it nor its blue
    // parent.
    const xcb_window_t client =
        xvfb->createWindow(0, 0, 600, 400, blue, frame);  // excluded by the client's id
    window(800, 300, 100, 100, green);                    // above the excluded one
    struct Point {
        int x;
        int y;
        Yuv expected;
    };
    const Yuv redYuv{63, 102, 240}, greenYuv{173, 42, 26}, blueYuv{32, 240, 118},
        blackYuv{16, 128, 128};
    const Point excluded[] = {{500, 300, redYuv},    // over the red window below
                              {900, 500, blackYuv},  // over nothing but the root
                              {850, 350, greenYuv},  // the window above stays
                              {200, 150, redYuv}};   // outside the excluded window
    const auto check = [this](const std::vector<Point>& points) {
        const platform::PixelBuffer& picture = *sink.lastFrame().buffer;
        for (const Point& p : points) {
            SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
            const Yuv sample = sampleAt(picture, p.x / 2, p.y / 2);
            EXPECT_NEAR(sample.y, p.expected.y, 4);
            EXPECT_NEAR(sample.u, p.expected.u, 4);
            EXPECT_NEAR(sample.v, p.expected.v, 4);
        }
    };
    const std::uint32_t display = displayNamed("screen");
    auto capture = stream(display, configuration(960, 540));
    ASSERT_EQ(capture->startCapture(), std::nullopt);
    ASSERT_TRUE(sink.waitForFrames(1));
    // Before exclusion both points fall on the blue windows.
    check({{500, 300, blueYuv}, {900, 500, blueYuv}});

    // Each round waits up to 300 ms for another frame; the loop ends once frames stop coming or
    // after 3 s, and the last frame is then checked.
    ASSERT_EQ(capture->updateFilter(CaptureFilter{display, {client}}), std::nullopt);
    // Redirection makes the windows repaint; the picture settles within a few frames.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    std::size_t seen = 1;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!sink.waitForFrames(seen + 1, 300ms))
            break;
        seen = sink.frameCount();
    }
    ASSERT_GT(seen, 1u);
    check(std::vector<Point>(std::begin(excluded), std::end(excluded)));

    // Clearing the exclusion list brings the blue windows back in the next frame.
    ASSERT_EQ(capture->updateFilter(CaptureFilter{display, {}}), std::nullopt);
    ASSERT_TRUE(sink.waitForFrames(seen + 1));
    check({{500, 300, blueYuv}});
}

// An unknown display id is refused on start with the id in the text; each bad configuration must
// be refused by every way in, and no frame ever reaches the sink.
TEST_F(X11CaptureStream, StartOnAnUnknownDisplayOrWithABadConfigurationIsRefused) {
    auto unknown = stream(4242, configuration(320, 180));
    const auto refused = unknown->startCapture();
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->description.find("4242"), std::string::npos);

    struct Case {
        CaptureConfiguration configuration;
        const char* mentions;
    };
    CaptureConfiguration noDepth = configuration(320, 180);
    noDepth.queueDepth = 0;
    // Zero width, an overlong height of 20000, a rate of 0 and a queue depth of 0, each with the
    // text its error must contain.
    const Case cases[] = {{configuration(0, 180), "0x180"},
                          {configuration(320, 20000), "320x20000"},
                          {configuration(320, 180, 0), "0"},
                          {noDepth, "佇列深度"}};
    auto capture = stream(displayNamed("screen"), configuration(320, 180));
    for (const Case& c : cases) {
        // The stream was never started, yet a bad configuration is still refused here.
        const auto error = capture->updateConfiguration(c.configuration);
        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->description.find(c.mentions), std::string::npos) << error->description;
        // A stream made with the bad configuration must refuse to start, and a single grab with it
        // must return an error.
        auto made = service->makeStream(CaptureFilter{displayNamed("screen"), {}}, c.configuration,
                                        runtime::executorOf(queue), sink.frames(), sink.failures());
        EXPECT_TRUE(made->startCapture().has_value());
        const auto grabbed = service->grabFrame(displayNamed("screen"), c.configuration);
        EXPECT_TRUE(std::holds_alternative<CaptureError>(grabbed));
    }
    EXPECT_EQ(sink.frameCount(), 0u);
}

// Three rounds of start and stop on one stream while the screen keeps changing at 60 fps; no
// handler call may begin after stopCapture has returned.
TEST_F(X11CaptureStream, StopWhileFramesFlowReturnsAndNoHandlerStartsAfterIt) {
    const xcb_window_t busy = window(0, 0, 400, 400, black);
    std::atomic<bool> stopped{false};
    std::atomic<int> lateCalls{0};
    std::atomic<int> calls{0};
    auto capture = service->makeStream(
        CaptureFilter{displayNamed("screen"), {}}, configuration(320, 180, 60),
        runtime::executorOf(queue),
        [&](platform::SharedPixelBuffer, double) {
            // `stopped` is set only after stopCapture returns, so a call that sees it true began
            // after the stop.
            if (stopped)
                ++lateCalls;
            ++calls;
        },
        [](CaptureError) {});
    ScreenAnimation animation(*xvfb, busy, 400, 400);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        stopped = false;
        const int before = calls;
        ASSERT_EQ(capture->startCapture(), std::nullopt);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // At least three handler calls show that frames are flowing before the stop.
        while (calls < before + 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_GE(calls, before + 3);
        // Stopping runs on another thread and is waited for at most 5 s, so a stop that hangs
        // fails the round.
        auto stopping = std::async(std::launch::async, [&] {
            capture->stopCapture();
            stopped = true;
        });
        ASSERT_EQ(stopping.wait_for(5s), std::future_status::ready) << "stopCapture hangs";
        queue.sync([] {});  // whatever was still queued has had its chance to run
        EXPECT_EQ(lateCalls.load(), 0);
    }
}

// A single grab goes the same way as a stream's, and a picture's memory is used again only once
// nobody holds the picture any more.
TEST_F(X11CaptureStream, SingleGrabsReuseAPictureOnlyAfterItWasLetGo) {
    window(0, 0, 1920, 1080, red);
    const std::uint32_t display = displayNamed("screen");
    const CaptureConfiguration c = configuration(640, 360);
    auto first = service->grabFrame(display, c);
    ASSERT_TRUE(std::holds_alternative<platform::SharedPixelBuffer>(first));
    auto held = std::get<platform::SharedPixelBuffer>(first);
    EXPECT_NEAR(sampleAt(*held, 320, 180).v, 240, 4);

    auto second = std::get<platform::SharedPixelBuffer>(service->grabFrame(display, c));
    EXPECT_NE(second->planes[0], held->planes[0]) << "a held picture must not be written over";
    const std::uint8_t* released = second->planes[0];
    second.reset();
    auto third = std::get<platform::SharedPixelBuffer>(service->grabFrame(display, c));
    EXPECT_EQ(third->planes[0], released);
    // The held picture is still red after the later grabs, so it was never written over.
    EXPECT_NEAR(sampleAt(*held, 320, 180).v, 240, 4);

    // An unknown display fails the grab with its id in the text.
    const auto unknown = service->grabFrame(4242, c);
    ASSERT_TRUE(std::holds_alternative<CaptureError>(unknown));
    EXPECT_NE(std::get<CaptureError>(unknown).description.find("4242"), std::string::npos);
}

// Uses its own 640x480 Xvfb rather than the fixture's, so it can kill the server; the stream
// captures the first display found.
TEST(X11CaptureServerLoss, TheStreamFailsOnceWhenTheXServerGoesAway) {
    auto started = XvfbServer::start(640, 480);
    if (auto* reason = std::get_if<std::string>(&started))
        GTEST_SKIP() << reason;
    auto& xvfb = *std::get<std::unique_ptr<XvfbServer>>(started);
    platform::X11ScreenCapture service(xvfb.displayName());
    runtime::SerialQueue queue("kalvora.screen.capture");
    FrameSink sink;
    auto content = service.shareableContent();
    ASSERT_TRUE(std::holds_alternative<platform::ShareableContent>(content));
    const std::uint32_t id = std::get<platform::ShareableContent>(content).displays.at(0).id;
    CaptureConfiguration c;
    c.width = 320;
    c.height = 240;
    auto capture = service.makeStream(CaptureFilter{id, {}}, c, runtime::executorOf(queue),
                                      sink.frames(), sink.failures());
    ASSERT_EQ(capture->startCapture(), std::nullopt);
    ASSERT_TRUE(sink.waitForFrames(1));

    xvfb.kill();
    // Exactly one failure is reported, with the connection-lost text, and none follows within the
    // quiet period.
    ASSERT_TRUE(sink.waitForFailure());
    std::this_thread::sleep_for(quietPeriod);
    ASSERT_EQ(sink.allFailures().size(), 1u);
    EXPECT_EQ(sink.allFailures()[0].description, platform::X11Connection::connectionLostText);
    // Stopping the failed stream and draining the queue both return with the server gone.
    capture->stopCapture();
    queue.sync([] {});
}

}  // namespace
}  // namespace kalvora::testing
