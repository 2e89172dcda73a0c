#pragma once

#include <functional>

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

}  // namespace kalvora::runtime
