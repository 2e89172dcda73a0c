#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "platform/linux/BgrxFrameConverter.hpp"
#include "platform/ScreenCapture.hpp"
#include "platform/x11/X11Connection.hpp"
#include "platform/x11/X11WindowExclusion.hpp"

namespace kalvora::platform {

// Grabs a rectangle of the root window through MIT-SHM, draws the cursor in and converts the
// picture to NV12 at the output size through BgrxFrameConverter.hpp. Not thread-safe: it belongs to one thread, like the
// connection it borrows.
class X11FrameGrabber {
  public:
    // Fails when the root window's pixels are not 32-bit B,G,R,X (the only layout converted).
    static std::variant<std::unique_ptr<X11FrameGrabber>, CaptureError> create(
        X11Connection& connection);
    ~X11FrameGrabber();
    X11FrameGrabber(const X11FrameGrabber&) = delete;
    X11FrameGrabber& operator=(const X11FrameGrabber&) = delete;

    // Reads the cursor's picture and position again (XFixes reported a new cursor).
    void refreshCursor();
    // The pointer moved: the picture stays, only where it is drawn changes.
    void setPointerPosition(int x, int y);
    int pointerX() const { return cursor_.x; }
    int pointerY() const { return cursor_.y; }
    // Windows to paint out of every picture before the cursor goes in; none for the plain grab.
    void setExclusion(X11WindowExclusion* exclusion) { exclusion_ = exclusion; }

    // One picture of `area` scaled to the configured output size, with the cursor when the
    // configuration shows it.
    std::variant<SharedPixelBuffer, CaptureError> grab(const X11Rect& area,
                                                       const CaptureConfiguration& configuration);

  private:
    struct ShmSegment;
    struct Cursor {
        int x = 0;  // pointer position in root pixels
        int y = 0;
        int hotX = 0;
        int hotY = 0;
        int width = 0;
        int height = 0;
        std::vector<std::uint32_t> argb;  // premultiplied, as XFixes hands it over
    };

    explicit X11FrameGrabber(X11Connection& connection);
    std::optional<CaptureError> ensureSegment(std::size_t bytes);
    void drawCursor(std::uint8_t* bgrx, const X11Rect& area) const;

    X11Connection& connection_;
    X11WindowExclusion* exclusion_ = nullptr;
    std::unique_ptr<ShmSegment> segment_;
    Cursor cursor_;
    BgrxFrameConverter converter_;
};

}  // namespace kalvora::platform
