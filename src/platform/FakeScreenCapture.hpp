/*
 * A test-driven ScreenCaptureService: public fields set by the test decide permission, the content
 * listing, display modes and which calls fail, all read under the fake's mutex. makeStream builds
 * a shared Stream record and returns a Handle over it, while the fake keeps only a weak pointer to
 * the newest one, so deliver and failStream act on that stream alone. Two locks are used: the
 * fake's mutex for setup fields and counters, and each Stream's own mutex for its running state
 * and settings; no path holds both at once. Frames and failures are posted to the stream's queue
 * rather than run on the caller's thread.
 */
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ScreenCapture.hpp"

namespace kalvora::platform {

// A screen-capture service driven by the test: it shows the displays it is told to, refuses
// what it is told to refuse, and delivers a frame only when the test calls deliver(). Frames are
// NV12 pictures of the stream's configured size, filled with one grey level.
class FakeScreenCapture final : public ScreenCaptureService {
  public:
    struct Stream;

    // What the test sets up; read under the fake's lock.
    std::vector<CaptureDisplay> displays{{1, "SCREEN-1", 0, 0, 1920, 1080, true}};
    std::vector<CaptureApplication> applications;
    std::vector<CaptureWindow> windows;
    bool permitted = true;
    // Reported only while `permitted` is false.
    std::string problem = "no permission";
    std::optional<CaptureError> contentError;
    std::optional<CaptureError> startError;
    std::optional<CaptureError> filterError;
    std::optional<CaptureError> configurationError;
    // Per display id, a size that takes precedence over the listed display's width and height.
    std::map<std::uint32_t, std::pair<int, int>> modes;
    std::string limitation;
    // When false, requestPermission only counts the request.
    bool grantOnRequest = false;  // a portal dialog the teacher answers with a screen

    bool preflightPermission() override {
        std::lock_guard lock(mutex_);
        return permitted;
    }
    std::string permissionProblem() override {
        std::lock_guard lock(mutex_);
        // Empty whenever permission is held.
        return permitted ? std::string() : problem;
    }
    void requestPermission() override {
        std::lock_guard lock(mutex_);
        ++permissionRequests_;
        if (grantOnRequest)
            permitted = true;
    }
    std::string captureLimitation() override {
        std::lock_guard lock(mutex_);
        return limitation;
    }
    int permissionRequests() {
        std::lock_guard lock(mutex_);
        return permissionRequests_;
    }
    std::variant<ShareableContent, CaptureError> shareableContent() override {
        std::lock_guard lock(mutex_);
        // Counted before the error check, so failing requests count too.
        ++contentRequests_;
        if (contentError)
            return *contentError;
        return ShareableContent{displays, applications, windows};
    }
    // Lookup order: `modes` first, then the listed display's size, else nothing. With modes {1:
    // 3840x2160} and the default display 1, the answer is 3840x2160, not 1920x1080.
    std::optional<std::pair<int, int>> displayMode(std::uint32_t displayID) override {
        std::lock_guard lock(mutex_);
        if (auto it = modes.find(displayID); it != modes.end())
            return it->second;
        for (const auto& display : displays)
            if (display.id == displayID)
                return std::make_pair(display.width, display.height);
        return std::nullopt;
    }
    std::unique_ptr<CaptureStream> makeStream(const CaptureFilter& filter, const CaptureConfiguration& configuration,
                                              runtime::Executor queue, CaptureFrameHandler frames,
                                              CaptureFailureHandler failed) override;

    // The most recent stream made, if it still exists.
    std::shared_ptr<Stream> latestStream() {
        // Null when no stream was made or the newest one has been released by every holder.
        std::lock_guard lock(mutex_);
        return latest_.lock();
    }
    int streamsMade() {
        std::lock_guard lock(mutex_);
        return streamsMade_;
    }
    int contentRequests() {
        std::lock_guard lock(mutex_);
        return contentRequests_;
    }
    // Delivers one frame on the latest running stream; false when none runs.
    bool deliver(std::uint8_t grey = 128, double pts = 0);
    // Ends the latest running stream on its own, as a display that went away would.
    bool failStream(const std::string& description);

    // Public so a test can inspect it through latestStream(); the update counters count successful
    // updates only.
    struct Stream {
        std::mutex mutex;  // guards everything below
        CaptureFilter filter;
        CaptureConfiguration configuration;
        runtime::Executor queue;
        CaptureFrameHandler frames;
        CaptureFailureHandler failed;
        bool running = false;
        // Set only by stopCapture, never by failStream, so a test can tell the two endings apart.
        bool stopped = false;
        int configurationUpdates = 0;
        int filterUpdates = 0;
    };

  private:
    class Handle;
    bool deliverOn(const std::shared_ptr<Stream>& stream, std::uint8_t grey, double pts);

