#pragma once

// The windowed console's entry, callable from a program that does not include Qt.
#include "ui/DesktopSession.hpp"

namespace kalvora::ui {

// Runs the console with its window and tray until it quits; returns the process exit code
// (non-zero when the window cannot be shown). Flags as for kalvora-teacher; hidden:
// --report-first-frame prints "first-frame" on stdout once the window's first frame is shown;
// --script-stdin also reads the headless console's command lines from stdin and prints its
// output (the demo drives the window's class that way).
int runDesktopConsole(int argc, char** argv);

}  // namespace kalvora::ui
