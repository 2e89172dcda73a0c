#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runtime/IoPool.hpp"

namespace kalvora::runtime {

// A named serial work queue: tasks run one at a time, in order, on the shared I/O pool (an Asio
// strand). Copies share the same queue. The label (e.g. "kalvora.peer.io") names it in logs.
class SerialQueue {
public:
    explicit SerialQueue(std::string label, IoPool& pool = IoPool::shared());

    void post(std::function<void()> task) const;
    // Runs the task on the queue and waits for it; never call it from the queue itself.
    void sync(const std::function<void()>& task) const;
    bool isCurrent() const;
    const std::string& label() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace kalvora::runtime
