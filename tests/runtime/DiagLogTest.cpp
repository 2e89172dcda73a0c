#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "runtime/DiagLog.hpp"
#include "support/TempDir.hpp"

using kalvora::runtime::DiagLog;
using kalvora::runtime::DiagLogWriter;
using kalvora::testing::readFile;
using kalvora::testing::TempDir;
using kalvora::testing::writeFile;

namespace fs = std::filesystem;

namespace {
const auto someTime = std::chrono::system_clock::time_point(std::chrono::milliseconds(1740809109123));
}

TEST(DiagLogWriter, FirstLineCreatesFolderAndFileWithExactlyThatLine) {
    TempDir dir;
    DiagLogWriter writer(dir / "state/kalvora/Kalvora-diag.log", "kalvora-teacher");
    writer.write(someTime, "");
    writer.write(someTime, "教室 PIN ✓");
    const std::string content = readFile(writer.logFile());
    const std::string stamp = DiagLogWriter::formatTimestamp(someTime);
    EXPECT_EQ(content, "[kalvora-teacher] [" + stamp + "] \n[kalvora-teacher] [" + stamp + "] 教室 PIN ✓\n");
}

TEST(DiagLogWriter, TimestampIsIsoWithMillisecondsAndZoneOffset) {
    const std::string stamp = DiagLogWriter::formatTimestamp(someTime);
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123(Z|[+-]\d\d:\d\d))"))) << stamp;
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(DiagLogWriter::formatTimestamp(someTime), "2025-03-01T06:05:09.123Z");
    setenv("TZ", "Asia/Taipei", 1);
    tzset();
    if (DiagLogWriter::formatTimestamp(someTime) != "2025-03-01T06:05:09.123Z") {  // zoneinfo present
        EXPECT_EQ(DiagLogWriter::formatTimestamp(someTime), "2025-03-01T14:05:09.123+08:00");
    }
    unsetenv("TZ");
    tzset();
}

TEST(DiagLogWriter, RotatesAtTheThresholdBeforeWriting) {
    struct Case {
        std::uintmax_t existingSize;
        bool rotates;
    };
    for (const Case c : {Case{DiagLogWriter::rotationThreshold - 1, false}, Case{DiagLogWriter::rotationThreshold, true},
                         Case{DiagLogWriter::rotationThreshold + 10, true}}) {
        TempDir dir;
        DiagLogWriter writer(dir / "Kalvora-diag.log", "p");
        writeFile(writer.rotatedFile(), "older generation");
        writeFile(writer.logFile(), std::string(c.existingSize, 'x'));
        writer.write(someTime, "next");
        const std::string line = DiagLogWriter::formatLine("p", someTime, "next");
        if (c.rotates) {
            EXPECT_EQ(fs::file_size(writer.rotatedFile()), c.existingSize);
            EXPECT_EQ(readFile(writer.logFile()), line);
        } else {
            EXPECT_EQ(readFile(writer.rotatedFile()), "older generation");
            EXPECT_EQ(fs::file_size(writer.logFile()), c.existingSize + line.size());
        }
    }
}

TEST(DiagLogWriter, CachedHandleRotatesWhenTheFileGrowsPastTheThreshold) {
    TempDir dir;
    DiagLogWriter writer(dir / "Kalvora-diag.log", "p");
    writer.write(someTime, "first");
    // Another writer (a second process) fills the file behind the cached handle.
    writeFile(writer.logFile(), std::string(DiagLogWriter::rotationThreshold, 'x'));
    writer.write(someTime, "second");
    EXPECT_EQ(readFile(writer.logFile()), DiagLogWriter::formatLine("p", someTime, "second"));
    EXPECT_EQ(fs::file_size(writer.rotatedFile()), DiagLogWriter::rotationThreshold);
}

TEST(DiagLogWriter, LinesAfterTheFileWasDeletedReappearInANewFile) {
    TempDir dir;
    DiagLogWriter writer(dir / "Kalvora-diag.log", "p");
    writer.write(someTime, "before");
    fs::remove(writer.logFile());
    writer.write(someTime, "after");
    EXPECT_EQ(readFile(writer.logFile()), DiagLogWriter::formatLine("p", someTime, "after"));
}

TEST(DiagLog, LinesFromManyThreadsAreWholeAndInPerThreadOrder) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) DiagLog::log("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    }
    for (auto& th : threads) th.join();
    DiagLog::flush();
    const std::string content = readFile(DiagLog::logFile());
    for (int t = 0; t < 4; ++t) {
        std::size_t last = 0;
        for (int i = 0; i < 50; ++i) {
            const auto at = content.find("] thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
            ASSERT_NE(at, std::string::npos);
            EXPECT_GE(at, last);
            last = at;
        }
    }
}
