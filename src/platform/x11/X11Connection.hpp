#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/ScreenCapture.hpp"

namespace kalvora::platform {

// One connection to an X server with the extensions screen capture stands on (RandR 1.5 for
// monitors, MIT-SHM for grabs, XFixes for the cursor, DAMAGE for change reports), checked once
// when it opens. Not thread-safe: each owner (the service, each stream's grab thread) has its own.
class X11Connection {
  public:
    // `displayName` as in $DISPLAY; empty is refused (xcb would otherwise fall back to ":0").
    static std::variant<std::unique_ptr<X11Connection>, CaptureError> open(
        const std::string& displayName);
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    xcb_connection_t* get() const { return connection_; }
    xcb_window_t root() const { return screen_->root; }
    const xcb_screen_t& screen() const { return *screen_; }
    const std::string& displayName() const { return displayName_; }
    bool broken() const { return xcb_connection_has_error(connection_) != 0; }

    std::uint8_t damageFirstEvent() const { return damageFirstEvent_; }
    std::uint8_t xfixesFirstEvent() const { return xfixesFirstEvent_; }
    std::uint8_t randrFirstEvent() const { return randrFirstEvent_; }

    // The RandR monitors, primary first and then left to right, top to bottom; none when the
    // request fails (the connection broke).
    std::optional<std::vector<CaptureDisplay>> monitors();
    // The root window's current size (RandR may have changed it since the connection opened).
    std::optional<std::pair<int, int>> rootSize();
    // Mapped top-level windows with the applications that own them; none when the connection broke.
    std::optional<ShareableContent> content();

    // A monitor without an output (made with `xrandr --setmonitor NAME GEOMETRY none`) is named
    // by an atom instead. Output ids and atoms are both below 2^29, so the top bit keeps the two
    // kinds of id apart.
    static constexpr std::uint32_t nameAtomIdBit = 0x8000'0000u;

    // Why the connection ended, in a sentence for the teacher.
    static constexpr const char* connectionLostText = "與 X 顯示伺服器的連線中斷";

  private:
    X11Connection(xcb_connection_t* connection, xcb_screen_t* screen, std::string displayName);
    std::optional<CaptureError> checkExtensions();

    xcb_connection_t* connection_;
    xcb_screen_t* screen_;
    std::string displayName_;
    std::uint8_t damageFirstEvent_ = 0;
    std::uint8_t xfixesFirstEvent_ = 0;
    std::uint8_t randrFirstEvent_ = 0;
};

// A rectangle of root-window pixels.
struct X11Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
    bool intersects(const X11Rect& other) const {
        return x < other.x + other.width && other.x < x + width && y < other.y + other.height &&
               other.y < y + height;
    }
    bool contains(int px, int py) const {
        return px >= x && px < x + width && py >= y && py < y + height;
    }
    bool operator==(const X11Rect&) const = default;
};
// The part of `display` inside the root window (a monitor may overhang a shrunk screen).
X11Rect rectOf(const CaptureDisplay& display, std::pair<int, int> rootSize);

}  // namespace kalvora::platform
