#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "student/PowerControl.hpp"

namespace kalvora::platform {
class DBusConnection;
}

namespace kalvora::student {

// Sets the screen's brightness for the teacher's brightness command: first the backlight,
// through logind's Session.SetBrightness on the caller's session (logind lets the session's
// own user write the device without root); when there is no backlight device or logind
// refuses, the X server's gamma ramps are scaled instead (external monitors, virtual machines).
//
// set() waits for logind (at most the bus time-out) and the X server, so call it from a worker
// thread, never from a main loop or the bus's own thread. Calls may come from several threads.
class BrightnessControl {
  public:
    // The lowest brightness set. The console's slider stops at 10 %, and a backlight at its
    // lowest raw steps is off on many panels: a screen nobody can read cannot be fixed from the
    // student's desk, so a message asking for less (a 0 typed elsewhere, a rounding) gets 10 %.
    static constexpr double minimumFraction = 0.10;
    static constexpr const char* autoSessionPath = "/org/freedesktop/login1/session/auto";
    static constexpr const char* defaultBacklightRoot = "/sys/class/backlight";

    struct Options {
        std::filesystem::path backlightRoot = defaultBacklightRoot;
        // The X display for the gamma fallback; empty: no fallback.
        std::string x11Display;
        std::string sessionPath = autoSessionPath;
    };

    struct Backlight {
        std::string device;  // the name under /sys/class/backlight
        std::uint32_t maxBrightness = 0;
    };

    struct Result {
        enum class Path { backlight, gamma, none };
        Path path = Path::none;
        double fraction = 0;      // what was applied, after the floor
        std::string device;       // backlight device, when that path was used
        std::uint32_t value = 0;  // raw backlight value, when that path was used
        // Why each path did not work (empty when it was not tried or worked).
        std::string backlightProblem;
        std::optional<LogindFailure> logindFailure;
        std::string gammaProblem;
        // The bus's own words when logind refused (for the diagnostic log).
        std::string detail() const { return logindFailure ? logindFailure->detail : std::string(); }
        bool ok() const { return path != Path::none; }
        // One line for the diagnostic log, e.g. "亮度已設為 40%（背光 intel_backlight）".
        std::string describe() const;
    };

    BrightnessControl(std::shared_ptr<platform::DBusConnection> systemBus, Options options);

    // `fraction` limited to minimumFraction … 1; nothing for a value that is not a number.
    static std::optional<double> limited(double fraction);
    // The backlight to drive: the first by type firmware, then platform, then raw (the order
    // desktops use: firmware interfaces know the panel best), by name within a type; nothing
    // when `root` has none with a readable max_brightness above 0.
    static std::optional<Backlight> findBacklight(const std::filesystem::path& root);

    Result set(double fraction);

  private:
    std::shared_ptr<platform::DBusConnection> bus_;
    Options options_;
};

}  // namespace kalvora::student
