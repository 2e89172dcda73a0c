#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace kalvora::runtime {

// Shared between a scheduled timer and every copy of its handle. The loop that scheduled the
// timer may install a canceller so that cancelling also releases the loop's resources early.
struct TimerState {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};
};

// Handle of a scheduled task or repeating timer. Copies refer to the same timer; dropping every
// copy does not cancel it (a fire-and-forget postAfter is common), cancel() does.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}

    // Idempotent and callable from any thread; a task not yet started never runs afterwards.
    void cancel() const {
        if (state_) state_->cancelled = true;
    }
    bool isActive() const { return state_ && !state_->cancelled && !state_->finished; }

private:
    std::shared_ptr<TimerState> state_;
};

// The loop a controller is confined to. Implementations: AsioMainLoop (headless console and
// node), VirtualMainLoop (tests: time moves only when the test says so) and the Qt loop of the
// desktop shell. post() may be called from any thread; tasks run one at a time on the loop.
class MainLoop {
public:
    using Task = std::function<void()>;

    virtual ~MainLoop() = default;

    virtual void post(Task task) = 0;
    virtual TimerHandle postAfter(double seconds, Task task) = 0;
    // First tick one interval from now, then every interval.
    virtual TimerHandle repeatEvery(double intervalSeconds, Task task) = 0;
    // Monotonic seconds; only differences are meaningful.
    virtual double now() const = 0;
};

}  // namespace kalvora::runtime
