#pragma once

// What both desktop programs (the console and the student program) ask of the session they
// start in; no Qt here, so a program's main() can decide between its window and headless use.
namespace kalvora::ui {

// Whether a display server the window can use is named in the environment: $DISPLAY, or
// $WAYLAND_DISPLAY when Qt's Wayland platform plugin is installed.
bool displayAvailable();

}  // namespace kalvora::ui
