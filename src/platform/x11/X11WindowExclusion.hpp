#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <vector>

#include "platform/x11/X11Connection.hpp"

namespace kalvora::platform {

// Takes listed windows (the console's own) out of a grabbed picture: over each excluded window
// that is visible in the grabbed area it paints what lies beneath it, from the Composite pixmaps
// of the windows below it in stacking order, or black where only the root window is (the root's
// hidden pixels are never drawn anywhere). Windows stacked above an excluded one stay as grabbed.
//
// The windows' own pixmaps exist only while they are redirected. Under a compositing manager
// they always are; otherwise this class asks the server for automatic redirection of the
// top-level windows, and only while an excluded window is visible, so that a screen without one
// costs nothing beyond a look at the excluded windows' state per grab (and nothing at all with an
// empty list). Right after redirection begins, windows below show what the server could keep of
// them until they repaint.
//
// Not excluded: excluded windows on a server without Composite (they are grabbed as shown),
// windows' non-rectangular shapes (the whole bounding rectangle is repainted), and the cursor
// (drawn on top afterwards). Not thread-safe: it belongs to the grab thread with its connection.
class X11WindowExclusion {
  public:
    explicit X11WindowExclusion(X11Connection& connection);
    ~X11WindowExclusion();
    X11WindowExclusion(const X11WindowExclusion&) = delete;
    X11WindowExclusion& operator=(const X11WindowExclusion&) = delete;

    bool available() const { return available_; }
    // Window ids as listed by the shareable content (client windows; their frames are found).
    void setExcluded(const std::vector<std::uint32_t>& windows);
    // Repaints the excluded windows inside `area` of the picture (B,G,R,X rows of area.width).
    void paint(std::uint8_t* bgrx, const X11Rect& area);

  private:
    struct Placed {
        xcb_window_t window = 0;
        X11Rect rect;  // border included, root coordinates
        bool excluded = false;
    };
    xcb_window_t topLevelOf(xcb_window_t window);
    void redirect(bool on);
    void copyFrom(const Placed& below, const X11Rect& part, std::uint8_t* bgrx,
                  const X11Rect& area);

    X11Connection& connection_;
    bool available_ = false;
    bool redirected_ = false;
    std::vector<std::uint32_t> excluded_;
    std::map<xcb_window_t, xcb_window_t> topLevels_;  // client window → its child of the root
};

}  // namespace kalvora::platform
