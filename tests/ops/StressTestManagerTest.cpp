/*
 * Drives StressTestManager through the harness's virtual loop and fake controller: starting a
 * test, the one-second tick, stall and offline recovery, completion, stopping, event recording and
 * dashboard signals. Each test moves virtual time with loop.advance, which fires the manager's
 * tick timer, then checks counters, recent events and the fake's call counts. recentEvents lists
 * the newest event first, so front() is the last one appended. The messages compared are the exact
 * texts the manager writes, and the clock and time zone fixed by the harness make its printed
 * times known in advance.
 */
#include <gtest/gtest.h>

#include "StressTestHarness.hpp"
#include "ops/ResidentMemory.hpp"
#include "support/DiagLogTail.hpp"

namespace kalvora::ops::testing {
namespace {

using Level = StressTestEvent::Level;

// The fixture adds nothing to the harness. It exists so that TEST_F names read as this manager's
// tests.
class StressTestManagerTest : public StressTestHarness {};

TEST_F(StressTestManagerTest, StartResetsCountersHoldsKeepAliveAndStartsTheBroadcast) {
    controller->roster = 3;
    manager->startTest(StressTestTarget::tenMinutes);

    EXPECT_EQ(manager->state(), StressTestState::running);
    EXPECT_EQ(manager->target(), StressTestTarget::tenMinutes);
    // The loop has not moved yet, so the start date is the harness's wall start itself.
    EXPECT_EQ(manager->startDate(), wallStart);
    EXPECT_EQ(manager->currentMemoryMB(), 42.0);
    EXPECT_EQ(manager->peakMemoryMB(), 42.0);
    // The keep-alive is engaged once per start. The matching releases are counted by the tests for
    // stop, completion and destruction.
    EXPECT_EQ(keepAliveEngaged, 1);
    EXPECT_EQ(controller->startCalls, 1);
    EXPECT_EQ(controller->selected, 3u);
    // The three events are newest first, so the auto-start line was appended last, after the
    // heading and the target and memory line.
    EXPECT_EQ(eventMessages(), (std::vector<std::string>{
                                   "自動呼叫廣播啟動（目標學生數：3 台）",
                                   "目標時長：00:10:00 | 起始記憶體：42.0 MB",
                                   "=== 啟動 Kalvora 10 分鐘 (快速驗證) 壓力測試 ===",
                               }));
    for (const auto& event : manager->recentEvents()) EXPECT_EQ(event.level, Level::info);
}

TEST_F(StressTestManagerTest, StartSelectsEveryStudentOnlyWhenNoneIsSelected) {
    struct Case {
        bool active;
        std::size_t roster;
        std::size_t selected;
        int expectedSelectAll;
        int expectedStarts;
        std::size_t expectedSelected;
    };
    const Case cases[] = {
        {false, 0, 0, 0, 1, 0},  // empty roster: start anyway, nothing to select
        {false, 4, 0, 1, 1, 4},
        {false, 4, 2, 0, 1, 2},  // the teacher's own selection stands
        {true, 4, 0, 0, 0, 0},   // a running broadcast is left alone
    };
    for (const auto& c : cases) {
        auto fake = std::make_shared<FakeController>();
        fake->active = c.active;
        fake->roster = c.roster;
        fake->selected = c.selected;
        // Each case binds a fresh fake and stops the previous test first. Without the stop,
        // startTest would be ignored as a start while running.
        manager->bind(fake);
        manager->stopTest();
        // Called without a target, startTest keeps the one already set.
        manager->startTest();
        EXPECT_EQ(fake->selectAllCalls, c.expectedSelectAll) << c.roster << "/" << c.selected;
        EXPECT_EQ(fake->startCalls, c.expectedStarts);
        EXPECT_EQ(fake->selected, c.expectedSelected);
        const std::string autoStart = "自動呼叫廣播啟動（目標學生數：" + std::to_string(c.expectedSelected) + " 台）";
        // The auto-start line is the newest event exactly when the manager started a broadcast
        // itself. A broadcast that was already running gets no such line.
        EXPECT_EQ(manager->recentEvents().front().message == autoStart, !c.active);
    }
}

TEST_F(StressTestManagerTest, StartWhileRunningAndTargetChangesAreIgnored) {
    manager->startTest(StressTestTarget::tenMinutes);
    loop.advance(3);
    const auto events = eventMessages();

    // Both the new start and the target change are ignored while the test runs, and setTarget
    // reports the refusal by returning false.
    manager->startTest(StressTestTarget::fortyEightHours);
    EXPECT_FALSE(manager->setTarget(StressTestTarget::twentyFourHours));

    EXPECT_EQ(manager->target(), StressTestTarget::tenMinutes);
    EXPECT_EQ(manager->elapsedSeconds(), 3);
    EXPECT_EQ(eventMessages(), events);
    EXPECT_EQ(keepAliveEngaged, 1);
    EXPECT_EQ(controller->startCalls, 1);
    // A second start would have armed a second tick timer, so there is still only one pending.
    EXPECT_EQ(loop.pendingCount(), 1u);  // still one tick timer

    // Once the test is stopped, the same target change is accepted.
    manager->stopTest();
    EXPECT_TRUE(manager->setTarget(StressTestTarget::twentyFourHours));
    EXPECT_EQ(manager->target(), StressTestTarget::twentyFourHours);
}

TEST_F(StressTestManagerTest, AStartFailureThatStopsTheTestLeavesNoTickBehind) {
    controller->startSucceeds = false;
    // The fake runs this from inside startBroadcast, so the test is stopped before startTest
    // returns.
    controller->onStart = [this] {
        manager->recordFault("沒有選取任何學生機");
        manager->stopTest();
    };
    manager->startTest(StressTestTarget::tenMinutes);

    EXPECT_EQ(manager->state(), StressTestState::stopped);
    EXPECT_EQ(manager->faultCount(), 1);
    // startTest must not arm its tick timer after a stop made from inside the controller's start.
    // If it did, a stopped test would keep ticking.
    EXPECT_EQ(loop.pendingCount(), 0u);
    EXPECT_EQ(keepAliveEngaged, 1);
    EXPECT_EQ(keepAliveReleased, 1);
}

TEST_F(StressTestManagerTest, TicksCountSecondsFrameRatesAndPeakMemory) {
    // With a broadcast already running, the manager starts nothing, and no offline recovery can
    // interfere with the counts.
    controller->active = true;
    manager->startTest(StressTestTarget::tenMinutes);

    loop.advance(0.5);
    manager->recordFrameBatch(15, 150'000);
    memoryMB = 60.0;
    // The batch recorded at 0.5 is counted by the tick at 1.0. The memory sample is read at the
    // tick, so 60 MB becomes both current and peak.
    loop.advance(0.5);  // tick 1
    EXPECT_EQ(manager->elapsedSeconds(), 1);
    EXPECT_EQ(manager->currentFPS(), 15.0);
    EXPECT_EQ(manager->averageFPS(), 15.0);
    EXPECT_EQ(manager->currentMemoryMB(), 60.0);
    EXPECT_EQ(manager->peakMemoryMB(), 60.0);

    manager->recordFrameBatch(30, 300'000);
    memoryMB = 50.0;
    loop.advance(1);  // tick 2
    EXPECT_EQ(manager->currentFPS(), 30.0);
    // The average is total frames over elapsed seconds: 45 / 2 = 22.5 here, and 45 / 3 = 15 at
    // tick 3. The current rate holds only the frames since the previous tick.
    EXPECT_EQ(manager->averageFPS(), 22.5);
    EXPECT_EQ(manager->currentMemoryMB(), 50.0);
    EXPECT_EQ(manager->peakMemoryMB(), 60.0);

    loop.advance(1);  // tick 3: no frames in the last second
    EXPECT_EQ(manager->currentFPS(), 0.0);
    EXPECT_EQ(manager->averageFPS(), 15.0);
    EXPECT_EQ(manager->totalFrames(), 45u);
    EXPECT_EQ(manager->totalBytes(), 450'000u);
    // Ten minutes are 600 s, so after 3 s the progress is 3/600 and the remaining time is 597 s,
    // printed as 00:09:57.
    EXPECT_DOUBLE_EQ(manager->progress(), 3.0 / 600.0);
    EXPECT_EQ(manager->remainingFormatted(), "00:09:57");
    EXPECT_EQ(manager->elapsedFormatted(), "00:00:03");
}

TEST_F(StressTestManagerTest, AStallRestartsTheBroadcastOnlyAfterMoreThanFifteenSeconds) {
    // The last frames arrive `offset` seconds after the start; ticks come every whole second.
    struct Case {
        double offset;
        int firstRestartTick;
    };
    const Case cases[] = {
        {0.0, 16},  // tick 15 sees exactly 15 s: not yet
        {0.5, 16},  // tick 15 sees 14.5 s, tick 16 sees 15.5 s
        {1.0, 17},
    };
    for (const auto& c : cases) {
        auto fake = std::make_shared<FakeController>();
        fake->active = true;
        manager->bind(fake);
        // Stopping and starting gives each case a fresh test whose start is the current loop time.
        // Ticks then fall on whole seconds from there.
        manager->stopTest();
        manager->startTest(StressTestTarget::tenMinutes);
        const double start = loop.now();
        loop.advance(c.offset);
        manager->recordFrameBatch(10, 1000);

        // This advances to one tick before the expected restart. With offset 1.0, for example,
        // tick 16 sees exactly 15 s since the frames and does nothing, and tick 17 sees 16 s.
        loop.advance(start + c.firstRestartTick - 1 - loop.now());
        EXPECT_EQ(fake->restartCalls, 0) << "offset " << c.offset;
        EXPECT_EQ(manager->faultCount(), 0);

        loop.advance(1);
        // The broadcast is active, so recovery calls restartBroadcast rather than startBroadcast.
        // The restart counts as both a fault and an automatic recovery.
        EXPECT_EQ(fake->restartCalls, 1) << "offset " << c.offset;
        EXPECT_EQ(manager->faultCount(), 1);
        EXPECT_EQ(manager->autoRecoveryCount(), 1);
        EXPECT_EQ(manager->recentEvents().front().level, Level::error);
        EXPECT_EQ(manager->recentEvents().front().message, "檢測到畫面串流停滯逾 15 秒！觸發自動恢復機制重啟廣播...");

        // Measured again from the restart.
        loop.advance(15);
        // No frames come after the restart, yet the stall clock now runs from the restart. 15 s
        // later it is not yet exceeded, and at 16 s it restarts again.
        EXPECT_EQ(fake->restartCalls, 1);
        loop.advance(1);
        EXPECT_EQ(fake->restartCalls, 2);
        EXPECT_EQ(manager->autoRecoveryCount(), 2);
    }
}

TEST_F(StressTestManagerTest, NoStallRecoveryWithoutFramesOrWhileFramesFlow) {
    controller->active = true;
    manager->startTest(StressTestTarget::tenMinutes);
    // A stall is only measured from a batch that has been recorded. A test that never saw a frame
    // is never restarted.
    loop.advance(60);  // no frame ever: nothing to call stalled
    EXPECT_EQ(controller->restartCalls, 0);

    // 120 batches of 15 frames and 1500 bytes, one every half second, make 1800 frames and 180,000
    // bytes over 60 s.
    for (int i = 0; i < 120; ++i) {
        manager->recordFrameBatch(15, 1500);
        loop.advance(0.5);
    }
    // These batches add neither frames nor bytes, which the totals below confirm, and they do not
    // refresh the time of the last frame.
    manager->recordFrameBatch(0, 999);  // an empty batch is no sign of life
    manager->recordFrameBatch(-3, 999);
    // The last real batch came 0.5 s before a whole-second tick. Fourteen more ticks put the
    // latest at 14.5 s, and the next tick, at 15.5 s, restarts.
    loop.advance(14);  // the last frames came 14.5 s before the latest tick
    EXPECT_EQ(controller->restartCalls, 0);
    EXPECT_EQ(manager->faultCount(), 0);
    EXPECT_EQ(manager->totalFrames(), 1800u);
    EXPECT_EQ(manager->totalBytes(), 180'000u);
    loop.advance(1);
    EXPECT_EQ(controller->restartCalls, 1);
}

TEST_F(StressTestManagerTest, AnOfflineBroadcastIsRestartedEveryTickAfterFiveSeconds) {
    controller->startSucceeds = false;
    manager->startTest(StressTestTarget::tenMinutes);
    EXPECT_EQ(controller->startCalls, 1);  // the automatic start itself is no recovery

    // Five seconds offline are tolerated. Tick 6 is the first to start the broadcast again, since
    // there is none to restart.
    loop.advance(5);
    EXPECT_EQ(controller->startCalls, 1);
    EXPECT_EQ(manager->faultCount(), 0);

    loop.advance(1);
    EXPECT_EQ(controller->startCalls, 2);
    EXPECT_EQ(manager->faultCount(), 1);
    EXPECT_EQ(manager->autoRecoveryCount(), 1);
    EXPECT_EQ(manager->recentEvents().front().message, "檢測到廣播線路離線，觸發自動重新拉起廣播...");
    EXPECT_EQ(manager->recentEvents().front().level, Level::error);

    loop.advance(2);
    // Ticks 7 and 8 each start again while the start keeps failing: 4 starts, of which 3 are
    // recoveries.
    EXPECT_EQ(controller->startCalls, 4);
    EXPECT_EQ(manager->autoRecoveryCount(), 3);

    controller->startSucceeds = true;
    loop.advance(1);  // this restart works
    // Tick 9's start succeeds. The ten ticks after it see a live broadcast that never sent a
    // frame, so there is neither a stall restart nor another start.
    loop.advance(10);
    EXPECT_EQ(controller->startCalls, 5);
    EXPECT_EQ(manager->autoRecoveryCount(), 4);
    EXPECT_EQ(controller->restartCalls, 0);
}

TEST_F(StressTestManagerTest, WithoutAControllerTheTestTicksButRecoversNothing) {
    // This manager is never bound, and its wall clock, keep-alive and monotonic hooks are left
    // empty.
    auto unbound = StressTestManager::create({.loop = loop,
                                              .monotonicClock = {},
                                              .wallClock = {},
                                              .residentMemoryMB = [] { return std::optional<double>(1.0); },
                                              .eventLogFile = dir / "unbound.log",
                                              .engageKeepAlive = {},
                                              .releaseKeepAlive = {}});
    unbound->startTest(StressTestTarget::tenMinutes);
    // Only the heading and the target line are logged, because with no controller there is no
    // broadcast to start.
    EXPECT_EQ(unbound->recentEvents().size(), 2u);  // no automatic start
    loop.advance(30);
    EXPECT_EQ(unbound->elapsedSeconds(), 30);
    EXPECT_EQ(unbound->faultCount(), 0);

    // A controller that went away counts as none.
    controller->startSucceeds = false;
    manager->startTest(StressTestTarget::tenMinutes);
    // Dropping the fixture's pointer ends the fake. The failing broadcast is then neither retried
    // nor counted as a fault.
    controller.reset();
    loop.advance(30);
    EXPECT_EQ(manager->elapsedSeconds(), 30);
    EXPECT_EQ(manager->faultCount(), 0);
}

TEST_F(StressTestManagerTest, TenMinutesCompleteOnTheSixHundredthTick) {
    controller->active = true;
    manager->startTest(StressTestTarget::tenMinutes);
    for (int i = 0; i < 1200; ++i) {
        manager->recordFrameBatch(15, 1'048'576);
        loop.advance(0.5);
        // After the step with i equal to 1197, 1198 half-seconds have passed, 599 s, one tick
        // short of the target.
        if (i == 1197) {
            EXPECT_EQ(manager->state(), StressTestState::running);
            EXPECT_EQ(manager->elapsedSeconds(), 599);
        }
    }
    // After completion the recorders count nothing, just as before a start.
    manager->recordDisconnect("A-01");  // after completion: not counted
    EXPECT_EQ(manager->state(), StressTestState::completed);
    EXPECT_EQ(manager->elapsedSeconds(), 600);
    EXPECT_EQ(manager->progress(), 1.0);
    EXPECT_EQ(manager->disconnectCount(), 0);
    EXPECT_EQ(keepAliveReleased, 1);
    EXPECT_FALSE(manager->keepAliveEngaged());
    EXPECT_EQ(loop.pendingCount(), 0u);
    EXPECT_TRUE(controller->active);  // the broadcast is left running

    const auto& events = manager->recentEvents();
    ASSERT_EQ(events.size(), 5u);  // two at the start (the broadcast was running), three at the end
    for (int i = 0; i < 3; ++i) EXPECT_EQ(events[i].level, Level::success);
    EXPECT_EQ(events[2].message, "🎉 狂賀！10 分鐘 (快速驗證) 壓力測試圓滿達成！");
    // The frames are 1200 batches of 15, so 18,000, and the bytes are 1200 × 1,048,576 = 1200 MiB,
    // printed as 1.17 GB. The average is 18,000 / 600 = 30.
    EXPECT_EQ(events[1].message, "總耗時：00:10:00 | 總傳輸：18000 幀 (1.17 GB) | 平均 FPS：30.0");
    EXPECT_EQ(events[0].message,
              "斷線次數：0 | 重連成功：0 | 故障次數：0 | 峰值記憶體：42.0 MB");

    loop.advance(10);
    // A completed test no longer ticks, so the elapsed time stays at 600 and the report shows
    // 100%.
    EXPECT_EQ(manager->elapsedSeconds(), 600);
    EXPECT_NE(manager->generateReport().find("持續運行：00:10:00 (100.0%)\n"), std::string::npos);
}

// A test puts the class back as it found it when it is stopped or completes: the broadcast it
// started stops and the selection it made is undone; a broadcast that was running stays.
TEST_F(StressTestManagerTest, TheEndOfATestPutsTheClassBackAsItWas) {
    struct Case {
        bool active;
        std::size_t selected;
        bool stopByHand;
        int expectedStops;
        std::size_t expectedSelected;
    };
    const Case cases[] = {
        {false, 0, true, 1, 0},   // started it and selected everyone: both undone
        {false, 2, true, 1, 2},   // the teacher's selection stays
        {false, 0, false, 1, 0},  // completed: the same
        {true, 3, true, 0, 3},    // found a broadcast running: left running
    };
    for (const auto& c : cases) {
        auto fake = std::make_shared<FakeController>();
        fake->active = c.active;
        fake->roster = 4;
        fake->selected = c.selected;
        manager->bind(fake);
        // No stop is needed between cases, because each case ends its test either by hand or by
        // completion.
        manager->startTest(StressTestTarget::tenMinutes);
        if (c.stopByHand)
            manager->stopTest();
        else
            loop.advance(600);
        EXPECT_EQ(fake->stopCalls, c.expectedStops) << c.active << c.selected << c.stopByHand;
        EXPECT_EQ(fake->selected, c.expectedSelected) << c.active << c.selected << c.stopByHand;
        // A broadcast the test started is stopped, and one it found running is left running.
        EXPECT_EQ(fake->active, c.active) << "the broadcast is as the test found it";
    }
}

TEST_F(StressTestManagerTest, StopFreezesTheTestReleasesKeepAliveAndIsIgnoredWhenIdle) {
    // A stop while idle is ignored: it writes no event and does not change the state.
    manager->stopTest();
    EXPECT_TRUE(manager->recentEvents().empty());
    EXPECT_EQ(manager->state(), StressTestState::idle);

    manager->bind(std::weak_ptr<StressTestController>());  // no stall recoveries in between
    manager->startTest(StressTestTarget::fortyEightHours);
    manager->recordFrameBatch(42, 4200);
    // 3725 s are 1 h 2 min 5 s, the duration printed in the stop message.
    loop.advance(3725);
    manager->stopTest();
    // The second stop is ignored. The keep-alive is released once and only three events exist: two
    // from the controller-less start and the stop warning.
    manager->stopTest();

    EXPECT_EQ(manager->state(), StressTestState::stopped);
    EXPECT_EQ(keepAliveReleased, 1);
    EXPECT_EQ(manager->recentEvents().front().level, Level::warning);
    EXPECT_EQ(manager->recentEvents().front().message, "使用者手動停止壓力測試。持續運行：01:02:05，傳輸影格：42 幀");
    EXPECT_EQ(manager->recentEvents().size(), 3u);
    loop.advance(10);
    EXPECT_EQ(manager->elapsedSeconds(), 3725);

    // Counters stay readable until the next start, which begins from zero.
    EXPECT_EQ(manager->totalFrames(), 42u);
    // Called without a target, the restart keeps forty-eight hours, and every counter and the
    // event list start over.
    manager->startTest();
    EXPECT_EQ(manager->target(), StressTestTarget::fortyEightHours);
    EXPECT_EQ(manager->totalFrames(), 0u);
    EXPECT_EQ(manager->elapsedSeconds(), 0);
    EXPECT_EQ(manager->recentEvents().size(), 2u);
    EXPECT_EQ(keepAliveEngaged, 2);
}

TEST_F(StressTestManagerTest, RecordersCountAndDescribeEachEvent) {
    struct Case {
        std::function<void(StressTestManager&)> record;
        Level level;
        std::string message;
    };
    const Case cases[] = {
        {[](auto& m) { m.recordDisconnect("B-07"); }, Level::warning, "學生機「B-07」暫時斷開連接 (累計斷線: 1)"},
        {[](auto& m) { m.recordDisconnect("B-08"); }, Level::warning, "學生機「B-08」暫時斷開連接 (累計斷線: 2)"},
        {[](auto& m) { m.recordReconnect("B-07"); }, Level::success, "學生機「B-07」重新連線成功 (累計重連: 1)"},
        {[](auto& m) { m.recordFault("螢幕錄製權限未開啟"); }, Level::error,
         "異常事件：螢幕錄製權限未開啟 (累計故障: 1)"},
        {[](auto& m) { m.appendEvent(Level::info, "手動備註"); }, Level::info, "手動備註"},
    };

    // Before a test runs, nothing is counted or logged.
    for (const auto& c : cases) c.record(*manager);
    manager->recordFrame(100);
    // appendEvent logs even when no test runs. The counting recorders and recordFrame do nothing
    // until a test starts.
    EXPECT_EQ(manager->recentEvents().size(), 1u);  // only the plain appendEvent
    EXPECT_EQ(manager->disconnectCount() + manager->reconnectCount() + manager->faultCount(), 0);
    EXPECT_EQ(manager->totalFrames(), 0u);

    controller->active = true;
    // The broadcast is already running, so no auto-start event comes between the cases' events.
    manager->startTest();
    for (const auto& c : cases) {
        c.record(*manager);
        EXPECT_EQ(manager->recentEvents().front().level, c.level) << c.message;
        EXPECT_EQ(manager->recentEvents().front().message, c.message);
    }
    EXPECT_EQ(manager->disconnectCount(), 2);
    EXPECT_EQ(manager->reconnectCount(), 1);
    EXPECT_EQ(manager->faultCount(), 1);
    EXPECT_EQ(manager->autoRecoveryCount(), 0);  // a reported start failure is no recovery

    manager->recordFrame(-20);
    manager->recordFrame(500);
    // The frame with a negative size still counts as a frame but adds no bytes: two frames and 500
    // bytes.
    EXPECT_EQ(manager->totalFrames(), 2u);
    EXPECT_EQ(manager->totalBytes(), 500u);
}

TEST_F(StressTestManagerTest, TheDashboardListKeepsTheHundredNewestEvents) {
    // 101 events exceed the cap of 100. The oldest, event 1, is dropped, and the newest stays in
    // front.
    for (int i = 1; i <= 101; ++i) manager->appendEvent(Level::info, "event " + std::to_string(i));
    const auto& events = manager->recentEvents();
    ASSERT_EQ(events.size(), 100u);
    EXPECT_EQ(events.front().message, "event 101");
    EXPECT_EQ(events.back().message, "event 2");
    EXPECT_NE(events[0].id, events[1].id);
}

TEST_F(StressTestManagerTest, ChangesAreAnnouncedForTheDashboard) {
    int changes = 0;
    std::vector<std::string> appended;
    manager->changed.connect([&] { ++changes; });
    manager->eventAppended.connect([&](const StressTestEvent& e) { appended.push_back(e.message); });

    controller->active = true;
    manager->startTest(StressTestTarget::tenMinutes);
    // With a running broadcast the start appends two events. It may announce more than one change.
    EXPECT_EQ(appended.size(), 2u);
    EXPECT_GE(changes, 1);

    changes = 0;
    loop.advance(1);
    // Each tick, frame batch and recorded reconnect announces exactly one change.
    EXPECT_EQ(changes, 1);
    manager->recordFrameBatch(1, 1);
    EXPECT_EQ(changes, 2);
    manager->recordReconnect("C-01");
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(appended.back(), "學生機「C-01」重新連線成功 (累計重連: 1)");
}

TEST_F(StressTestManagerTest, AnUnreadableMemorySampleCountsAsZeroAndIsLoggedOnce) {
    const std::filesystem::path statm = dir / "statm";
    // A statm file that cannot be parsed makes readResidentMemoryMB give no figure, which the
    // manager records as 0 MB.
    kalvora::testing::writeFile(statm, "garbage\n");
    auto m = StressTestManager::create({.loop = loop,
                                        .monotonicClock = {},
                                        .wallClock = {},
                                        .residentMemoryMB = [statm] { return readResidentMemoryMB(statm); },
                                        .eventLogFile = dir / "memory.log",
                                        .engageKeepAlive = {},
                                        .releaseKeepAlive = {}});
    kalvora::testing::DiagLogTail tail;
    m->startTest(StressTestTarget::tenMinutes);
    loop.advance(3);
    EXPECT_EQ(m->currentMemoryMB(), 0.0);
    EXPECT_EQ(m->peakMemoryMB(), 0.0);

    // Once the file can be parsed, the next tick's sample is positive, and the peak rises from 0
    // to it.
    kalvora::testing::writeFile(statm, "100 512 0 0 0 0 0\n");
    loop.advance(1);
    EXPECT_GT(m->currentMemoryMB(), 0.0);
    EXPECT_EQ(m->peakMemoryMB(), m->currentMemoryMB());

    const std::string log = tail.text();
    const std::string line = "⚠️ 無法讀取程序常駐記憶體，壓力測試的記憶體取樣記為 0 MB\n";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    // The warning goes to the diagnostic log, not to the events. It is written once, although
    // several samples failed.
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);
}

TEST_F(StressTestManagerTest, DestroyingARunningTestGivesBackTheKeepAlive) {
    manager->startTest();
    // Dropping a running manager must give back the keep-alive it engaged, as a stop would.
    manager.reset();
    EXPECT_EQ(keepAliveReleased, 1);
    loop.advance(5);  // the tick timer must not reach the destroyed manager
}

}  // namespace
}  // namespace kalvora::ops::testing
