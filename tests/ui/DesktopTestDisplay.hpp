#pragma once

// The private X server (never the developer's display, never offscreen) and the one
// QApplication a desktop test suite runs in, shared by the console's and the student program's
// suites.
#include <string>
#include <variant>

namespace kalvora::testing {

class XvfbServer;

// Starts Xvfb of the given size, points $DISPLAY at it (and Qt at its X11 platform), gives the
// process a private $XDG_RUNTIME_DIR and makes the QApplication. Once per process: later calls
// return the first result. After the last test the application ends, then the server. The
// server, or why there is none (then the suite's tests skip).
std::variant<XvfbServer*, std::string> startDesktopTestDisplay(const char* programName, int width,
                                                               int height);

}  // namespace kalvora::testing
