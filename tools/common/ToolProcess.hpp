// What the small X tools share: the clock their printed times are on, and running until the
// harness that started them sends SIGTERM (or a user presses Ctrl+C).
#pragma once

#include <csignal>
#include <ctime>

namespace kalvora::tools {

// CLOCK_MONOTONIC in microseconds: one clock for every process on the host, so the times two
// tools print can be subtracted.
inline long long monotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000LL + now.tv_nsec / 1000;
}

inline volatile std::sig_atomic_t running = 1;

// Clears `running` on SIGTERM and SIGINT, so the tool finishes its loop and prints its summary.
inline void stopOnTermination() {
    const auto stop = [](int) { running = 0; };
    std::signal(SIGTERM, stop);
    std::signal(SIGINT, stop);
}

}  // namespace kalvora::tools
