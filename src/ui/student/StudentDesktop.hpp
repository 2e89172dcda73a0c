#pragma once

// The student program's desktop side (lock window, broadcast viewer, tray), callable from a
// program that does not include Qt.
#include <functional>

#include "runtime/MainLoop.hpp"
#include "student/StudentScreen.hpp"
#include "ui/DesktopSession.hpp"

namespace kalvora::ui {

// Runs the Qt application with its event loop as the program's main loop until the student
// program ends; returns the process exit code.
//
// `start` is called once the loop runs, with the loop and the screen the agent drives (both live
// until runStudentDesktop returns); false means the agent could not start, and the program ends
// with exit code 1. `stop` is called on the loop, once, before the loop ends for any reason after
// a successful start: SIGTERM or SIGINT, or a quit the administrator password allowed in the
// tray. Closing windows never ends the program. Returns 1 when no window can be shown (no display
// server), without calling `start`.
int runStudentDesktop(int& argc, char** argv,
                      std::function<bool(runtime::MainLoop&, student::StudentScreen&)> start,
                      std::function<void()> stop, student::StudentDesktopHooks hooks);

}  // namespace kalvora::ui
