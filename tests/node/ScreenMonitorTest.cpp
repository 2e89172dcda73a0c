// The student's own screen as the teacher watches it, captured from a real X server and encoded
// by the real encoder: pictures only when the screen changes, at most twice a second, a keyframe
// when asked, the full view at the screen's own size, nothing when off or on Wayland.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "capture/H264Decoder.hpp"
#include "platform/X11CaptureTesting.hpp"
#include "node/ScreenMonitor.hpp"

namespace kalvora::testing {
namespace {

using protocol::StudentScreenPacket;
using protocol::WatchMode;
using Screen = protocol::StudentState::Screen;

// What the monitor sends, for the test thread to wait on, decoded in order.
class PictureSink {
  public:
    node::ScreenWatcher::Frames frames() {
        return [this](const runtime::SharedBytes& message) {
            std::lock_guard lock(mutex_);
            messages_.push_back(*StudentScreenPacket::unpack(*message));
            arrived_.notify_all();
        };
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds limit = 8000ms) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }
    StudentScreenPacket at(std::size_t i) {
        std::lock_guard lock(mutex_);
        return messages_.at(i);
    }
    // Decodes every message so far (the decoder keeps its references between calls); the last
    // picture's luma at (x, y) of its own size.
    int decodedLuma(double fx, double fy) {
        std::vector<StudentScreenPacket> all;
        {
            std::lock_guard lock(mutex_);
            all.assign(messages_.begin() + decoded_, messages_.end());
            decoded_ = messages_.size();
        }
        for (const auto& packet : all)
            decoder_.decodeWrapped(packet.kvhv, [&](const capture::DecodedPicture& p) {
                lumaPlane_.assign(p.planes[0], p.planes[0] + p.strides[0] * p.height);
                stride_ = p.strides[0];
                width_ = p.width;
                height_ = p.height;
            });
        if (lumaPlane_.empty())
            return -1;
        const int x = static_cast<int>(fx * (width_ - 1));
        const int y = static_cast<int>(fy * (height_ - 1));
        return lumaPlane_[static_cast<std::size_t>(y) * stride_ + x];
    }
    const std::vector<std::uint8_t>& luma() const { return lumaPlane_; }
    int stride() const { return stride_; }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<StudentScreenPacket> messages_;
    std::size_t decoded_ = 0;
    capture::H264Decoder decoder_;
    std::vector<std::uint8_t> lumaPlane_;
    int stride_ = 0, width_ = 0, height_ = 0;
};

// Video-range BT.709 luma of an sRGB colour, as the capture converts it.
int lumaOf(std::uint32_t rgb) {
    const double r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    return static_cast<int>(std::lround(16 + (0.2126 * r + 0.7152 * g + 0.0722 * b) * 219.0 / 255.0));
}

class ScreenMonitorTest : public X11CaptureTest {
  protected:
    std::shared_ptr<node::ScreenMonitor> monitor(bool wayland = false) {
        node::ScreenMonitor::Options options;
        options.captureService = [this] { return service; };
        options.unsupportedSession = [wayland] { return wayland; };
        options.mainThread = [](std::function<void()> task) { task(); };
        auto m = node::ScreenMonitor::create(std::move(options));
        m->setOutputs(pictures.frames(), [] {});
        monitors.push_back(m);
        return m;
    }
    void TearDown() override {
        for (auto& m : monitors)
            m->stop();
        X11CaptureTest::TearDown();
    }
    PictureSink pictures;
    std::vector<std::shared_ptr<node::ScreenMonitor>> monitors;
};

TEST_F(ScreenMonitorTest, ThumbnailsComeOnlyWhenTheScreenChangesAndAKeyframeWhenAsked) {
    const xcb_window_t cover = window(0, 0, xvfb->width(), xvfb->height(), 0x808080);
    auto m = monitor();
    m->watch({WatchMode::thumbnail, true});
    ASSERT_TRUE(pictures.waitFor(1));
    const auto first = pictures.at(0);
    EXPECT_EQ(first.kind, WatchMode::thumbnail);
    EXPECT_EQ(first.width, 384);
    EXPECT_EQ(first.height, 216);
    EXPECT_TRUE(first.isKeyframe());
    EXPECT_EQ(m->state(), Screen::thumbnail);
    EXPECT_NEAR(pictures.decodedLuma(0.5, 0.5), lumaOf(0x808080), 6);

    // A still screen sends nothing after its last picture.
    std::this_thread::sleep_for(1500ms);
    const std::size_t still = pictures.count();
    EXPECT_LE(still, 2u);  // the first, and at most one more pass of the same screen

    // Asked for a keyframe, it sends one though nothing changed.
    m->watch({WatchMode::thumbnail, true});
    ASSERT_TRUE(pictures.waitFor(still + 1));
    EXPECT_TRUE(pictures.at(still).isKeyframe());

    xvfb->fillRectangle(cover, 0, 0, xvfb->width(), xvfb->height(), 0xffffff);
    ASSERT_TRUE(pictures.waitFor(still + 2));
    EXPECT_FALSE(pictures.at(still + 1).isKeyframe());
    EXPECT_NEAR(pictures.decodedLuma(0.5, 0.5), lumaOf(0xffffff), 6);
}

TEST_F(ScreenMonitorTest, AtMostTwoThumbnailsASecondHoweverFastTheScreenChanges) {
    const xcb_window_t busy = window(0, 0, 800, 600, 0x303030);
    auto m = monitor();
    m->watch({WatchMode::thumbnail, false});
    ASSERT_TRUE(pictures.waitFor(1));
    const std::size_t before = pictures.count();
    {
        ScreenAnimation animation(*xvfb, busy, 800, 600);
        std::this_thread::sleep_for(3000ms);
    }
    const std::size_t during = pictures.count() - before;
    EXPECT_GE(during, 3u);
    EXPECT_LE(during, 8u);  // 2 a second for 3 s, and the grab that was due when it began
}

TEST_F(ScreenMonitorTest, TheFullViewIsTheScreenAtItsOwnSize) {
    constexpr std::uint32_t colours[4] = {0xc02020, 0x20a040, 0x2040c0, 0xe0e0e0};
    const int w = xvfb->width() / 2, h = xvfb->height() / 2;
    for (int i = 0; i < 4; ++i)
        window((i % 2) * w, (i / 2) * h, w, h, colours[i]);
    auto m = monitor();
    m->watch({WatchMode::view, true});
    ASSERT_TRUE(pictures.waitFor(1));
    const auto first = pictures.at(0);
    EXPECT_EQ(first.kind, WatchMode::view);
    EXPECT_EQ(first.width, xvfb->width());
    EXPECT_EQ(first.height, xvfb->height());
    EXPECT_EQ(m->state(), Screen::view);
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(pictures.decodedLuma((i % 2) * 0.5 + 0.25, (i / 2) * 0.5 + 0.25), lumaOf(colours[i]), 6)
            << "quadrant " << i;

    // Against a grab of the same screen at full size: within what the compression loses.
    FrameSink grab;
    auto content = service->shareableContent();
    ASSERT_TRUE(std::holds_alternative<platform::ShareableContent>(content));
    const auto display = std::get<platform::ShareableContent>(content).displays.at(0);
    auto screenshot = service->makeStream(platform::CaptureFilter{display.id, {}},
                                          configuration(xvfb->width(), xvfb->height()),
                                          runtime::executorOf(queue), grab.frames(), grab.failures());
    ASSERT_EQ(screenshot->startCapture(), std::nullopt);
    ASSERT_TRUE(grab.waitForFrames(1));
    screenshot->stopCapture();
    const auto shot = grab.lastFrame().buffer;
    double difference = 0;
    int samples = 0;
    for (int y = 8; y < xvfb->height(); y += 37)
        for (int x = 8; x < xvfb->width(); x += 41) {
            difference += std::abs(int(shot->planes[0][y * shot->strides[0] + x]) -
                                   int(pictures.luma()[static_cast<std::size_t>(y) * pictures.stride() + x]));
            ++samples;
        }
    EXPECT_LT(difference / samples, 4.0);
}

TEST_F(ScreenMonitorTest, OffCapturesNothingAndAWaylandDesktopIsNotCaptured) {
    const xcb_window_t busy = window(0, 0, 400, 300, 0x303030);
    auto m = monitor();
    m->watch({WatchMode::thumbnail, false});
    ASSERT_TRUE(pictures.waitFor(1));
    m->watch({WatchMode::off, false});
    std::this_thread::sleep_for(300ms);  // a picture on its way when it stopped may still come
    const std::size_t stopped = pictures.count();
    {
        ScreenAnimation animation(*xvfb, busy, 400, 300);
        std::this_thread::sleep_for(1200ms);
    }
    EXPECT_EQ(pictures.count(), stopped);
    EXPECT_EQ(m->state(), Screen::idle);

    auto onWayland = monitor(true);
    onWayland->watch({WatchMode::thumbnail, true});
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(onWayland->state(), Screen::wayland);
    EXPECT_EQ(pictures.count(), stopped);
}

}  // namespace
}  // namespace kalvora::testing
