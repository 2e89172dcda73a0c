/*
 * Runs timers against a simulated clock. Entries are ordered by (due time, sequence number), so
 * equal due times run in scheduling order, and only advance moves the clock, running each due task
 * with the mutex released so that tasks may schedule or cancel others. Cancelling sets a flag in
 * the TimerState shared with the handle; a cancelled entry stays queued until advance reaches it
 * and drops it.
 */
#include "runtime/VirtualMainLoop.hpp"

#include <algorithm>

namespace kalvora::runtime {

TimerHandle VirtualMainLoop::schedule(double due, double interval, Task task) {
    auto state = std::make_shared<TimerState>();
    std::lock_guard lock(mutex_);
    entries_.emplace(Key{due, nextSeq_++}, Entry{std::move(task), state, interval});
    return TimerHandle(state);
}

// Due at the current time, so the next advance, even by zero, runs it.
void VirtualMainLoop::post(Task task) { schedule(now(), 0, std::move(task)); }

TimerHandle VirtualMainLoop::postAfter(double seconds, Task task) {
    return schedule(now() + std::max(seconds, 0.0), 0, std::move(task));
}

TimerHandle VirtualMainLoop::repeatEvery(double intervalSeconds, Task task) {
    // A zero interval would spin forever inside advance().
    const double interval = std::max(intervalSeconds, 1e-6);
    return schedule(now() + interval, interval, std::move(task));
}

double VirtualMainLoop::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::size_t VirtualMainLoop::pendingCount() const {
    std::lock_guard lock(mutex_);
    // A repeating timer counts once, as it has one queued entry at a time.
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                  [](const auto& e) { return !e.second.state->cancelled; }));
}

// The target is fixed on entry: tasks scheduled by running tasks run in this call only when due by
// the target. E.g. at 0, advance(1) with a 0.4 s repeat runs it at 0.4 and 0.8, ends with the
// clock at 1.0, and leaves it due at 1.2.
void VirtualMainLoop::advance(double seconds) {
    double target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + std::max(seconds, 0.0);
    }
    for (;;) {
        Entry entry;
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.begin();
            if (it == entries_.end() || it->first.first > target) {
                now_ = target;
                return;
            }
            // The clock moves to each task's due time before the task runs, so now() inside a task
            // reads that time; max keeps the clock from going back for an entry due earlier.
            now_ = std::max(now_, it->first.first);
            entry = std::move(it->second);
            entries_.erase(it);
            if (entry.state->cancelled) continue;
            if (entry.interval > 0) {
                // Re-arm before running so the task may cancel its own timer.
                entries_.emplace(Key{now_ + entry.interval, nextSeq_++},
                                 Entry{entry.task, entry.state, entry.interval});
            }
        }
        entry.task();
        // Only one-shot entries are marked finished; a repeating timer's state stays unfinished
        // while it is re-armed.
        if (entry.interval == 0) entry.state->finished = true;
    }
}

}  // namespace kalvora::runtime
