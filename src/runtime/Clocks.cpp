/*
 * Reads the POSIX clocks, CLOCK_MONOTONIC for media times and CLOCK_REALTIME for wall times, and
 * converts each timespec into the unit its caller wants.
 */
#include "runtime/Clocks.hpp"

#include <ctime>

namespace kalvora::runtime::Clocks {

namespace {
timespec read(clockid_t clock) {
    timespec ts{};
    // The return value is ignored; because the timespec starts zeroed, a failed read yields zero.
    clock_gettime(clock, &ts);
    return ts;
}
}  // namespace

std::uint64_t mediaNanoseconds() {
    const timespec ts = read(CLOCK_MONOTONIC);
    // For example, tv_sec 5 and tv_nsec 250000000 give 5250000000.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

double mediaSeconds() { return static_cast<double>(mediaNanoseconds()) / 1e9; }

double wallUnixSeconds() {
    const timespec ts = read(CLOCK_REALTIME);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wallSecondsSinceReferenceDate() { return wallUnixSeconds() - referenceDateUnixSeconds; }

std::uint64_t wallUnixMilliseconds() {
    const timespec ts = read(CLOCK_REALTIME);
    // The nanoseconds are truncated, so tv_nsec 999999999 adds 999 ms.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000ULL + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000ULL;
}

}  // namespace kalvora::runtime::Clocks
