/*
 * Checks the stress-test manager's plain-text diagnostic report, its append-only event log file
 * and report saving, all driven through the StressTestHarness fixture, whose event loop clock,
 * wall clock and memory reading the tests control. Each test drives the manager with startTest,
 * the record calls, appendEvent and stopTest, then compares generateReport, recentEvents or the
 * log file byte for byte. The report lists in-memory events newest first with second stamps. The
 * file gets every event oldest first with millisecond stamps. The expected text puts the harness's
 * wall start at 14:05:09.123, and each loop.advance moves both clocks together.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "StressTestHarness.hpp"
#include "support/DiagLogTail.hpp"

namespace kalvora::ops::testing {
namespace {

using Level = StressTestEvent::Level;
using kalvora::testing::readFile;

// Sixty '=' characters, used for the rules that frame the report header and for the rules that
// open and close the footer.
const std::string separator(60, '=');

class StressTestReportTest : public StressTestHarness {
public:
    // Three seconds of a ten-minute test with one student dropping out and back and a failed
    // encoder start; the report is taken at 14:05:12.
    void runRepresentativeTest() {
        // The roster of two is the student count quoted in the start event's third line.
        controller->roster = 2;
        manager->startTest(StressTestTarget::tenMinutes);
        // This is read while the first half second passes, so it becomes the peak. It is printed
        // 50.2 because the exact binary tie rounds to even, while the 45.0 set later is the
        // current reading.
        memoryMB = 50.25;
        loop.advance(0.5);
        // 1,572,864 bytes is exactly 1.5 MiB of throughput, and 15 frames over the full 3 s gives
        // the 5.0 average FPS. No later batch arrives, so the current rate reads 0.0.
        manager->recordFrameBatch(15, 1'572'864);
        loop.advance(1.5);
        // The disconnect, reconnect and fault all land 2 s after the start, at 14:05:11.
        manager->recordDisconnect("A-01");
        manager->recordReconnect("A-01");
        manager->recordFault("編碼器啟動失敗");
        memoryMB = 45.0;
        // This ends 3 s in: 3 of the target's 600 s is the 0.5% shown, and the report is generated
        // at 14:05:12.
        loop.advance(1);
    }

    // The footer quotes the log file path, so it is built per fixture rather than held as a
    // constant.
    static std::string footer(const std::filesystem::path& logFile) {
        return separator + "\n" +
               "本報告可供學校 IT 管理人員與 Kalvora 工程團隊評估 24/48 小時長時間無人值守之可靠度。\n" +
               "日誌完整存檔：" + logFile.string() + "\n" + separator;
    }
};

TEST_F(StressTestReportTest, ReportTextIsExact) {
    struct Case {
        std::string name;
        std::function<void(StressTestReportTest&)> run;
        std::string body;  // everything between the header and the footer
    };
    // The cases run in order on the same fixture, so idle must come first. The running case then
    // starts from the still untouched manager, and the idle case shows the default 24-hour target.
    const Case cases[] = {
        {"idle, no events", [](StressTestReportTest&) {},
         "測試目標：24 小時連續廣播 (24:00:00)\n"
         "測試狀態：待命\n"
         "持續運行：00:00:00 (0.0%)\n"
         "\n"
         "【數據統計】\n"
         "- 總傳輸幀數：0 幀\n"
         "- 總數據吞吐：0.0 MB\n"
         "- 當前 / 平均幀率：0.0 / 0.0 FPS\n"
         "- 當前 / 峰值記憶體：0.0 MB / 0.0 MB\n"
         "\n"
         "【網路與容錯指標】\n"
         "- 學生機斷線次數：0 次\n"
         "- 自動重連成功數：0 次\n"
         "- 廣播異常次數：0 次\n"
         "- 自動故障復原：0 次\n"
         "\n"
         "【近期事件日誌 (最新 30 筆)】\n"
         "\n"
         "\n"},
        {"running", [](StressTestReportTest& t) { t.runRepresentativeTest(); },
         "測試目標：10 分鐘 (快速驗證) (00:10:00)\n"
         "測試狀態：壓測運行中\n"
         "持續運行：00:00:03 (0.5%)\n"
         "\n"
         "【數據統計】\n"
         "- 總傳輸幀數：15 幀\n"
         "- 總數據吞吐：1.5 MB\n"
         "- 當前 / 平均幀率：0.0 / 5.0 FPS\n"
         "- 當前 / 峰值記憶體：45.0 MB / 50.2 MB\n"
         "\n"
         "【網路與容錯指標】\n"
         "- 學生機斷線次數：1 次\n"
         "- 自動重連成功數：1 次\n"
         "- 廣播異常次數：1 次\n"
         "- 自動故障復原：0 次\n"
         "\n"
         "【近期事件日誌 (最新 30 筆)】\n"
         "[14:05:11] [FAIL] 異常事件：編碼器啟動失敗 (累計故障: 1)\n"
         "[14:05:11] [PASS] 學生機「A-01」重新連線成功 (累計重連: 1)\n"
         "[14:05:11] [WARN] 學生機「A-01」暫時斷開連接 (累計斷線: 1)\n"
         "[14:05:09] [INFO] 自動呼叫廣播啟動（目標學生數：2 台）\n"
         "[14:05:09] [INFO] 目標時長：00:10:00 | 起始記憶體：42.0 MB\n"
         "[14:05:09] [INFO] === 啟動 Kalvora 10 分鐘 (快速驗證) 壓力測試 ===\n"
         "\n"},
    };
    for (const auto& c : cases) {
        StressTestReportTest& self = *this;
        c.run(self);
        // The generation stamp is the wall start moved by however far the loop has advanced: 0 s
        // for the idle case and 3 s after the running one.
        const std::string generatedAt = localDateTime(wallStart + (loop.now() - loopStart));
        const std::string expected = separator + "\n" + "Kalvora 屏幕廣播穩定性壓力測試診斷報告\n" +
                                     "生成時間：" + generatedAt + "\n" + separator + "\n" + c.body +
                                     footer(logFile);
        EXPECT_EQ(manager->generateReport(), expected) << c.name;
    }
    // Pins the 3 s offset to the 14:05:12 stamp that the running case's report carries.
    EXPECT_EQ(localDateTime(wallStart + 3), "2025-03-01 14:05:12");
}

TEST_F(StressTestReportTest, ReportListsOnlyTheThirtyNewestEvents) {
    // The loop never advances, so all 101 events carry the same 14:05:09 stamp.
    for (int i = 1; i <= 101; ++i) manager->appendEvent(Level::warning, "event " + std::to_string(i));
    const std::string report = manager->generateReport();

    std::string expectedEvents = "【近期事件日誌 (最新 30 筆)】\n";
    // Newest first, 101 down to 72 is exactly thirty lines, and event 71 and older must be absent.
    for (int i = 101; i >= 72; --i) expectedEvents += "[14:05:09] [WARN] event " + std::to_string(i) + "\n";
    expectedEvents += "\n" + footer(logFile);
    ASSERT_GE(report.size(), expectedEvents.size());
    // Only the report's tail is compared, so the header and counters play no part here.
    EXPECT_EQ(report.substr(report.size() - expectedEvents.size()), expectedEvents);
}

TEST_F(StressTestReportTest, EventLogFileGetsEveryEventAndKeepsEarlierTests) {
    runRepresentativeTest();
    // Stopping at 3 s logs three lines: the manual stop with duration and frames, the broadcast
    // stop and the undone select-all.
    manager->stopTest();
    // The restart comes 0.25 s later, so its lines carry .373. Its start memory is 45.0, the last
    // reading set by the scenario.
    loop.advance(0.25);
    manager->startTest(StressTestTarget::tenMinutes);

    // The folder did not exist before the manager was made.
    EXPECT_EQ(readFile(logFile),
              "[2025-03-01 14:05:09.123] [INFO] === 啟動 Kalvora 10 分鐘 (快速驗證) 壓力測試 ===\n"
              "[2025-03-01 14:05:09.123] [INFO] 目標時長：00:10:00 | 起始記憶體：42.0 MB\n"
              "[2025-03-01 14:05:09.123] [INFO] 自動呼叫廣播啟動（目標學生數：2 台）\n"
              "[2025-03-01 14:05:11.123] [WARN] 學生機「A-01」暫時斷開連接 (累計斷線: 1)\n"
              "[2025-03-01 14:05:11.123] [PASS] 學生機「A-01」重新連線成功 (累計重連: 1)\n"
              "[2025-03-01 14:05:11.123] [FAIL] 異常事件：編碼器啟動失敗 (累計故障: 1)\n"
              "[2025-03-01 14:05:12.123] [WARN] 使用者手動停止壓力測試。持續運行：00:00:03，傳輸影格：15 幀\n"
              "[2025-03-01 14:05:12.123] [INFO] 已停止壓力測試啟動的廣播\n"
              "[2025-03-01 14:05:12.123] [INFO] 已取消壓力測試所做的全選\n"
              "[2025-03-01 14:05:12.373] [INFO] === 啟動 Kalvora 10 分鐘 (快速驗證) 壓力測試 ===\n"
              "[2025-03-01 14:05:12.373] [INFO] 目標時長：00:10:00 | 起始記憶體：45.0 MB\n"
              "[2025-03-01 14:05:12.373] [INFO] 自動呼叫廣播啟動（目標學生數：2 台）\n");
    // The first test put the class back as it found it, so the second started the broadcast again.
    EXPECT_EQ(manager->recentEvents().size(), 3u);
}

TEST_F(StressTestReportTest, EventLogWritesAppendToAnExistingFileAndSurviveAnUnwritableOne) {
    std::filesystem::create_directories(logFile.parent_path());
    // Content already in the file must survive, so writes append rather than truncate.
    kalvora::testing::writeFile(logFile, "earlier line\n");
    manager->appendEvent(Level::info, "one");
    EXPECT_EQ(readFile(logFile), "earlier line\n[2025-03-01 14:05:09.123] [INFO] one\n");
    // A machine named with a line break cannot forge a line of its own.
    manager->appendEvent(Level::info, "學生機 PC\n[2025-03-01 00:00:00.000] [INFO] forged 斷線");
    const std::string text = readFile(logFile);
    // Three newlines means the earlier line, "one" and the forged message as a single line, so the
    // embedded break never reaches the file.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;

    // A folder where the file should be: the list carries on and the diagnostic log says why, once.
    const std::filesystem::path blocked = dir / "blocked.log";
    // A directory sitting at the file's path makes every write attempt fail.
    std::filesystem::create_directories(blocked);
    auto m = StressTestManager::create({.loop = loop,
                                        .monotonicClock = {},
                                        .wallClock = {},
                                        .residentMemoryMB = [] { return std::optional<double>(1.0); },
                                        .eventLogFile = blocked,
                                        .engageKeepAlive = {},
                                        .releaseKeepAlive = {}});
    kalvora::testing::DiagLogTail tail;
    m->appendEvent(Level::info, "first");
    m->appendEvent(Level::info, "second");
    // Failed writes still leave both events in the in-memory list.
    EXPECT_EQ(m->recentEvents().size(), 2u);
    const std::string log = tail.text();
    const std::string line = "⚠️ 無法寫入壓力測試事件日誌 " + blocked.string() + "（";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    // Searching again from just past the first match must find nothing: two failed writes give one
    // warning.
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;
}

TEST_F(StressTestReportTest, SaveReplacesTheFileAtomicallyAndReportsFailures) {
    runRepresentativeTest();
    const std::filesystem::path target = dir.path() / StressTestManager::suggestedReportFileName;
    // Old content longer than the new report would leave a stale tail if the file were only
    // overwritten in place.
    kalvora::testing::writeFile(target, "an older, longer report that must be replaced entirely\n");

    // nullopt means success. On failure an error message comes back instead.
    EXPECT_EQ(manager->saveReport(target), std::nullopt);
    EXPECT_EQ(readFile(target), manager->generateReport());
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2u);  // the report and the state folder: no temporary left behind

    const std::filesystem::path nowhere = dir / "missing-folder" / "report.txt";
    const auto error = manager->saveReport(nowhere);
    ASSERT_TRUE(error.has_value());
    // rfind at position 0 is a starts-with check. The message names the path and then opens a
    // full-width parenthesis before the reason.
    EXPECT_EQ(error->rfind("⚠️ 無法儲存壓力測試報告：" + nowhere.string() + "（", 0), 0u) << *error;
    // A failed save leaves no file, partial or otherwise.
    EXPECT_FALSE(std::filesystem::exists(nowhere));
}

}  // namespace
}  // namespace kalvora::ops::testing
