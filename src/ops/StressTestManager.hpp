#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ops/StressTestTypes.hpp"
#include "runtime/MainLoop.hpp"
#include "runtime/Signal.hpp"

namespace kalvora::ops {

// What a stress test asks of the console's controller. The controller implements it (ops sits
// below app and cannot name the controller) and binds itself with StressTestManager::bind.
// Called on the main loop only.
class StressTestController {
public:
    virtual ~StressTestController() = default;
    virtual bool broadcastActive() const = 0;
    // Roster entries, online or not.
    virtual std::size_t rosterCount() const = 0;
    // Roster entries marked selected, online or not.
    virtual std::size_t selectedCount() const = 0;
    virtual void selectAllStudents() = 0;
    virtual void startBroadcast() = 0;
    virtual void restartBroadcast() = 0;
    // What a test that ends puts back: the broadcast it started, the selection it made.
    virtual void stopBroadcast() = 0;
    virtual void selectNoStudents() = 0;
};

// Runs an unattended broadcast for a chosen time and judges its stability: one tick a second
// counts frames, frame rates and resident memory, restarts a stalled or dropped broadcast, and
// records every event both in a bounded list (the dashboard) and in an event log file that is
// never truncated (the IT staff's record across tests).
//
// Confined to the main loop: the router's frame batches, the roster's reports, the window's
// calls and the ticks all arrive there, so the state needs no lock. The dashboard reads the
// values below and redraws on `changed`.
class StressTestManager : public std::enable_shared_from_this<StressTestManager> {
public:
    struct Dependencies {
        runtime::MainLoop& loop;
        // Seconds, only differences matter (frame-rate intervals, stall detection). Defaults to
        // the loop's clock, so tests in virtual time move it with the ticks.
        std::function<double()> monotonicClock;
        // Seconds since the Unix epoch (event times, report header). Defaults to the system clock.
        std::function<double()> wallClock;
        // Resident memory of the process in MiB, nothing when it cannot be read. Defaults to
        // /proc/self/statm.
        std::function<std::optional<double>()> residentMemoryMB;
        // Defaults to Kalvora-StressTest.log beside the diagnostic log.
        std::filesystem::path eventLogFile;
        // The display keep-alive hold; either may be empty (no hold is taken).
        std::function<void()> engageKeepAlive;
        std::function<void()> releaseKeepAlive;
    };

    static constexpr double tickInterval = 1.0;
    // Stall: broadcast active, frames seen, and none for longer than this.
    static constexpr double stallSeconds = 15.0;
    // Offline: broadcast not active once the test has run longer than this.
    static constexpr double offlineGraceSeconds = 5.0;
    static constexpr std::size_t recentEventCapacity = 100;
    static constexpr std::size_t reportEventCount = 30;
    static constexpr StressTestTarget defaultTarget = StressTestTarget::twentyFourHours;
    static constexpr std::string_view eventLogFileName = "Kalvora-StressTest.log";
    static constexpr std::string_view suggestedReportFileName = "Kalvora-StressTest-Report.txt";

    static std::shared_ptr<StressTestManager> create(Dependencies dependencies);
    // Gives back a keep-alive hold that a running test still has.
    ~StressTestManager();
    StressTestManager(const StressTestManager&) = delete;
    StressTestManager& operator=(const StressTestManager&) = delete;

    // Held weakly: the controller owns this manager.
    void bind(std::weak_ptr<StressTestController> controller);

    // --- published state ---------------------------------------------------------------------
    StressTestState state() const { return state_; }
    StressTestTarget target() const { return target_; }
    double elapsedSeconds() const { return elapsedSeconds_; }
    std::uint64_t totalFrames() const { return totalFrames_; }
    std::uint64_t totalBytes() const { return totalBytes_; }
    double currentFPS() const { return currentFPS_; }
    double averageFPS() const { return averageFPS_; }
    int disconnectCount() const { return disconnectCount_; }
    int reconnectCount() const { return reconnectCount_; }
    int faultCount() const { return faultCount_; }
    int autoRecoveryCount() const { return autoRecoveryCount_; }
    double currentMemoryMB() const { return currentMemoryMB_; }
    double peakMemoryMB() const { return peakMemoryMB_; }
    // Newest first, at most recentEventCapacity.
    const std::deque<StressTestEvent>& recentEvents() const { return recentEvents_; }
    // Wall-clock start of the current or last test.
    std::optional<double> startDate() const { return startDate_; }
    bool keepAliveEngaged() const { return keepAliveEngaged_; }
    const std::filesystem::path& eventLogFile() const { return eventLogFile_; }

