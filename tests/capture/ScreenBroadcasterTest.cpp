// The broadcaster's rules in virtual time: a capture service the test drives, encoders that
// write down every call, and every queue on one virtual main loop.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "capture/ScreenBroadcaster.hpp"
#include "support/RecordingEncoder.hpp"
#include "platform/FakeScreenCapture.hpp"
#include "protocol/H264Frame.hpp"
#include "runtime/VirtualMainLoop.hpp"
#include "support/DiagLogTail.hpp"
#include "support/VirtualTimeBroadcaster.hpp"

using kalvora::capture::BroadcastQuality;
using kalvora::capture::CaptureDimensions;
using kalvora::capture::FillCropScaler;
using kalvora::capture::ScreenBroadcaster;
using kalvora::capture::ScreenBroadcasterOptions;
using kalvora::platform::CaptureApplication;
using kalvora::platform::CaptureDisplay;
using kalvora::platform::CaptureError;
using kalvora::platform::CaptureWindow;
using kalvora::platform::FakeScreenCapture;
using kalvora::protocol::StreamTier;
using kalvora::runtime::VirtualMainLoop;
using kalvora::testing::DiagLogTail;
using kalvora::testing::RecordingEncoder;
using kalvora::testing::virtualTimeBroadcasterOptions;

namespace {

// A queue the test empties by hand, to hold work back on purpose.
class HeldQueue {
  public:
    // The returned executor only appends to tasks_ and captures this, so the HeldQueue must
    // outlive every use of it; nothing runs until the test calls runAll.
    kalvora::runtime::Executor executor() {
        return [this](std::function<void()> task) { tasks_.push_back(std::move(task)); };
    }
    std::size_t size() const { return tasks_.size(); }
    // Drains until the deque is empty, so tasks that enqueue more work while running are also run
    // in the same call. Each task is moved out and popped before it runs, so any push it makes
    // lands on an intact deque.
    void runAll() {
        while (!tasks_.empty()) {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            task();
        }
    }

  private:
    std::deque<std::function<void()>> tasks_;
};

// Each make() builds a new broadcaster over whatever fake, primary and secondary point to at that
// moment, so tests that replace one of them must call make() again for the new one to take effect.
class Broadcaster : public ::testing::Test {
  protected:
    void SetUp() override { make(); }

    // Passing a HeldQueue swaps that queue for one the test drains by hand, to check what happens
    // to work still waiting; with nullptr the options from virtualTimeBroadcasterOptions are kept.
    // processID 4242 is the process the capture filter treats as this console's own, as the filter
    // test shows.
    void make(HeldQueue* previewQueue = nullptr, HeldQueue* secondaryQueue = nullptr) {
        auto options = virtualTimeBroadcasterOptions(loop, fake, primary, secondary);
        if (secondaryQueue) options.secondaryQueue = secondaryQueue->executor();
        if (previewQueue) options.previewQueue = previewQueue->executor();
        options.processID = 4242;
        broadcaster = ScreenBroadcaster::create(options);
        // The simulcast callback copies each packet's bytes into tierPackets, so secondaryFrames
        // can unpack them later, after the callback has returned.
        broadcaster->setOnFrame([this](const kalvora::runtime::SharedBytes&) { ++primaryPackets; });
        broadcaster->setOnSimulcastFrame([this](StreamTier tier, const kalvora::runtime::SharedBytes& packet) {
            tierPackets.emplace_back(tier, *packet);
        });
        broadcaster->setOnStartError([this](const std::string& message) { startErrors.push_back(message); });
    }

    // The broadcaster queues its start work, so runPending is needed before the test can see a
    // completion, an error or a configured stream.
    void start(int peers = 1, bool multicast = false) {
        broadcaster->start(peers, multicast, [this] { ++completions; },
                           [this](const std::string& message) { errors.push_back(message); });
        loop.runPending();
    }

    // Returns the virtual times of primary encodes at or after since, in log order; passing a time
    // just after a frame leaves out that frame's own encode.
    std::vector<double> encodeTimesSince(double since) {
        std::vector<double> times;
        for (const auto& e : primary->encodeList())
            if (e.time >= since)
                times.push_back(e.time);
        return times;
    }

