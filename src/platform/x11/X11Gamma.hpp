#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kalvora::platform {

// Dims or brightens every screen of an X server by scaling the RandR gamma ramps of each CRTC
// (what `xrandr --brightness` does): the fallback for screens without a backlight the system
// can drive. The ramps are the server's state and stay after the connection closes. Each call
// opens its own connection, so any thread may call.
class X11Gamma {
  public:
    // Sets linear ramps scaled by `fraction` (0 … 1) on every CRTC that has a gamma ramp.
    // Nothing on success, else why not (no display, no RandR, no CRTC with a ramp).
    static std::optional<std::string> setBrightness(const std::string& displayName,
                                                    double fraction);
    // The scale of each CRTC's ramp (its top value over 65535), in CRTC order; or why it
    // cannot be read.
    static std::variant<std::vector<double>, std::string> brightness(
        const std::string& displayName);
};

}  // namespace kalvora::platform
