#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/Executor.hpp"

namespace kalvora::runtime {
class SettingsStore;
}

namespace kalvora::platform {

// The screen-capture service the broadcaster stands on: list the displays, grab one display's
// rectangle at a requested output size and rate, only when something on it changed, and deliver
// each picture on a queue chosen by the caller. The X11 implementation (XCB: RandR monitors,
// MIT-SHM grabs, XDamage, XFixes cursor) or the Wayland one (desktop portal and PipeWire) is made
// by makeSystemScreenCapture(); tests use
// FakeScreenCapture.hpp to produce frames and faults on purpose.

struct CaptureError {
    std::string description;
};

// One monitor as RandR reports it. `id` is the RandR output id (stable while the monitor
// exists), the rectangle is in root-window pixels (X11 has no separate point size: scale 1).
struct CaptureDisplay {
    std::uint32_t id = 0;
    std::string name;  // RandR monitor name, e.g. "HDMI-1"
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool isPrimary = false;
    bool operator==(const CaptureDisplay&) const = default;
};

struct CaptureApplication {
    std::string identifier;  // WM_CLASS class name (the application's identifier on X11)
    std::int32_t pid = 0;    // _NET_WM_PID, 0 when the window does not say
};

struct CaptureWindow {
    std::uint32_t id = 0;
    // Index into ShareableContent::applications; none for a window that names no owner.
    std::optional<std::size_t> owner;
};

struct ShareableContent {
    std::vector<CaptureDisplay> displays;
    std::vector<CaptureApplication> applications;
    std::vector<CaptureWindow> windows;  // mapped top-level windows
};

// What a stream shows: one display, minus the listed windows.
struct CaptureFilter {
    std::uint32_t displayID = 0;
    std::vector<std::uint32_t> excludedWindows;
};

struct CaptureConfiguration {
    int width = 1920;   // output size: the grab is scaled to it
    int height = 1080;
    int fps = 30;       // at most this many frames a second
    int queueDepth = 3;  // frames delivered but not yet returned by the handler; more are skipped
    bool showsCursor = true;
    bool operator==(const CaptureConfiguration&) const = default;
};

// A captured picture: NV12 (8-bit 4:2:0, Y plane then interleaved CbCr at half size), video
// range, BT.709. Immutable once delivered and shared by whoever keeps it (encoders copy, the
// broadcaster keeps the last one for still-screen re-encodes).
struct PixelBuffer {
    int width = 0;
    int height = 0;
    std::array<const std::uint8_t*, 2> planes{};
    std::array<int, 2> strides{};
    // Owns the bytes the planes point into (pooled by the producer).
    std::shared_ptr<void> storage;
};
using SharedPixelBuffer = std::shared_ptr<const PixelBuffer>;

// A running (or stopped) capture of one display. Methods may be called from any thread; each
// blocks until the change is in effect.
class CaptureStream {
  public:
    virtual ~CaptureStream() = default;
    virtual std::optional<CaptureError> startCapture() = 0;
    // After it returns no frame handler call starts; one already running may finish.
    virtual void stopCapture() = 0;
    virtual std::optional<CaptureError> updateConfiguration(const CaptureConfiguration& configuration) = 0;
    virtual std::optional<CaptureError> updateFilter(const CaptureFilter& filter) = 0;
};

// Frames with their presentation time in seconds of the monotonic media clock (runtime::Clocks).
using CaptureFrameHandler = std::function<void(SharedPixelBuffer frame, double presentationTime)>;
// The capture ended on its own (the display went away, the X server closed): called once, on the
// frame queue, never after stopCapture() returned.
using CaptureFailureHandler = std::function<void(CaptureError error)>;

class ScreenCaptureService {
  public:
    virtual ~ScreenCaptureService() = default;
    // True when capture is allowed. Always true on X11.
    virtual bool preflightPermission() = 0;
    // Why capture is not allowed, in a sentence for the teacher (empty when it is).
    virtual std::string permissionProblem() = 0;
    // Asks the system for permission (on Wayland the portal's screen-sharing dialog) and returns
    // at once; the answer shows in preflightPermission() later. Nothing to ask where capture is
    // always allowed.
    virtual void requestPermission() {}
    // What this backend cannot do that the teacher should hear about once (the activity log);
    // empty when nothing.
    virtual std::string captureLimitation() { return {}; }
    virtual std::variant<ShareableContent, CaptureError> shareableContent() = 0;
    // The display's current mode in pixels, none when it is not known.
    virtual std::optional<std::pair<int, int>> displayMode(std::uint32_t displayID) = 0;
    // The stream delivers frames through `frames` and failures through `failed`, both posted on
    // `queue`, and only after startCapture().
    virtual std::unique_ptr<CaptureStream> makeStream(const CaptureFilter& filter,
                                                      const CaptureConfiguration& configuration,
                                                      runtime::Executor queue, CaptureFrameHandler frames,
                                                      CaptureFailureHandler failed) = 0;
};

// The service of this session: the desktop portal and PipeWire in a Wayland session
// ($XDG_SESSION_TYPE=wayland or $WAYLAND_DISPLAY set), otherwise X11 ($DISPLAY; without it
// every content request fails with that reason). $KALVORA_CAPTURE=x11 or portal overrides the
// choice. The portal's restore token is kept in `settings` when one is given.
// Whether this session's screen is captured through the desktop portal (the rule above).
bool sessionUsesPortalCapture();

std::shared_ptr<ScreenCaptureService> makeSystemScreenCapture(
    runtime::SettingsStore* settings = nullptr);

}  // namespace kalvora::platform
