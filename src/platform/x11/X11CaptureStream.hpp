#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/ScreenCapture.hpp"

namespace kalvora::platform {

// A capture of one RandR monitor on its own thread and X connection. The thread sleeps in
// poll() on the X connection and a wake-up eventfd; it grabs only when DAMAGE reports a change
// inside the monitor or the cursor moved or changed there, at most once per 1/fps, and only
// while fewer than `queueDepth` delivered frames are still queued or inside the handler. The
// first frame of a start, of a display switch and of a new output size comes without a change.
//
// Monitors come and go without any RandR event (xrandr --setmonitor / --delmonitor), so the
// thread also reads the monitor list again every `monitorCheckInterval`.
//
// Excluded windows (CaptureFilter::excludedWindows) are painted out of each picture where the
// server has Composite; X11WindowExclusion.hpp says exactly what is and is not left out.
class X11CaptureStream final : public CaptureStream {
  public:
    static constexpr const char* threadName = "kalvora.screen.grab";
    static constexpr double monitorCheckInterval = 0.25;
    // The pointer is polled (XFixes reports new cursor pictures, not motion) at the frame rate,
    // but never more often than this.
    static constexpr double fastestPointerPoll = 1.0 / 60;

    X11CaptureStream(std::string displayName, CaptureFilter filter,
                     CaptureConfiguration configuration, runtime::Executor queue,
                     CaptureFrameHandler frames, CaptureFailureHandler failed);
    ~X11CaptureStream() override;
    X11CaptureStream(const X11CaptureStream&) = delete;
    X11CaptureStream& operator=(const X11CaptureStream&) = delete;

    std::optional<CaptureError> startCapture() override;
    void stopCapture() override;
    std::optional<CaptureError> updateConfiguration(
        const CaptureConfiguration& configuration) override;
    std::optional<CaptureError> updateFilter(const CaptureFilter& filter) override;

    // Why a configuration cannot be captured, none when it can.
    static std::optional<CaptureError> validate(const CaptureConfiguration& configuration);

  private:
    struct Delivery;
    class GrabLoop;
    enum class State { idle, starting, running, ended };

    void run(std::uint64_t session);
    std::optional<CaptureError> waitForChange(std::unique_lock<std::mutex>& lock,
                                              std::uint64_t request);

    const std::string displayName_;
    const std::shared_ptr<Delivery> delivery_;

    // Serialises the public calls: each blocks until its change is in effect, one at a time.
    std::mutex controlMutex_;

    // Guards everything below; the grab thread reads its orders here.
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::idle;
    std::optional<CaptureError> startResult_;
    bool stopRequested_ = false;
    CaptureFilter filter_;                // the one in effect (or for the next start)
    CaptureConfiguration configuration_;  // likewise
    std::optional<CaptureFilter> pendingFilter_;
    bool configurationChanged_ = false;
    std::uint64_t requested_ = 0;  // change requests made, and those the thread has taken in
    std::uint64_t applied_ = 0;
    std::optional<CaptureError> changeResult_;
    std::thread thread_;
    std::thread::id threadId_;
};

}  // namespace kalvora::platform