    double targetSeconds() const { return durationSeconds(target_); }
    double progress() const;  // 0...1
    double remainingSeconds() const;
    std::string elapsedFormatted() const { return formatTimeInterval(elapsedSeconds_); }
    std::string remainingFormatted() const { return formatTimeInterval(remainingSeconds()); }
    std::string throughputFormatted() const { return formatThroughput(totalBytes_); }

    // After every change of the values above.
    runtime::Signal<> changed;
    // Each event as it is appended (before `changed`).
    runtime::Signal<const StressTestEvent&> eventAppended;

    // --- operations ---------------------------------------------------------------------------
    // The dashboard's target buttons; refused (false) while a test runs.
    bool setTarget(StressTestTarget target);
    // Ignored while a test runs; nothing keeps the current target.
    void startTest(std::optional<StressTestTarget> target = std::nullopt);
    // Ignored unless a test runs. The broadcast keeps running.
    void stopTest();

    // The recorders do nothing unless a test runs.
    void recordFrame(std::int64_t size);
    // From the broadcast router, at most every 0.5 s.
    void recordFrameBatch(std::int64_t frames, std::int64_t bytes);
    void recordDisconnect(std::string_view peerName);
    void recordReconnect(std::string_view peerName);
    // A broadcast start failed, with its error text.
    void recordFault(std::string_view message);

    void appendEvent(StressTestEvent::Level level, std::string message);

    std::string generateReport() const;
    // Writes the report atomically (replacing any file there). A failure comes back as a text
    // for the user; the previous file, if any, is then untouched.
    [[nodiscard]] std::optional<std::string> saveReport(const std::filesystem::path& destination) const;

private:
    explicit StressTestManager(Dependencies dependencies);

    void onTimerTick();
    void sampleMemory();
    void engageKeepAlive();
    void releaseKeepAlive();
    void cancelTimer();
    // Appends without announcing `changed`; public operations announce once when done.
    void addEvent(StressTestEvent::Level level, std::string message);
    void writeEventLogLine(const StressTestEvent& event);
    // The test is over: the class goes back to how the test found it.
    void restoreClass();

    runtime::MainLoop& loop_;
    std::function<double()> monotonicClock_;
    std::function<double()> wallClock_;
    std::function<std::optional<double>()> residentMemoryMB_;
    std::function<void()> engageKeepAlive_;
    std::function<void()> releaseKeepAlive_;
    std::filesystem::path eventLogFile_;
    std::weak_ptr<StressTestController> controller_;

    StressTestState state_ = StressTestState::idle;
    StressTestTarget target_ = defaultTarget;
    double elapsedSeconds_ = 0;
    std::uint64_t totalFrames_ = 0;
    std::uint64_t totalBytes_ = 0;
    double currentFPS_ = 0;
    double averageFPS_ = 0;
    int disconnectCount_ = 0;
    int reconnectCount_ = 0;
    int faultCount_ = 0;
    int autoRecoveryCount_ = 0;
    double currentMemoryMB_ = 0;
    double peakMemoryMB_ = 0;
    std::deque<StressTestEvent> recentEvents_;
    std::optional<double> startDate_;
    runtime::TimerHandle testTimer_;
    // What this test changed in the class, to be put back when it ends.
    bool startedBroadcast_ = false;
    bool selectedEveryone_ = false;
    std::weak_ptr<StressTestController> changed_;  // the controller those changes were made on
    std::uint64_t lastSecondFrames_ = 0;
    double lastSecondCheck_ = 0;  // monotonic
    double lastFrameTime_ = 0;    // monotonic
    bool keepAliveEngaged_ = false;
    // One diagnostic line per run of failures, not one per second or per event.
    bool memoryFailureReported_ = false;
    bool eventLogFailureReported_ = false;
};

}  // namespace kalvora::ops
