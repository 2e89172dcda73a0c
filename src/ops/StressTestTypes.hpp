#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kalvora::ops {

// How long an unattended broadcast is to run. The raw value is what the dashboard shows and is
// also the target's identity in lists.
enum class StressTestTarget { tenMinutes, twentyFourHours, fortyEightHours };

inline constexpr std::array<StressTestTarget, 3> allStressTestTargets = {
    StressTestTarget::tenMinutes, StressTestTarget::twentyFourHours, StressTestTarget::fortyEightHours};

std::string_view rawValue(StressTestTarget target);
std::string_view shortLabel(StressTestTarget target);
double durationSeconds(StressTestTarget target);
// "10m", "24h" or "48h" (the headless console's `stress` line); nothing for anything else.
std::optional<StressTestTarget> stressTestTargetFromShortLabel(std::string_view label);

enum class StressTestState { idle, running, completed, stopped };

std::string_view rawValue(StressTestState state);

struct StressTestEvent {
    enum class Level { info, success, warning, error };

    std::string id;         // a fresh UUID per event
    double timestamp = 0;   // wall clock, seconds since the Unix epoch
    Level level = Level::info;
    std::string message;

    // "HH:mm:ss" in local time.
    std::string timeString() const;

    bool operator==(const StressTestEvent&) const = default;
};

std::string_view rawValue(StressTestEvent::Level level);
std::string_view colorName(StressTestEvent::Level level);

// "%02d:%02d:%02d" of whole seconds; negative counts as 0 and hours are not capped (48:00:00).
std::string formatTimeInterval(double seconds);
// Up to and including 1 GiB: "%.1f MB" of MiB; above: "%.2f GB" of GiB.
std::string formatThroughput(std::uint64_t bytes);
// printf's "%.1f" (or another precision) without the C locale's say: the desktop shell sets the
// user's locale, and a German one would turn every figure into "1,5".
std::string fixedDecimal(double value, int precision = 1);

// Local time of a wall-clock instant (seconds since the Unix epoch).
// "yyyy-MM-dd HH:mm:ss.SSS" (event log lines); milliseconds are truncated, not rounded.
std::string localDateTimeMillis(double unixSeconds);
// "yyyy-MM-dd HH:mm:ss" (report header).
std::string localDateTime(double unixSeconds);
// "HH:mm:ss".
std::string localTimeOfDay(double unixSeconds);

}  // namespace kalvora::ops
