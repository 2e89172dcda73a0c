#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "platform/ScreenCapture.hpp"

namespace kalvora::platform {

class X11Connection;
class X11FrameGrabber;

// Screen capture from an X server through XCB: RandR 1.5 monitors are the displays, each stream
// grabs on its own thread and connection (X11CaptureStream.hpp). Permission is always granted.
class X11ScreenCapture final : public ScreenCaptureService {
  public:
    // `displayName` as in $DISPLAY; empty means there is none, and every request says so.
    explicit X11ScreenCapture(std::string displayName);
    ~X11ScreenCapture() override;

    bool preflightPermission() override { return true; }
    std::string permissionProblem() override { return {}; }
    std::variant<ShareableContent, CaptureError> shareableContent() override;
    std::optional<std::pair<int, int>> displayMode(std::uint32_t displayID) override;
    std::unique_ptr<CaptureStream> makeStream(const CaptureFilter& filter,
                                              const CaptureConfiguration& configuration,
                                              runtime::Executor queue, CaptureFrameHandler frames,
                                              CaptureFailureHandler failed) override;

    // One picture of the display now, outside any stream, grabbed and converted as a stream does
    // it but with no window left out (single screenshots, benchmarks). The connection, the shared
    // memory and the buffers are kept between calls.
    std::variant<SharedPixelBuffer, CaptureError> grabFrame(
        std::uint32_t displayID, const CaptureConfiguration& configuration);

  private:
    // The shared connection, opened again when the server went away meanwhile; none with the
    // reason.
    std::variant<X11Connection*, CaptureError> connection();

    const std::string displayName_;
    std::mutex mutex_;  // guards the connection and the grabber, which are not thread-safe
    std::unique_ptr<X11Connection> connection_;
    std::unique_ptr<X11FrameGrabber> grabber_;
};

}  // namespace kalvora::platform
