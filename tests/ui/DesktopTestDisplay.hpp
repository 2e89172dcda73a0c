#pragma once

// The private X server (never the developer's display, never offscreen) and the one
// QApplication a desktop test suite runs in, shared by the console's and the student program's
// suites.
#include <sys/types.h>

#include <functional>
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

// Runs the Qt event loop until `condition` holds or `milliseconds` pass; whether it held.
bool waitFor(const std::function<bool()>& condition, int milliseconds = 10000);

// A panel that offers a system tray (trayer) on a display, for as long as this object lives.
class TrayPanel {
  public:
    explicit TrayPanel(const std::string& display);
    ~TrayPanel();
    TrayPanel(const TrayPanel&) = delete;
    TrayPanel& operator=(const TrayPanel&) = delete;
    // False when trayer is not installed.
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

}  // namespace kalvora::testing
