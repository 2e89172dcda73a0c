/*
 * Turns the stress-test enums into display texts, short labels and durations, and formats time
 * intervals, byte counts and wall-clock instants for the dashboard, the report and the event log.
 * Each enum conversion is a switch, and its trailing return only covers a value outside the enum.
 * The three wall-clock formatters share one helper that splits a Unix instant into local calendar
 * fields and whole milliseconds. Decimal figures go through std::to_chars, so the process locale
 * cannot change the separator.
 */
#include "ops/StressTestTypes.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace kalvora::ops {

std::string_view rawValue(StressTestTarget target) {
    switch (target) {
        case StressTestTarget::tenMinutes: return "10 分鐘 (快速驗證)";
        case StressTestTarget::twentyFourHours: return "24 小時連續廣播";
        case StressTestTarget::fortyEightHours: return "48 小時極限壓測";
    }
    return "";
}

// These labels are also parsed back by stressTestTargetFromShortLabel, so each must stay distinct.
std::string_view shortLabel(StressTestTarget target) {
    switch (target) {
        case StressTestTarget::tenMinutes: return "10m";
        case StressTestTarget::twentyFourHours: return "24h";
        case StressTestTarget::fortyEightHours: return "48h";
    }
    return "";
}

// A value outside the enum gives 0 seconds.
double durationSeconds(StressTestTarget target) {
    switch (target) {
        case StressTestTarget::tenMinutes: return 600;
        case StressTestTarget::twentyFourHours: return 86'400;
        case StressTestTarget::fortyEightHours: return 172'800;
    }
    return 0;
}

// Searches every target through shortLabel, so the parser and the printer cannot disagree;
// matching is exact, so "24H" or " 24h" gives nothing.
std::optional<StressTestTarget> stressTestTargetFromShortLabel(std::string_view label) {
    for (const StressTestTarget target : allStressTestTargets) {
        if (shortLabel(target) == label) return target;
    }
    return std::nullopt;
}

std::string_view rawValue(StressTestState state) {
    switch (state) {
        case StressTestState::idle: return "待命";
        case StressTestState::running: return "壓測運行中";
        case StressTestState::completed: return "壓測圓滿完成";
        case StressTestState::stopped: return "手動終止";
    }
    return "";
}

std::string_view rawValue(StressTestEvent::Level level) {
    switch (level) {
        case StressTestEvent::Level::info: return "INFO";
        case StressTestEvent::Level::success: return "PASS";
        case StressTestEvent::Level::warning: return "WARN";
        case StressTestEvent::Level::error: return "FAIL";
    }
    return "";
}

std::string_view colorName(StressTestEvent::Level level) {
    switch (level) {
        case StressTestEvent::Level::info: return "blue";
        case StressTestEvent::Level::success: return "green";
        case StressTestEvent::Level::warning: return "orange";
        case StressTestEvent::Level::error: return "red";
    }
    return "";
}

std::string StressTestEvent::timeString() const { return localTimeOfDay(timestamp); }

std::string formatTimeInterval(double seconds) {
    // NaN and negative intervals read as zero; the cap only keeps the cast defined.
    const double clamped = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, 1e15);
    // The cast truncates: 3725.9 s becomes 3725, printed as 01:02:05 (3725 / 3600 = 1, 125 / 60 =
    // 2, 3725 % 60 = 5); 100 hours prints as 100:00:00.
    const auto s = static_cast<long long>(clamped);
    std::array<char, 48> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%02lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
    return buffer.data();
}

// std::to_chars with chars_format::fixed ignores the locale, so 1.5 always prints as "1.5".
std::string fixedDecimal(double value, int precision) {
    std::array<char, 128> buffer{};
    const auto [end, ec] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, precision);
    // A value too long for the 128-byte buffer yields "0" rather than a cut-off number.
    if (ec != std::errc()) return "0";
    return std::string(buffer.data(), end);
}

std::string formatThroughput(std::uint64_t bytes) {
    constexpr std::uint64_t gib = 1'073'741'824;
    // Exactly 1 GiB still reads in MB: 1 073 741 824 bytes gives "1024.0 MB", and one byte more
    // gives "1.00 GB".
    if (bytes <= gib) return fixedDecimal(static_cast<double>(bytes) / 1'048'576.0, 1) + " MB";
    return fixedDecimal(static_cast<double>(bytes) / static_cast<double>(gib), 2) + " GB";
}

namespace {

// Local calendar fields of an instant plus its millisecond part, which std::tm cannot hold.
struct LocalInstant {
    std::tm tm{};
    long long millis = 0;
};

LocalInstant split(double unixSeconds) {
    // Through whole microseconds first: a double of 1.7e9 s cannot hold .123 exactly, and
    // flooring its product with 1000 would print .122.
    const double safe = std::isfinite(unixSeconds) ? unixSeconds : 0.0;
    const auto micros = static_cast<long long>(std::llround(safe * 1e6));
    long long wholeSeconds = micros / 1'000'000;
    long long remainder = micros % 1'000'000;
    // Integer division truncates toward zero, so -0.5 s gives micros -500000, quotient 0 and
    // remainder -500000; borrowing one second turns that into -1 s and 500 ms.
    if (remainder < 0) {
        remainder += 1'000'000;
        --wholeSeconds;
    }
    LocalInstant out;
    // Truncated, not rounded: 123 999 µs gives 123 ms.
    out.millis = remainder / 1000;
    const auto t = static_cast<std::time_t>(wholeSeconds);
    // localtime_r writes into the caller's struct rather than shared static storage, and uses the
    // process's time zone.
    localtime_r(&t, &out.tm);
    return out;
}

std::string dateText(const std::tm& tm) {
    std::array<char, 32> buffer{};
    // tm_year counts years from 1900 and tm_mon counts months from 0.
    std::snprintf(buffer.data(), buffer.size(), "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buffer.data();
}

std::string timeText(const std::tm& tm) {
    std::array<char, 32> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer.data();
}

}  // namespace

std::string localDateTimeMillis(double unixSeconds) {
    const LocalInstant instant = split(unixSeconds);
    // Eight bytes hold the dot, three digits and the terminator, enough because millis is always 0
    // to 999.
    std::array<char, 8> millis{};
    std::snprintf(millis.data(), millis.size(), ".%03lld", instant.millis);
    return dateText(instant.tm) + " " + timeText(instant.tm) + millis.data();
}

std::string localDateTime(double unixSeconds) {
    const std::tm tm = split(unixSeconds).tm;
    return dateText(tm) + " " + timeText(tm);
}

std::string localTimeOfDay(double unixSeconds) { return timeText(split(unixSeconds).tm); }

}  // namespace kalvora::ops
