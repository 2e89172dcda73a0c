#pragma once

#include <optional>
#include <string>

// What both desktop programs (the console and the student program) ask of the session they
// start in; no Qt here, so a program's main() can decide between its window and headless use.
namespace kalvora::ui {

// Whether a display server the window can use is named in the environment: $DISPLAY, or
// $WAYLAND_DISPLAY when Qt's Wayland platform plugin is installed.
bool displayAvailable();

// Why the X server named by $DISPLAY cannot be used (it does not answer: a session that ended
// before the program started, a stale variable), or nothing. Qt would abort there; asked first,
// a program says why and ends with 1. Nothing when a Wayland display is named.
std::optional<std::string> x11DisplayProblem();

}  // namespace kalvora::ui
