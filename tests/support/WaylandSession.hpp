#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace kalvora::testing {

// The Wayland desktop scripts/wayland-session starts around a test program: sway headless with
// one 1920x1080 output, PipeWire and the desktop portal on a private session bus. Tests that need
// it skip themselves when it is not there.
struct WaylandSession {
    static constexpr std::uint32_t initialBackground = 0x204060;  // the script's sway.conf

    static bool present() {
        return std::getenv("KALVORA_WAYLAND_LOG_DIR") != nullptr &&
               std::getenv("WAYLAND_DISPLAY") != nullptr && std::getenv("SWAYSOCK") != nullptr;
    }
    static std::string absentReason() {
        return "needs the Wayland desktop of scripts/wayland-session (ctest runs these cases "
               "inside it)";
    }

    // Runs swaymsg with `arguments`; true when sway accepted the command.
    static bool swaymsg(const std::string& arguments) {
        return std::system(("swaymsg -q " + arguments + " >/dev/null 2>&1").c_str()) == 0;
    }
    // The whole output shows `rgb`.
    static bool setBackground(std::uint32_t rgb) {
        char colour[8];
        std::snprintf(colour, sizeof colour, "#%06x", rgb & 0xffffffu);
        return swaymsg("output '*' bg '" + std::string(colour) + "' solid_color");
    }
    // Whether the portal backend's log (xdg-desktop-portal-wlr) has a line containing `text`.
    static bool portalLogHas(const std::string& text) {
        std::ifstream log(std::string(std::getenv("KALVORA_WAYLAND_LOG_DIR")) + "/portal-wlr.log");
        for (std::string line; std::getline(log, line);)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Ends the compositor, as a logout would.
    static void exitCompositor() { swaymsg("exit"); }
    // Video-range BT.709 luma of a full-range colour, as the capture's NV12 holds it.
    static int lumaOf(std::uint32_t rgb) {
        const double r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
        return static_cast<int>(
            std::lround(16.0 + (0.2126 * r + 0.7152 * g + 0.0722 * b) * 219.0 / 255.0));
    }
};

}  // namespace kalvora::testing