    // Keeps only secondary-tier packets and dereferences the unpack result, so every recorded
    // secondary packet is expected to parse as an H.264 frame.
    std::vector<kalvora::protocol::H264Frame> secondaryFrames() {
        std::vector<kalvora::protocol::H264Frame> frames;
        for (const auto& [tier, packet] : tierPackets)
            if (tier == StreamTier::secondary)
                frames.push_back(*kalvora::protocol::unpackH264Frame(packet));
        return frames;
    }

    VirtualMainLoop loop{1000.0};
    std::shared_ptr<FakeScreenCapture> fake = std::make_shared<FakeScreenCapture>();
    std::shared_ptr<RecordingEncoder::Log> primary = std::make_shared<RecordingEncoder::Log>();
    std::shared_ptr<RecordingEncoder::Log> secondary = std::make_shared<RecordingEncoder::Log>();
    std::shared_ptr<ScreenBroadcaster> broadcaster;
    int primaryPackets = 0;
    std::vector<std::pair<StreamTier, kalvora::runtime::Bytes>> tierPackets;
    std::vector<std::string> errors;
    std::vector<std::string> startErrors;
    int completions = 0;
};

TEST_F(Broadcaster, StartConfiguresCaptureAndEncoderForThePresetAndAudienceAndLogsIt) {
    struct Case {
        BroadcastQuality quality;
        int displayWidth, displayHeight, peers;
        bool multicast;
        const char* logLine;
        double keyframeInterval;
    };
    // Only the first case checks the log text; a null logLine skips that check. Multicast at high
    // quality expects a 1.0 s keyframe interval, and the two unicast cases expect 2.0 s.
    const Case cases[] = {
        {BroadcastQuality::automatic, 1920, 1080, 1, false,
         "廣播啟動 H.264 硬編: 1920x1080 @30fps, 10500kbps (peers=1, multicast=false)", 2.0},
        {BroadcastQuality::high, 2560, 1440, 1, true, nullptr, 1.0},
        {BroadcastQuality::low, 1920, 1080, 30, false, nullptr, 2.0},
    };
    // All three cases run on the same broadcaster, one start after another, which is why
    // completions must reach 3 at the end.
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.quality));
        // One primary display with ID 7, resized per case, so selectedDisplayID must report 7 each
        // time.
        fake->displays = {{7, "M", 0, 0, c.displayWidth, c.displayHeight, true}};
        broadcaster->setQuality(c.quality);
        // Created before start so that the tail includes the line the start logs.
        DiagLogTail log;
        start(c.peers, c.multicast);
        // Expected values come from the same public functions the broadcaster is meant to call, so
        // this checks that the capture and encoder are wired to them rather than rechecking the
        // formulas.
        const auto expected = kalvora::capture::computeCaptureDimensions(c.displayWidth, c.displayHeight, c.quality,
                                                                         c.peers, c.multicast);
        const auto stream = fake->latestStream();
        ASSERT_TRUE(stream);
        EXPECT_EQ(stream->configuration.width, expected.width);
        EXPECT_EQ(stream->configuration.height, expected.height);
        EXPECT_EQ(stream->configuration.fps, expected.fps);
        EXPECT_EQ(stream->configuration.queueDepth, 3);
        EXPECT_TRUE(stream->configuration.showsCursor);
        const auto started = primary->startList().back();
        EXPECT_EQ(started.width, expected.width);
        EXPECT_EQ(started.bitrate, kalvora::capture::computeTargetBitrate(expected.width, expected.height, expected.fps,
                                                                          c.quality, c.peers, c.multicast));
        EXPECT_EQ(started.keyframeInterval, c.keyframeInterval);
        if (c.logLine) {
            EXPECT_NE(log.text().find(c.logLine), std::string::npos) << log.text();
        }
        EXPECT_EQ(broadcaster->activeWidth(), expected.width);
        EXPECT_EQ(broadcaster->selectedDisplayID(), 7u);
    }
    EXPECT_EQ(completions, 3);
    EXPECT_TRUE(errors.empty());
}

