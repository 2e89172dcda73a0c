#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "runtime/MainLoop.hpp"

namespace kalvora::runtime {

// A main loop whose clock moves only in advance(): every timer rule can be tested without
// sleeping. Tasks run on the thread that calls advance(), in order of due time and, for equal
// times, in the order they were scheduled.
class VirtualMainLoop final : public MainLoop {
public:
    explicit VirtualMainLoop(double startTime = 1000.0) : now_(startTime) {}

    void post(Task task) override;
    TimerHandle postAfter(double seconds, Task task) override;
    TimerHandle repeatEvery(double intervalSeconds, Task task) override;
    double now() const override;

    // Moves the clock forward by `seconds`, running every task that falls due on the way
    // (including tasks scheduled by those tasks, and each tick of a repeating timer). While a
    // task runs, now() is its due time.
    void advance(double seconds);
    // Runs what is due now without moving the clock.
    void runPending() { advance(0); }
    std::size_t pendingCount() const;

private:
    struct Entry {
        Task task;
        std::shared_ptr<TimerState> state;
        double interval = 0;  // 0: one-shot
    };
    using Key = std::pair<double, std::uint64_t>;

    TimerHandle schedule(double due, double interval, Task task);

    mutable std::mutex mutex_;  // guards now_, nextSeq_, entries_
    double now_;
    std::uint64_t nextSeq_ = 0;
    std::map<Key, Entry> entries_;
};

}  // namespace kalvora::runtime
