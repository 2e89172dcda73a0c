#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "runtime/MainLoop.hpp"
#include "runtime/SerialQueue.hpp"

namespace kalvora::runtime {

// Somewhere to run a task later: a main loop, a serial queue, or a test's own queue. Components
// that deliver callbacks on a queue chosen by their creator take one of these.
using Executor = std::function<void(std::function<void()>)>;

inline Executor executorOf(MainLoop& loop) {
    return [&loop](std::function<void()> task) { loop.post(std::move(task)); };
}

inline Executor executorOf(SerialQueue queue) {
    return [queue = std::move(queue)](std::function<void()> task) { queue.post(std::move(task)); };
}

// An executor that stops delivering once closed: for a loop that is about to be destroyed while
// other threads (connection I/O) may still hold executors onto it.
class ExecutorGate {
public:
    explicit ExecutorGate(Executor target) : state_(std::make_shared<State>()) { state_->target = std::move(target); }
    ~ExecutorGate() { close(); }
    ExecutorGate(const ExecutorGate&) = delete;
    ExecutorGate& operator=(const ExecutorGate&) = delete;

    Executor executor() const {
        return [state = state_](std::function<void()> task) {
            std::lock_guard lock(state->mutex);
            if (state->target) state->target(std::move(task));
        };
    }
    void close() {
        std::lock_guard lock(state_->mutex);
        state_->target = nullptr;
    }

private:
    struct State {
        std::mutex mutex;  // guards target; held while posting so close() waits for a post in progress
        Executor target;
    };
    std::shared_ptr<State> state_;
};

}  // namespace kalvora::runtime