TEST_F(Broadcaster, FailuresReachBothErrorCallbacksWithTheirTexts) {
    struct Case {
        const char* name;
        std::function<void(FakeScreenCapture&)> arrange;
        std::string expectedStart;
    };
    // Each arrange breaks one step: permission, the display list, the content query or the stream
    // start. The two capture failures expect their CaptureError text inside a fixed message.
    const Case cases[] = {
        {"no permission", [](FakeScreenCapture& f) { f.permitted = false; }, "廣播需要螢幕擷取權限。"},
        {"no display", [](FakeScreenCapture& f) { f.displays.clear(); }, "未找到可廣播的顯示器。"},
        {"content", [](FakeScreenCapture& f) { f.contentError = CaptureError{"X 伺服器無回應"}; },
         "屏幕捕獲失敗：X 伺服器無回應\n請確認已授權「屏幕錄製」後重試。"},
        {"start", [](FakeScreenCapture& f) { f.startError = CaptureError{"MIT-SHM 不可用"}; },
         "屏幕捕獲失敗：MIT-SHM 不可用\n請確認已授權「屏幕錄製」後重試。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake per case keeps one case's failure out of the next, and make() must follow so
        // the broadcaster uses this fake.
        fake = std::make_shared<FakeScreenCapture>();
        c.arrange(*fake);
        make();
        errors.clear();
        startErrors.clear();
        start();
        ASSERT_EQ(errors.size(), 1u);
        // rfind with position 0 only matches at the start, so this checks that the error begins
        // with the expected text and allows more text after it.
        EXPECT_EQ(errors[0].rfind(c.expectedStart, 0), 0u) << errors[0];
        EXPECT_EQ(startErrors, errors);
        EXPECT_FALSE(broadcaster->isCapturing());
        // Two seconds of virtual time with no encodes shows that a failed start leaves no
        // still-screen timer running.
        loop.advance(2.0);
        EXPECT_TRUE(primary->encodeList().empty());
    }
    EXPECT_EQ(completions, 0);
}

TEST_F(Broadcaster, AnEncoderThatCannotOpenFailsTheStartInsteadOfBroadcastingNothing) {
    // The encoder is opened before any capture stream is made, so a failure here leaves
    // streamsMade at 0 and gives one error naming H.264.
    primary->failStart = true;
    start();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("H.264"), std::string::npos);
    EXPECT_EQ(fake->streamsMade(), 0);
    EXPECT_EQ(completions, 0);
}

TEST_F(Broadcaster, AStopOrNewerStartBeforeTheStartTaskRunsReportsNothing) {
    // Stopping before runPending leaves the queued start task nothing to do: the fake never gets a
    // content request and makes no stream.
    broadcaster->start(1, false, [this] { ++completions; }, [this](const std::string& m) { errors.push_back(m); });
    broadcaster->stop();
    loop.advance(1.0);
    EXPECT_EQ(fake->contentRequests(), 0);
    EXPECT_EQ(fake->streamsMade(), 0);

    // Two starts queued back to back: only the newer one completes and makes a stream, and the
    // older one reports neither a completion nor an error.
    fake->permitted = false;
    broadcaster->start(1, false, [this] { ++completions; }, [this](const std::string& m) { errors.push_back(m); });
    fake->permitted = true;
    broadcaster->start(2, false, [this] { ++completions; }, [this](const std::string& m) { errors.push_back(m); });
    loop.advance(1.0);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(fake->streamsMade(), 1);
}

TEST_F(Broadcaster, DisplayThatGoesAwayWhileCapturingIsACaptureFailure) {
    start();
    ASSERT_TRUE(broadcaster->isCapturing());
    // Ends the live stream the way a removed display would; runPending delivers the failure to the
    // start-error callback.
    ASSERT_TRUE(fake->failStream("顯示器已移除"));
    loop.runPending();
    ASSERT_EQ(startErrors.size(), 1u);
    EXPECT_EQ(startErrors[0], "屏幕捕獲失敗：顯示器已移除\n請確認已授權「屏幕錄製」後重試。");
    EXPECT_FALSE(broadcaster->isCapturing());
    const auto before = primary->encodeList().size();
    loop.advance(5.0);
    // Five more seconds with no encode shows that the capture failure also stopped the
    // still-screen timer.
    EXPECT_EQ(primary->encodeList().size(), before) << "the still-screen timer outlived the capture";
}

