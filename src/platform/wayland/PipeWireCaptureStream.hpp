#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "platform/ScreenCapture.hpp"
#include "runtime/UniqueFd.hpp"

namespace kalvora::platform {

// A capture of one PipeWire video node (a stream the desktop portal granted), on PipeWire's own
// thread loop. It accepts 32-bit BGRx/BGRA/RGBx/RGBA in shared memory, or as a DMA-BUF with the
// linear modifier (mapped for the CPU), and turns each new picture into NV12 at the configured
// output size with the same conversion as the X11 capture. The compositor sends a picture only
// when the screen changed; the newest one is kept until the frame rate and the queue depth let
// it go, so the last change is never lost. A new size from the compositor (resolution change,
// rotation) is scaled to the configured output like any other picture.
//
// The stream ending on the compositor's side (session closed, screen locked, PipeWire gone) is
// reported once through the failure handler.
class PipeWireCaptureStream final : public CaptureStream {
  public:
    static constexpr const char* threadName = "kalvora.screen.pw";
    static constexpr double startTimeout = 10.0;
    // A stream paused by its source this long, after it ran, has ended (seconds).
    static constexpr int pauseGrace = 2;

    // Gives a fresh PipeWire connection (from the portal) for each start.
    using RemoteOpener = std::function<std::variant<runtime::UniqueFd, CaptureError>()>;
    // Told the node's new picture size (on PipeWire's thread).
    using SizeObserver = std::function<void(std::uint32_t node, int width, int height)>;

    // The last picture of a node, kept by the service across streams. A compositor sends a new
    // stream of a screen it already shares nothing until that screen changes; the picture it
    // showed when the last stream stopped is then still what it shows, and a new stream delivers
    // it as its first frame.
    struct PictureMemory {
        std::mutex mutex;  // guards everything below
        std::uint32_t node = 0;
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> bgrx;
        void forget() {
            std::lock_guard lock(mutex);
            bgrx.clear();
        }
    };

    PipeWireCaptureStream(RemoteOpener openRemote, CaptureFilter filter,
                          CaptureConfiguration configuration, runtime::Executor queue,
                          CaptureFrameHandler frames, CaptureFailureHandler failed,
                          SizeObserver sizeChanged = {},
                          std::shared_ptr<PictureMemory> memory = {});
    ~PipeWireCaptureStream() override;
    PipeWireCaptureStream(const PipeWireCaptureStream&) = delete;
    PipeWireCaptureStream& operator=(const PipeWireCaptureStream&) = delete;

    std::optional<CaptureError> startCapture() override;
    void stopCapture() override;
    std::optional<CaptureError> updateConfiguration(
        const CaptureConfiguration& configuration) override;
    // Another node is a reconnection; excluded windows cannot be left out through the portal.
    std::optional<CaptureError> updateFilter(const CaptureFilter& filter) override;

  private:
    class Session;

    const RemoteOpener openRemote_;
    const SizeObserver sizeChanged_;
    const std::shared_ptr<PictureMemory> memory_;
    const runtime::Executor queue_;
    const CaptureFrameHandler frames_;
    const CaptureFailureHandler failed_;

    std::mutex controlMutex_;  // serialises the public calls and guards everything below
    CaptureFilter filter_;
    CaptureConfiguration configuration_;
    std::shared_ptr<Session> session_;
};

}  // namespace kalvora::platform
