#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace kalvora::ui {

// SIGTERM and SIGINT delivered to the Qt event loop: the handler only writes a byte to a pipe,
// and `onSignal` runs on the GUI thread when the loop reads it. One instance at a time; the
// destructor restores the default dispositions. Without a pipe (descriptors exhausted) the
// signals keep their defaults, which still end the process.
class TerminationSignals {
  public:
    explicit TerminationSignals(std::function<void()> onSignal);
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

  private:
    struct Pipe;
    std::unique_ptr<Pipe> pipe_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void()> onSignal_;
};

// Qt's X11 backend ends the process with exit(1) when the X connection breaks (the server died
// or the session ended without a signal). exit() would run static destructors while connection
// threads still work; once armed, such an exit writes `reason` to the diagnostic log and ends
// the process at once instead. Arm it after everything it must outlive exists; disarm it when
// the event loop returned in order.
void armDisplayLossExit(const char* reason);
void disarmDisplayLossExit();

}  // namespace kalvora::ui