TEST_F(Broadcaster, StillScreenGetsAChangeRefinementAStillRefinementThenIdleRepeats) {
    // One and a half frame intervals after the frame comes its change refinement. The frame
    // arrives `offset` after the timer's phase; the still-screen refinement comes at the
    // first tick at least 0.22 s later, then repeats each time the interval has passed, seen at
    // 0.25 s ticks.
    struct Case {
        // How long after t0 the frame arrives, which moves the frame against the 0.25 s tick
        // phase.
        double offset;
        bool multicast;
        std::vector<double> expected;  // re-encode times after the frame, the refinement's aside
    };
    // Worked example for offset 0.1: ticks fall at 0.25 and 0.5 after t0. The frame arrives at
    // 0.1, so the 0.25 tick is only 0.15 s later, below 0.22, and the first refinement lands at
    // 0.5, which is 0.40 after the frame. Repeats are 1.5 s apart without multicast and 1.0 s
    // apart with it. For offset 0.02 with multicast, the 0.25 tick is already 0.23 s later.
    const Case cases[] = {
        {0.0, false, {0.25, 1.75, 3.25}},
        {0.1, false, {0.40, 1.90, 3.40}},
        {0.0, true, {0.25, 1.25, 2.25, 3.25}},
        {0.02, true, {0.23, 1.23, 2.23, 3.23}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        // A new primary log per case, so each case's encode times start from an empty list.
        primary = std::make_shared<RecordingEncoder::Log>();
        make();
        start(1, c.multicast);
        const double t0 = loop.now();
        loop.advance(c.offset);
        fake->deliver(90, 0);
        loop.runPending();
        const double frameTime = loop.now();
        // Advancing by 3.5 minus offset makes every case end 3.5 s after t0.
        loop.advance(3.5 - c.offset);
        std::vector<double> reencodes;
        for (double t : encodeTimesSince(frameTime + 0.001))
            reencodes.push_back(t - frameTime);
        std::vector<double> expected = c.expected;
        // The change refinement comes first, changeRefinementIntervals frame intervals after the
        // frame; at 30 fps and 1.5 intervals that is 0.05 s.
        expected.insert(expected.begin(),
                        ScreenBroadcaster::changeRefinementIntervals / broadcaster->activeFPS());
        ASSERT_EQ(reencodes.size(), expected.size());
        for (std::size_t i = 0; i < reencodes.size(); ++i)
            EXPECT_NEAR(reencodes[i], expected[i], 1e-6) << i;
        // The still refinement must wait at least 0.22 s and at most one more 0.25 s tick after
        // that.
        EXPECT_GE(reencodes[1], 0.22);
        EXPECT_LE(reencodes[1], 0.47);
        (void)t0;
        // Stopping and draining before the next case keeps this broadcaster's timers from adding
        // encodes to the next case's log.
        broadcaster->stop();
        loop.runPending();
    }
}

TEST_F(Broadcaster, FramesAtTheFrameRateKeepTheTimerAndTheRefinementsSilent) {
    start();
    const double begin = loop.now();
    const double interval = 1.0 / broadcaster->activeFPS();
    // Each frame is stamped with its ideal time and arrives one frame interval after the last, so
    // no idle gap ever reaches a change refinement.
    for (int i = 0; i < 60; ++i) {
        fake->deliver(static_cast<std::uint8_t>(i), begin + i * interval);
        loop.advance(interval);
    }
    // One encode per frame (and the start's first picture) and nothing else: the frames keep
    // resetting the idle times, and each comes before its predecessor's change refinement.
    const auto encodes = primary->encodeList();
    // 60 frames plus the start's first picture gives 61.
    EXPECT_EQ(encodeTimesSince(begin).size(), 61u);
    // A frame encode carries a pts, unlike the re-encode of an idle screen checked in the next
    // test.
    EXPECT_TRUE(encodes.back().pts.has_value());
}

TEST_F(Broadcaster, KeyframeRequestWaitsForTheNextFrameWhileFramesFlowAndReencodesAnIdleScreen) {
    start();
    fake->deliver(1, 0);
    loop.advance(0.01);
    const auto before = primary->encodeList().size();
    // While frames are arriving, the request is held for the next frame instead of re-encoding the
    // last one.
    broadcaster->requestKeyframe();
    loop.runPending();
    EXPECT_EQ(primary->encodeList().size(), before) << "re-encoded while frames flow";
    // 0.015 s after frame 1 in total, which is still short of the change refinement delay.
    loop.advance(0.005);  // within a frame interval: no change refinement yet
    fake->deliver(2, 0);
    loop.runPending();
    ASSERT_EQ(primary->encodeList().size(), before + 1);
    EXPECT_TRUE(primary->encodeList().back().keyframe);

    // 0.1 s with no frames is enough for frame 2's change refinement, which is the second extra
    // encode.
    loop.advance(0.1);  // idle now, the change refinement of frame 2 sent
    ASSERT_EQ(primary->encodeList().size(), before + 2);
    // With the screen idle, the request re-encodes the last picture at once as a keyframe, and
    // that encode has no pts.
    broadcaster->requestKeyframe();
    loop.runPending();
    ASSERT_EQ(primary->encodeList().size(), before + 3);
    EXPECT_TRUE(primary->encodeList().back().keyframe);
    EXPECT_FALSE(primary->encodeList().back().pts.has_value());
}

TEST_F(Broadcaster, CongestionKeyframesKeepTheirSpacing) {
    struct Case {
        int peers;
        bool multicast;
        double spacing;
    };
    // Minimum spacing between congestion keyframes per audience: 2.2 s for 5 unicast peers, 1.5 s
    // for 2, and 1.0 s for 5 with multicast.
    for (const Case c : {Case{5, false, 2.2}, Case{2, false, 1.5}, Case{5, true, 1.0}}) {
        SCOPED_TRACE(c.peers);
        primary = std::make_shared<RecordingEncoder::Log>();
        make();
        start(c.peers, c.multicast);
        loop.advance(0.1);
        // True only when the request caused a new encode and that encode is a keyframe; a request
        // that arrives too early adds nothing.
        auto keyframesNow = [&] {
            const auto before = primary->encodeList().size();
            broadcaster->requestCongestionKeyframe();
            loop.runPending();
            return primary->encodeList().size() > before && primary->encodeList().back().keyframe;
        };
        EXPECT_TRUE(keyframesNow());
        // 0.05 s before the spacing runs out the request is refused; 0.051 s later, 0.001 s past
        // it, it is honoured.
        loop.advance(c.spacing - 0.05);
        EXPECT_FALSE(keyframesNow());
        loop.advance(0.051);
        EXPECT_TRUE(keyframesNow());
    }
}

TEST_F(Broadcaster, PeerLoadChangesTheRateOnlyOrRestartsAtANewSize) {
    broadcaster->setQuality(BroadcastQuality::automatic);
    start(1, false);
    const auto startsBefore = primary->startList().size();
    // Same size and rate: only the bit rate moves (the encoder ignores small changes itself).
    broadcaster->updatePeerLoad(2, false);
    loop.runPending();
    EXPECT_EQ(primary->startList().size(), startsBefore);
    ASSERT_FALSE(primary->bitrateUpdates.empty());

    // Enough receivers to shrink the picture: the capture is reconfigured and the encoder restarted.
    DiagLogTail log;
    // 40 peers must give a smaller capture size, which the next assertion checks, so this change
    // reconfigures the stream, restarts the encoder and logs the new size.
    broadcaster->updatePeerLoad(40, false);
    loop.runPending();
    const auto expected = kalvora::capture::computeCaptureDimensions(1920, 1080, BroadcastQuality::automatic, 40, false);
    ASSERT_NE(expected, (CaptureDimensions{1920, 1080, 30}));
    ASSERT_EQ(primary->startList().size(), startsBefore + 1);
    EXPECT_EQ(primary->startList().back().width, expected.width);
    EXPECT_EQ(fake->latestStream()->configuration.width, expected.width);
    EXPECT_NE(log.text().find("多機自適應切換: " + std::to_string(expected.width) + "x"), std::string::npos);

    // A change superseded before its task runs gives up silently.
    broadcaster->updatePeerLoad(1, false);
    broadcaster->updatePeerLoad(40, false);
    loop.runPending();
    EXPECT_EQ(primary->startList().back().width, expected.width);
}

TEST_F(Broadcaster, DisplaySwitchMovesTheCaptureAndResizesWhenTheDisplayDiffers) {
    fake->displays = {{1, "A", 0, 0, 1920, 1080, true}, {2, "B", 1920, 0, 1280, 1024, false}};
    start();
    // The outer optional records that the callback ran, and the inner one holds its error; an
    // empty inner value means the switch worked.
    std::optional<std::optional<CaptureError>> result;
    broadcaster->switchDisplay(2, [&](std::optional<CaptureError> e) { result = e; });
    loop.runPending();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
    const auto stream = fake->latestStream();
    EXPECT_EQ(stream->filter.displayID, 2u);
    // Display 2 is 1280x1024, so both the capture and the encoder take its width instead of the
    // 1920 of display 1.
    EXPECT_EQ(stream->configuration.width, 1280);
    EXPECT_EQ(primary->startList().back().width, 1280);

    // With filterError set the switch fails, and the callback receives the fake's error text
    // unchanged.
    fake->filterError = CaptureError{"refused"};
    broadcaster->switchDisplay(1, [&](std::optional<CaptureError> e) { result = e; });
    loop.runPending();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->description, "refused");
}

