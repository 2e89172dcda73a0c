#pragma once

#include <memory>

#include "runtime/MainLoop.hpp"

class QObject;

namespace kalvora::ui {

// The controller's main loop in the windowed console: the Qt event loop of the GUI thread.
// post() may be called from any thread (a queued call onto an object living in the GUI thread);
// timers are QTimers armed on the GUI thread and skipped once their TimerState is cancelled.
// Must be created on the GUI thread after the QApplication.
class QtMainLoop final : public runtime::MainLoop {
  public:
    QtMainLoop();
    ~QtMainLoop() override;
    QtMainLoop(const QtMainLoop&) = delete;
    QtMainLoop& operator=(const QtMainLoop&) = delete;

    void post(Task task) override;
    runtime::TimerHandle postAfter(double seconds, Task task) override;
    runtime::TimerHandle repeatEvery(double intervalSeconds, Task task) override;
    double now() const override;

  private:
    // Lives in the GUI thread; queued calls and timers are attached to it, so destroying the loop
    // drops every task and timer not yet run.
    std::unique_ptr<QObject> context_;
};

}  // namespace kalvora::ui
