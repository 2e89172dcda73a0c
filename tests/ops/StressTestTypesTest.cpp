/*
 * Table tests for the stress-test value helpers and the statm-based resident-memory reader. They
 * cover target labels and durations, interval, throughput and one-decimal formatting, and the
 * labels and colours of levels and states. Every table row is checked in a loop, and failures are
 * tagged with the input.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <tuple>

#include "ops/ResidentMemory.hpp"
#include "ops/StressTestTypes.hpp"
#include "support/TempDir.hpp"

namespace kalvora::ops {
namespace {

TEST(StressTestTypes, TargetsCarryTheirLabelsAndDurations) {
    struct Case {
        StressTestTarget target;
        std::string_view raw;
        std::string_view shortText;
        double seconds;
    };
    const Case cases[] = {
        {StressTestTarget::tenMinutes, "10 分鐘 (快速驗證)", "10m", 600},
        {StressTestTarget::twentyFourHours, "24 小時連續廣播", "24h", 86400},
        {StressTestTarget::fortyEightHours, "48 小時極限壓測", "48h", 172800},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rawValue(c.target), c.raw);
        EXPECT_EQ(shortLabel(c.target), c.shortText);
        EXPECT_EQ(durationSeconds(c.target), c.seconds);
        // The short label round-trips back to its target.
        EXPECT_EQ(stressTestTargetFromShortLabel(c.shortText), c.target);
    }
    // Matching is exact: wrong case, surrounding spaces, a missing unit, empty text and unknown
    // durations all give nullopt.
    for (const std::string_view bad : {"", "10M", "24", " 48h", "1h"}) {
        EXPECT_EQ(stressTestTargetFromShortLabel(bad), std::nullopt) << bad;
    }
}

// Seconds are truncated, not rounded: 3661.9 is 1 h 1 min 1 s and 59.999 stays at 59. Negative and
// NaN give zero, and hours widen past two digits.
TEST(StressTestTypes, FormatTimeIntervalTruncatesAndNeverCapsHours) {
    const std::pair<double, std::string_view> cases[] = {
        {0, "00:00:00"},      {3661.9, "01:01:01"},          {59.999, "00:00:59"},
        {-5, "00:00:00"},     {172800, "48:00:00"},          {360000, "100:00:00"},
        {std::nan(""), "00:00:00"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(formatTimeInterval(seconds), text) << seconds;
}

// Exactly 1 GiB still prints as 1024.0 MB with one decimal. One byte more switches to GB with two
// decimals, and 5 GiB gives 5.00 GB.
TEST(StressTestTypes, ThroughputSwitchesToGigabytesAboveOneGibibyte) {
    const std::pair<std::uint64_t, std::string_view> cases[] = {
        {0, "0.0 MB"},
        {1'572'864, "1.5 MB"},
        {1'073'741'824, "1024.0 MB"},
        {1'073'741'825, "1.00 GB"},
        {5'368'709'120, "5.00 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(formatThroughput(bytes), text) << bytes;
}

TEST(StressTestTypes, FixedDecimalRoundsLikePrintf) {
    // 50.25 and 0.25 are exact in binary: printf rounds the tie to even.
    const std::pair<double, std::string_view> cases[] = {
        {50.25, "50.2"}, {0.25, "0.2"}, {0.35, "0.3"}, {29.97, "30.0"}, {0, "0.0"}, {100, "100.0"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(fixedDecimal(value), text) << value;
}

TEST(StressTestTypes, LevelsCarryTheirRawValuesAndColours) {
    using Level = StressTestEvent::Level;
    const std::tuple<Level, std::string_view, std::string_view> cases[] = {
        {Level::info, "INFO", "blue"},
        {Level::success, "PASS", "green"},
        {Level::warning, "WARN", "orange"},
        {Level::error, "FAIL", "red"},
    };
    for (const auto& [level, raw, colour] : cases) {
        EXPECT_EQ(rawValue(level), raw);
        EXPECT_EQ(colorName(level), colour);
    }
    EXPECT_EQ(rawValue(StressTestState::idle), "待命");
    EXPECT_EQ(rawValue(StressTestState::running), "壓測運行中");
    EXPECT_EQ(rawValue(StressTestState::completed), "壓測圓滿完成");
    EXPECT_EQ(rawValue(StressTestState::stopped), "手動終止");
}

TEST(ResidentMemory, ReadsTheResidentPagesOfStatm) {
    const double mb = 1'048'576.0;
    // The second field counts resident pages: 2560 × 4096 / 1,048,576 = 10.0 MB. The other fields
    // are ignored.
    EXPECT_EQ(residentMemoryMBFromStatm("12345 2560 90 1 0 200 0\n", 4096), 2560 * 4096 / mb);
    // Leading spaces, tabs and a missing tail of fields are accepted. 256 pages of 4096 bytes make
    // exactly 1.0 MB.
    EXPECT_EQ(residentMemoryMBFromStatm("  7\t256\n", 4096), 1.0);
    EXPECT_EQ(residentMemoryMBFromStatm("1 0 0 0 0 0 0", 4096), 0.0);

    // The first two fields must both be whole, non-negative numbers that fit, with nothing glued
    // on. A single field, words, a sign, trailing letters or an oversized value all fail.
    const std::string_view malformed[] = {"", "\n", "12345", "12345 x 1", "12345 -5 1", "12345 25x 1",
                                          "abc 256", "12345 99999999999999999999999 1"};
    for (const auto text : malformed) EXPECT_EQ(residentMemoryMBFromStatm(text, 4096), std::nullopt) << text;
    // A page size of zero is refused rather than yielding 0 MB.
    EXPECT_EQ(residentMemoryMBFromStatm("1 256", 0), std::nullopt);
}

TEST(ResidentMemory, ReadsAFileAndRefusesMissingOrMalformedOnes) {
    // The no-argument form reads the running process's own figure, which must be present and
    // positive.
    const auto own = readResidentMemoryMB();
    ASSERT_TRUE(own.has_value());
    EXPECT_GT(*own, 0.0);

    kalvora::testing::TempDir dir;
    // The page size comes from sysconf, so the expected 10 pages match whatever the machine uses.
    const double pageMB = static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1'048'576.0;
    kalvora::testing::writeFile(dir / "good", "100 10 5 1 0 50 0\n");
    EXPECT_DOUBLE_EQ(readResidentMemoryMB(dir / "good").value_or(-1), 10 * pageMB);
    kalvora::testing::writeFile(dir / "bad", "not a statm file\n");
    EXPECT_EQ(readResidentMemoryMB(dir / "bad"), std::nullopt);
    EXPECT_EQ(readResidentMemoryMB(dir / "missing"), std::nullopt);
    EXPECT_EQ(readResidentMemoryMB(dir.path()), std::nullopt);  // a folder, not a file
}

}  // namespace
}  // namespace kalvora::ops