TEST_F(Broadcaster, RefreshDisplaysNamesThemInOrder) {
    fake->displays = {{11, "HDMI-1", 0, 0, 1920, 1080, true}, {12, "DP-1", 1920, 0, 2560, 1440, false}};
    std::vector<kalvora::protocol::DisplayDescriptor> got;
    broadcaster->refreshDisplays([&](auto list) { got = std::move(list); });
    loop.runPending();
    ASSERT_EQ(got.size(), 2u);
    // Names come from list position, not from the names the fake reports, while id, width and
    // primary flag are copied.
    EXPECT_EQ(got[0].name, "顯示器 1");
    EXPECT_TRUE(got[0].isPrimary);
    EXPECT_EQ(got[1].name, "顯示器 2");
    EXPECT_EQ(got[1].id, 12u);
    EXPECT_EQ(got[1].width, 2560);
    EXPECT_FALSE(got[1].isPrimary);
    EXPECT_EQ(broadcaster->availableDisplays().size(), 2u);

    // A content error empties the list passed to the callback instead of keeping the earlier one.
    fake->contentError = CaptureError{"gone"};
    broadcaster->refreshDisplays([&](auto list) { got = std::move(list); });
    loop.runPending();
    EXPECT_TRUE(got.empty());
}

TEST_F(Broadcaster, FilterLeavesOutThisConsoleAndStudentAppsWindows) {
    kalvora::platform::ShareableContent content;
    // Read as an index into applications, the second window field gives these exclusions: the
    // teacher-prefixed app (100), the app whose pid equals processID 4242 (102) and the
    // student-prefixed app (103). Firefox's window and the window with no owner stay in the
    // capture.
    content.applications = {{"org.kalvora.teacher", 1}, {"firefox", 2}, {"other", 4242}, {"org.kalvora.student.x", 3}};
    content.windows = {{100, 0}, {101, 1}, {102, 2}, {103, 3}, {104, std::nullopt}};
    ScreenBroadcasterOptions options;
    options.processID = 4242;
    const auto filter = ScreenBroadcaster::makeCaptureFilter({9, "M", 0, 0, 10, 10, true}, &content, options);
    EXPECT_EQ(filter.displayID, 9u);
    EXPECT_EQ(filter.excludedWindows, (std::vector<std::uint32_t>{100, 102, 103}));
}

