#pragma once

#include <cstdint>

namespace kalvora::runtime::Clocks {

// 2001-01-01T00:00:00Z in seconds since the Unix epoch: control-message timestamps count from it.
inline constexpr double referenceDateUnixSeconds = 978307200.0;

// The monotonic media clock (CLOCK_MONOTONIC): capture and encoder times, KVT2 timestamps.
double mediaSeconds();
std::uint64_t mediaNanoseconds();

// The wall clock, seconds since the Unix epoch, with fraction.
double wallUnixSeconds();
// The wall clock as seconds since the 2001 reference date.
double wallSecondsSinceReferenceDate();
// Milliseconds since the Unix epoch (telemetry times).
std::uint64_t wallUnixMilliseconds();

}  // namespace kalvora::runtime::Clocks
