#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "capture/VideoEncoder.hpp"
#include "node/ScreenWatcher.hpp"
#include "platform/ScreenCapture.hpp"
#include "platform/x11/X11InputInjector.hpp"
#include "runtime/Executor.hpp"
#include "runtime/SerialQueue.hpp"
#include "runtime/WorkerThread.hpp"

namespace kalvora::node {

// The student's own screen as the teacher sees it: the same capture service the console
// broadcasts with (X11 with damage), and the same H.264 encoder, at one of two sizes.
//   thumbnail: about 384×216, a picture only when the screen changed and at most twice a
//              second, a keyframe when asked and otherwise at most every 30 s;
//   view:      the screen at its own size up to 1920×1080, at the broadcast's rate and quality.
// Off captures nothing. A Wayland session is not captured (the portal would ask the student
// for every start); the state says so.
//
// watch() and state() belong to the owner's main loop; capture and encoder are started and
// stopped on a thread of their own, frames are encoded on the capture queue, and the output
// leaves from the encoder's thread. A newer watch() voids the work of the one before.
class ScreenMonitor final : public ScreenWatcher,
                            public std::enable_shared_from_this<ScreenMonitor> {
  public:
    static constexpr int thumbnailWidth = 384;
    static constexpr int thumbnailFPS = 2;
    static constexpr std::int64_t thumbnailBitrate = 250'000;
    static constexpr double thumbnailKeyframeInterval = 30.0;
    // x264's constant quality for thumbnails, under thumbnailBitrate as a ceiling.
    static constexpr int thumbnailQuality = 34;
    static constexpr int viewMaxWidth = 1920;
    static constexpr int viewMaxHeight = 1080;
    static constexpr int viewFPS = 30;
    static constexpr double viewKeyframeInterval = 5.0;

    struct Options {
        // The session's capture service; X11 on $DISPLAY when empty.
        std::function<std::shared_ptr<platform::ScreenCaptureService>()> captureService;
        std::function<std::unique_ptr<capture::VideoEncoder>()> makeEncoder;
        // Whether the session is one whose screen we do not capture (Wayland).
        std::function<bool()> unsupportedSession;
        // The X display the teacher's input goes to; $DISPLAY when empty.
        std::string inputDisplay;
        // Where changed() is raised (the owner's main loop).
        runtime::Executor mainThread;
        std::function<void(const std::string& line)> log;
    };

    static std::shared_ptr<ScreenMonitor> create(Options options);
    ~ScreenMonitor() override;

    void setOutputs(Frames frames, Changed changed) override;
    void watch(const protocol::ScreenWatchRequest& request) override;
    protocol::StudentState::Screen state() const override;
    void inject(const std::vector<protocol::InputEvent>& events) override;
    // Stops capturing and waits for it; nothing is sent afterwards. The owner calls it before
    // it lets the monitor go (the destructor does too, which must then not run on the
    // monitor's own threads).
    void stop();

    // The picture size for a display of this size.
    static std::pair<int, int> pictureSize(protocol::WatchMode mode, int displayWidth,
                                           int displayHeight);

  private:
    explicit ScreenMonitor(Options options);

    // Lifecycle thread.
    void restart(std::uint64_t generation, protocol::WatchMode mode);
    void stopCapture();
    void setState(protocol::StudentState::Screen state);
    // Capture queue.
    void frameArrived(std::uint64_t generation, const platform::SharedPixelBuffer& frame,
                      double pts);
    void sendKeyframe(std::uint64_t generation);
    // Encoder thread.
    void encoded(std::uint64_t generation, runtime::Bytes payload, bool isKeyframe,
                 std::optional<runtime::Bytes> sps, std::optional<runtime::Bytes> pps, double pts);

    const Options options_;
    runtime::SerialQueue captureQueue_;
    runtime::WorkerThread lifecycle_;

    // Capture queue only: the teacher's input, on the display in full view.
    std::unique_ptr<platform::X11InputInjector> injector_;
    bool injectorTried_ = false;

    // Lifecycle thread only.
    std::shared_ptr<platform::ScreenCaptureService> service_;
    std::unique_ptr<platform::CaptureStream> stream_;

    mutable std::mutex mutex_;  // guards everything below
    Frames frames_;
    Changed changed_;
    protocol::WatchMode mode_ = protocol::WatchMode::off;
    protocol::StudentState::Screen state_ = protocol::StudentState::Screen::idle;
    std::uint64_t generation_ = 0;
    std::shared_ptr<capture::VideoEncoder> encoder_;
    platform::SharedPixelBuffer lastFrame_;
    int width_ = 0;
    int height_ = 0;
    platform::CaptureDisplay display_;  // the display captured
    std::uint32_t seq_ = 0;
    bool stopped_ = false;
};

}  // namespace kalvora::node