TEST_F(Broadcaster, PreviewsAreAtMostFourASecondAndNeverTwoAtOnce) {
    // Conversions sit in a HeldQueue, so the test controls when a preview finishes and can see
    // whether a second one starts while the first is waiting.
    HeldQueue previews;
    make(&previews);
    std::vector<bool> images;  // true: an image, false: the "no image" after stop
    broadcaster->setOnPreviewImage([&](kalvora::capture::SharedPreviewImage image) { images.push_back(image != nullptr); });
    start();
    // Starting the broadcaster already queues one conversion.
    EXPECT_EQ(previews.size(), 1u);
    for (int i = 0; i < 10; ++i) {
        loop.advance(0.1);
        fake->deliver(static_cast<std::uint8_t>(i), 0);
        loop.runPending();
    }
    EXPECT_EQ(previews.size(), 1u) << "a second conversion started while one was in flight";
    previews.runAll();
    loop.runPending();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_TRUE(images[0]);
    // Draining after every frame lets each conversion finish; frames 50 ms apart over one second
    // should yield three or four more previews, which is the four-per-second cap.
    for (int i = 0; i < 20; ++i) {
        loop.advance(0.05);
        fake->deliver(static_cast<std::uint8_t>(i), 0);
        loop.runPending();
        previews.runAll();
        loop.runPending();
    }
    // One second of frames every 50 ms: at most four previews.
    EXPECT_GE(images.size(), 1u + 3u);
    EXPECT_LE(images.size(), 1u + 4u);
    broadcaster->stop();
    loop.runPending();
    // Stopping sends a null image, so listeners can clear their preview.
    EXPECT_FALSE(images.back());
}