    std::mutex mutex_;
    // Weak, so the fake does not keep a dropped stream alive.
    std::weak_ptr<Stream> latest_;
    int streamsMade_ = 0;
    int contentRequests_ = 0;
    int permissionRequests_ = 0;
};

class FakeScreenCapture::Handle final : public CaptureStream {
  public:
    // Holds the fake by reference, so the fake must outlive every handle it returns.
    Handle(FakeScreenCapture& owner, std::shared_ptr<Stream> stream) : owner_(owner), stream_(std::move(stream)) {}
    // Stopping here is what makes deliver return false once the stream's handle is dropped.
    ~Handle() override { stopCapture(); }
    std::optional<CaptureError> startCapture() override {
        {
            std::lock_guard lock(owner_.mutex_);
            if (owner_.startError)
                return owner_.startError;
        }
        {
            std::lock_guard lock(stream_->mutex);
            stream_->running = true;
        }
        // Like the real service: the first picture comes at once, changed or not.
        owner_.deliverOn(stream_, 128, 0);
        return std::nullopt;
    }
    void stopCapture() override {
        std::lock_guard lock(stream_->mutex);
        stream_->running = false;
        stream_->stopped = true;
    }
    std::optional<CaptureError> updateConfiguration(const CaptureConfiguration& configuration) override {
        {
            std::lock_guard lock(owner_.mutex_);
            if (owner_.configurationError)
                return owner_.configurationError;
        }
        std::lock_guard lock(stream_->mutex);
        stream_->configuration = configuration;
        ++stream_->configurationUpdates;
        return std::nullopt;
    }
    std::optional<CaptureError> updateFilter(const CaptureFilter& filter) override {
        {
            std::lock_guard lock(owner_.mutex_);
            if (owner_.filterError)
                return owner_.filterError;
        }
        std::lock_guard lock(stream_->mutex);
        stream_->filter = filter;
        ++stream_->filterUpdates;
        return std::nullopt;
    }

  private:
    FakeScreenCapture& owner_;
    std::shared_ptr<Stream> stream_;
};

inline std::unique_ptr<CaptureStream> FakeScreenCapture::makeStream(const CaptureFilter& filter,
                                                                   const CaptureConfiguration& configuration,
                                                                   runtime::Executor queue, CaptureFrameHandler frames,
                                                                   CaptureFailureHandler failed) {
    auto stream = std::make_shared<Stream>();
    stream->filter = filter;
    stream->configuration = configuration;
    stream->queue = std::move(queue);
    stream->frames = std::move(frames);
    stream->failed = std::move(failed);
    std::lock_guard lock(mutex_);
    latest_ = stream;
    ++streamsMade_;
    return std::make_unique<Handle>(*this, stream);
}

inline bool FakeScreenCapture::deliver(std::uint8_t grey, double pts) {
    return deliverOn(latestStream(), grey, pts);
}

inline bool FakeScreenCapture::deliverOn(const std::shared_ptr<Stream>& stream, std::uint8_t grey, double pts) {
    if (!stream)
        return false;
    CaptureFrameHandler frames;
    runtime::Executor queue;
    int width = 0, height = 0;
    {
        std::lock_guard lock(stream->mutex);
        // A stream not yet started, stopped or failed gets no frame.
        if (!stream->running)
            return false;
        // Handler, queue and size are copied under the lock, so the frame is built and posted
        // without holding it.
        frames = stream->frames;
        queue = stream->queue;
        width = stream->configuration.width;
        height = stream->configuration.height;
    }
    // For 1920x1080, luma is 2,073,600 bytes and the whole buffer 3,110,400; the chroma half
    // starts at 128, neutral colour, and only luma takes the grey level.
    const std::size_t luma = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(luma + luma / 2, std::uint8_t{128});
    std::fill(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(luma), grey);
    auto buffer = std::make_shared<PixelBuffer>();
    buffer->width = width;
    buffer->height = height;
    // The luma plane starts the buffer, the interleaved chroma plane follows it; both rows are
    // `width` bytes wide.
    buffer->planes = {bytes->data(), bytes->data() + luma};
    buffer->strides = {width, width};
    // The planes are raw pointers, so the buffer keeps the bytes alive through `storage`.
    buffer->storage = bytes;
    // Posted with copies, so the frame still arrives if the stream stops before the queue runs it.
    queue([frames, buffer, pts] { frames(buffer, pts); });
    return true;
}

inline bool FakeScreenCapture::failStream(const std::string& description) {
    auto stream = latestStream();
    if (!stream)
        return false;
    CaptureFailureHandler failed;
    runtime::Executor queue;
    {
        std::lock_guard lock(stream->mutex);
        if (!stream->running)
            return false;
        // Cleared before posting, so a second failStream or a deliver returns false; `stopped`
        // stays false.
        stream->running = false;
        failed = stream->failed;
        queue = stream->queue;
    }
    queue([failed, description] { failed(CaptureError{description}); });
    return true;
}

}  // namespace kalvora::platform