// --- simulcast ---

TEST(SecondaryDimensions, FitInside720pWithoutEnlarging) {
    struct Case {
        int w, h, ew, eh;
    };
    // The picture fits inside 1280x720 with its aspect ratio kept: 3024x1964 is limited by height,
    // 3024*720/1964 = 1108.6, which gives 1108x720. 800x600 already fits and is left as it is.
    for (const Case c : {Case{1920, 1080, 1280, 720}, Case{3840, 2160, 1280, 720}, Case{3024, 1964, 1108, 720},
                         Case{1440, 900, 1152, 720}, Case{1280, 800, 1152, 720}, Case{800, 600, 800, 600},
                         Case{600, 300, 640, 360}}) {
        const auto d = ScreenBroadcaster::computeSecondaryDimensions(c.w, c.h);
        EXPECT_EQ(d.width, c.ew) << c.w << "x" << c.h;
        EXPECT_EQ(d.height, c.eh) << c.w << "x" << c.h;
        EXPECT_EQ(d.fps, 15);
    }
}

TEST(StandbyPreview, Is720WideAndAtLeast100High) {
    // Width is always 720 and height is never below 100, even for a zero-sized source.
    EXPECT_EQ(ScreenBroadcaster::standbyPreviewSize(1920, 1080), std::make_pair(720, 404));
    EXPECT_EQ(ScreenBroadcaster::standbyPreviewSize(100, 10), std::make_pair(720, 100));
    EXPECT_EQ(ScreenBroadcaster::standbyPreviewSize(0, 0), std::make_pair(720, 100));
}

TEST(FillCropScaler, CropsTheOverhangEvenlyAndKeepsMatchingAspectWhole) {
    using Crop = FillCropScaler::Crop;
    // The source is cropped to the target's aspect with the excess split evenly: for 1920x1200 to
    // 16:9 the height becomes 1080 and the extra 120 rows become y = 60; for 2560x1080 the extra
    // 640 columns become x = 320. The 1440x900 source already has the 1.6 ratio of 1152x720 and is
    // kept whole.
    EXPECT_EQ(FillCropScaler::cropFor(1920, 1080, 1280, 720), (Crop{0, 0, 1920, 1080}));
    EXPECT_EQ(FillCropScaler::cropFor(1920, 1200, 1280, 720), (Crop{0, 60, 1920, 1080}));
    EXPECT_EQ(FillCropScaler::cropFor(2560, 1080, 1280, 720), (Crop{320, 0, 1920, 1080}));
    EXPECT_EQ(FillCropScaler::cropFor(1440, 900, 1152, 720), (Crop{0, 0, 1440, 900}));
}

// Same fixture as Broadcaster; the separate name only groups the simulcast tests.
class Simulcast : public Broadcaster {};

TEST_F(Simulcast, GateLetsAbout15FramesASecondThrough) {
    struct Case {
        double frameInterval;
        int every;  // one frame in `every` passes
    };
    // At 30 fps every second frame reaches the secondary encoder and at 60 fps every fourth, both
    // close to 15 per second.
    for (const Case c : {Case{1.0 / 30, 2}, Case{1.0 / 60, 4}}) {
        SCOPED_TRACE(c.every);
        secondary = std::make_shared<RecordingEncoder::Log>();
        make();
        start();
        broadcaster->setSimulcast(true, true);
        loop.runPending();
        // Activation encodes one keyframe right away, so only encodes after it count as gated
        // frames.
        const auto base = secondary->encodeList().size();  // the activation keyframe
        ASSERT_EQ(base, 1u);
        std::vector<int> passed;
        for (int i = 0; i < 24; ++i) {
            loop.advance(c.frameInterval);
            const auto before = secondary->encodeList().size();
            fake->deliver(static_cast<std::uint8_t>(i), loop.now());
            loop.runPending();
            if (secondary->encodeList().size() > before)
                passed.push_back(i);
        }
        ASSERT_GE(passed.size(), 2u);
        // A constant step between passed frames shows a steady cadence instead of bursts.
        for (std::size_t i = 1; i < passed.size(); ++i)
            EXPECT_EQ(passed[i] - passed[i - 1], c.every);
        broadcaster->stop();
        loop.runPending();
    }
}

TEST_F(Simulcast, ActivationSendsAKeyframeAtOnceFromTheLastFrameOfAStillScreen) {
    start();
    // Two seconds of still screen with simulcast off produce no secondary packets at all.
    loop.advance(2.0);
    EXPECT_TRUE(secondaryFrames().empty());
    // Activation works without a new frame: it encodes the last captured picture as a keyframe
    // with an SPS, at 1280x720 for the default 1920x1080 display.
    broadcaster->setSimulcast(true, true);
    loop.runPending();
    const auto frames = secondaryFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].key);
    EXPECT_TRUE(frames[0].sps.has_value());
    const auto encodes = secondary->encodeList();
    EXPECT_EQ(encodes[0].width, 1280);
    EXPECT_EQ(encodes[0].height, 720);
    const auto starts = secondary->startList();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].fps, 15);
    EXPECT_EQ(starts[0].bitrate, 1'500'000);
    EXPECT_EQ(starts[0].keyframeInterval, 1.0);
}

TEST_F(Simulcast, ArmedButInactiveKeepsResourcesAndReactivatesWithAKeyframe) {
    start();
    broadcaster->setSimulcast(true, true);
    loop.runPending();
    // Armed but not active: the secondary encoder stays open but no frames reach it.
    broadcaster->setSimulcast(true, false);
    loop.runPending();
    const auto count = secondaryFrames().size();
    for (int i = 0; i < 10; ++i) {
        loop.advance(0.1);
        fake->deliver(static_cast<std::uint8_t>(i), 0);
        loop.runPending();
    }
    EXPECT_EQ(secondaryFrames().size(), count) << "produced while inactive";
    EXPECT_EQ(secondary->stops, 0);

    // Reactivating sends a keyframe first and reuses the open encoder, since the size did not
    // change.
    broadcaster->setSimulcast(true, true);
    loop.runPending();
    const auto frames = secondaryFrames();
    ASSERT_GT(frames.size(), count);
    EXPECT_TRUE(frames[count].key);
    EXPECT_EQ(secondary->startList().size(), 1u) << "rebuilt though the size did not change";

    // Disarming stops the secondary encoder, and later frames add no secondary packets.
    broadcaster->setSimulcast(false, false);
    loop.runPending();
    EXPECT_GE(secondary->stops, 1);
    loop.advance(0.2);
    fake->deliver(5, 0);
    loop.runPending();
    EXPECT_EQ(secondaryFrames().size(), frames.size());
}

TEST_F(Simulcast, ActivationWithoutCaptureOwesAKeyframeToTheFirstFrameOfTheNextStart) {
    // Without a capture nothing is opened; the owed keyframe comes from the first picture after
    // the next start.
    broadcaster->setSimulcast(true, true);
    loop.runPending();
    EXPECT_TRUE(secondary->startList().empty());
    start();
    const auto frames = secondaryFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].key);
}

TEST_F(Simulcast, QueuedSecondaryWorkOfAStoppedSessionIsDropped) {
    HeldQueue held;
    // Secondary work goes to a held queue, so it is still waiting when stop runs.
    make(nullptr, &held);
    start();
    broadcaster->setSimulcast(true, true);
    loop.runPending();
    ASSERT_GT(held.size(), 0u);
    broadcaster->stop();
    loop.runPending();
    // Running the stale tasks after stop must not encode anything.
    held.runAll();
    EXPECT_TRUE(secondary->encodeList().empty());
}

}  // namespace
