/*
 * Runs a timed soak test of the class broadcast. startTest resets the counters and samples memory.
 * If no broadcast is running, it may select every student and start one, then it arms a repeating
 * timer. Each tick advances elapsed time, recomputes frame rates, restarts a stalled or offline
 * broadcast and completes the test once the target is reached. The record methods only count while
 * a test runs. Every event goes to a capped newest-first list, an append-only log file and the
 * eventAppended signal, and restoreClass undoes only the broadcast start and selection the test
 * itself made.
 */
#include "ops/StressTestManager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "ops/ResidentMemory.hpp"
#include "runtime/Clocks.hpp"
#include "runtime/DiagLog.hpp"
#include "runtime/Paths.hpp"
#include "runtime/UniqueFd.hpp"
#include "runtime/Uuid.hpp"

namespace kalvora::ops {

namespace fs = std::filesystem;
using Level = StressTestEvent::Level;

namespace {

// Loops until the whole buffer is out, retrying on EINTR. A failed or zero-byte write returns
// false, and part of the data may already be written by then.
bool writeAll(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

const std::string separator(60, '=');
const std::string memoryUnreadableLine = "⚠️ 無法讀取程序常駐記憶體，壓力測試的記憶體取樣記為 0 MB";
const std::string eventLogUnwritablePrefix = "⚠️ 無法寫入壓力測試事件日誌 ";

}  // namespace

// startTest hands the timer a weak_from_this, which only works when the object is owned by a
// shared_ptr, so creation goes through one here.
std::shared_ptr<StressTestManager> StressTestManager::create(Dependencies dependencies) {
    return std::shared_ptr<StressTestManager>(new StressTestManager(std::move(dependencies)));
}

StressTestManager::StressTestManager(Dependencies dependencies)
    : loop_(dependencies.loop),
      monotonicClock_(std::move(dependencies.monotonicClock)),
      wallClock_(std::move(dependencies.wallClock)),
      residentMemoryMB_(std::move(dependencies.residentMemoryMB)),
      engageKeepAlive_(std::move(dependencies.engageKeepAlive)),
      releaseKeepAlive_(std::move(dependencies.releaseKeepAlive)),
      eventLogFile_(std::move(dependencies.eventLogFile)) {
    // Missing dependencies get defaults: the main loop's clock, the system wall clock, the
    // process's own statm file, and a log file beside the diagnostic log.
    if (!monotonicClock_) {
        runtime::MainLoop* loop = &loop_;
        monotonicClock_ = [loop] { return loop->now(); };
    }
    if (!wallClock_) wallClock_ = [] { return runtime::Clocks::wallUnixSeconds(); };
    if (!residentMemoryMB_) residentMemoryMB_ = [] { return readResidentMemoryMB(); };
    if (eventLogFile_.empty()) eventLogFile_ = runtime::DiagLog::logFile().parent_path() / eventLogFileName;
    // Both stamps start at the same instant, so the first FPS interval and stall check are
    // measured from construction.
    lastSecondCheck_ = lastFrameTime_ = monotonicClock_();
    runtime::Paths::ensurePrivateDirectory(eventLogFile_.parent_path());
}

// An unfinished test must not leave its timer firing or the keep-alive engaged.
StressTestManager::~StressTestManager() {
    cancelTimer();
    releaseKeepAlive();
}

void StressTestManager::bind(std::weak_ptr<StressTestController> controller) { controller_ = std::move(controller); }

// For example, 1800 of 3600 seconds gives 0.5. The clamp holds the value at 1 after an overrun,
// and a non-positive target gives 0.
double StressTestManager::progress() const {
    const double total = targetSeconds();
    if (total <= 0) return 0;
    return std::clamp(elapsedSeconds_ / total, 0.0, 1.0);
}

double StressTestManager::remainingSeconds() const { return std::max(targetSeconds() - elapsedSeconds_, 0.0); }

bool StressTestManager::setTarget(StressTestTarget target) {
    // The target cannot change mid-test, and changed is emitted only on a real change.
    if (state_ == StressTestState::running) return false;
    if (target_ != target) {
        target_ = target;
        changed.emit();
    }
    return true;
}

void StressTestManager::startTest(std::optional<StressTestTarget> target) {
    if (state_ == StressTestState::running) return;
    if (target) target_ = *target;
    state_ = StressTestState::running;
    startDate_ = wallClock_();

    elapsedSeconds_ = 0;
    totalFrames_ = 0;
    totalBytes_ = 0;
    currentFPS_ = 0;
    averageFPS_ = 0;
    disconnectCount_ = 0;
    reconnectCount_ = 0;
    faultCount_ = 0;
    autoRecoveryCount_ = 0;
    lastSecondFrames_ = 0;
    lastSecondCheck_ = lastFrameTime_ = monotonicClock_();
    memoryFailureReported_ = false;

    // The peak starts from the first sample, so it never reads below the starting memory.
    sampleMemory();
    peakMemoryMB_ = currentMemoryMB_;

    // The file keeps every earlier test's lines; only the dashboard list starts afresh.
    recentEvents_.clear();
    engageKeepAlive();

    addEvent(Level::info, "=== 啟動 Kalvora " + std::string(rawValue(target_)) + " 壓力測試 ===");
    addEvent(Level::info, "目標時長：" + formatTimeInterval(targetSeconds()) +
                              " | 起始記憶體：" + fixedDecimal(currentMemoryMB_) + " MB");

    // These flags record what this test itself did, so restoreClass undoes only that.
    startedBroadcast_ = selectedEveryone_ = false;
    // changed_ keeps the controller as bound at start, so restoreClass reaches that same
    // controller even if bind replaces controller_ during the run.
    changed_ = controller_;
    if (const auto controller = controller_.lock(); controller && !controller->broadcastActive()) {
        // With nothing selected but a non-empty roster, everyone is selected first so the
        // broadcast has targets.
        if (controller->selectedCount() == 0 && controller->rosterCount() > 0) {
            controller->selectAllStudents();
            selectedEveryone_ = true;
        }
        controller->startBroadcast();
        startedBroadcast_ = true;
        addEvent(Level::info,
                 "自動呼叫廣播啟動（目標學生數：" + std::to_string(controller->selectedCount()) + " 台）");
    }

    cancelTimer();
    // A start failure the controller reports at once may have led the window to stop the test.
    if (state_ == StressTestState::running) {
        const std::weak_ptr<StressTestManager> weak = weak_from_this();
        // The callback holds a weak pointer, so the timer does not keep the manager alive, and a
        // tick after destruction does nothing.
        testTimer_ = loop_.repeatEvery(tickInterval, [weak] {
            if (const auto self = weak.lock()) self->onTimerTick();
        });
    }
    changed.emit();
}

void StressTestManager::stopTest() {
    if (state_ != StressTestState::running) return;
    cancelTimer();
    state_ = StressTestState::stopped;
    releaseKeepAlive();
    addEvent(Level::warning, "使用者手動停止壓力測試。持續運行：" + formatTimeInterval(elapsedSeconds_) +
                                 "，傳輸影格：" + std::to_string(totalFrames_) + " 幀");
    restoreClass();
    changed.emit();
}

void StressTestManager::restoreClass() {
    const auto controller = changed_.lock();
    if (controller && startedBroadcast_ && controller->broadcastActive()) {
        controller->stopBroadcast();
        addEvent(Level::info, "已停止壓力測試啟動的廣播");
    }
    if (controller && selectedEveryone_) {
        controller->selectNoStudents();
        addEvent(Level::info, "已取消壓力測試所做的全選");
    }
    startedBroadcast_ = selectedEveryone_ = false;
}

void StressTestManager::onTimerTick() {
    if (state_ != StressTestState::running) return;
    // Elapsed time grows by exactly one second per tick, whatever the real gap between ticks was.
    elapsedSeconds_ += 1;
    sampleMemory();
    peakMemoryMB_ = std::max(peakMemoryMB_, currentMemoryMB_);

    const double now = monotonicClock_();
    const double interval = now - lastSecondCheck_;
    // If less than a second has passed, the last rate stands. For example, 45 frames over 1.5 s
    // gives 30 FPS.
    if (interval >= 1.0) {
        currentFPS_ = static_cast<double>(totalFrames_ - lastSecondFrames_) / interval;
        lastSecondFrames_ = totalFrames_;
        lastSecondCheck_ = now;
    }
    // For example, 72000 frames over 3600 counted seconds gives an average of 20 FPS.
    if (elapsedSeconds_ > 0) averageFPS_ = static_cast<double>(totalFrames_) / elapsedSeconds_;

    if (const auto controller = controller_.lock()) {
        if (controller->broadcastActive()) {
            // A stall needs at least one frame already seen and more than stallSeconds since the
            // last one.
            if (now - lastFrameTime_ > stallSeconds && totalFrames_ > 0) {
                ++faultCount_;
                ++autoRecoveryCount_;
                addEvent(Level::error, "檢測到畫面串流停滯逾 15 秒！觸發自動恢復機制重啟廣播...");
                controller->restartBroadcast();
                // Measured from the restart, so the next one waits a full stall period.
                lastFrameTime_ = monotonicClock_();
            }
        } else if (elapsedSeconds_ > offlineGraceSeconds) {
            // While the broadcast stays off past the grace period, every tick counts another fault
            // and starts the broadcast again.
            ++faultCount_;
            ++autoRecoveryCount_;
            addEvent(Level::error, "檢測到廣播線路離線，觸發自動重新拉起廣播...");
            controller->startBroadcast();
        }
    }

    // The controller's calls above may have stopped the test (a window reacting to an event).
    if (state_ == StressTestState::running && elapsedSeconds_ >= targetSeconds()) {
        // On completion the timer is cancelled before the state changes, so no further tick can
        // run.
        cancelTimer();
        state_ = StressTestState::completed;
        releaseKeepAlive();
        addEvent(Level::success, "🎉 狂賀！" + std::string(rawValue(target_)) + " 壓力測試圓滿達成！");
        addEvent(Level::success, "總耗時：" + formatTimeInterval(elapsedSeconds_) + " | 總傳輸：" +
                                     std::to_string(totalFrames_) + " 幀 (" + throughputFormatted() +
                                     ") | 平均 FPS：" + fixedDecimal(averageFPS_));
        addEvent(Level::success, "斷線次數：" + std::to_string(disconnectCount_) +
                                     " | 重連成功：" + std::to_string(reconnectCount_) +
                                     " | 故障次數：" + std::to_string(faultCount_) +
                                     " | 峰值記憶體：" + fixedDecimal(peakMemoryMB_) + " MB");
        restoreClass();
    }
    // Emitted on every tick, not only on state changes, so watchers see elapsed time and rates
    // move.
    changed.emit();
}

void StressTestManager::sampleMemory() {
    const std::optional<double> sample = residentMemoryMB_();
    // An unreadable sample counts as 0 MB. It is logged once per test, because startTest clears
    // the flag.
    currentMemoryMB_ = sample.value_or(0.0);
    if (!sample && !memoryFailureReported_) {
        memoryFailureReported_ = true;
        runtime::DiagLog::log(memoryUnreadableLine);
    }
}

void StressTestManager::engageKeepAlive() {
    // Engaging twice is a no-op, so the external callback runs at most once per engagement.
    if (keepAliveEngaged_) return;
    if (engageKeepAlive_) engageKeepAlive_();
    keepAliveEngaged_ = true;
}

void StressTestManager::releaseKeepAlive() {
    if (!keepAliveEngaged_) return;
    // The flag is cleared before the callback runs, so a repeat release from inside it does
    // nothing.
    keepAliveEngaged_ = false;
    if (releaseKeepAlive_) releaseKeepAlive_();
}

void StressTestManager::cancelTimer() {
    testTimer_.cancel();
    // The handle is reset to empty after cancelling, so a later cancel has nothing to act on.
    testTimer_ = {};
}

void StressTestManager::recordFrame(std::int64_t size) {
    if (state_ != StressTestState::running) return;
    totalFrames_ += 1;
    // A negative size adds no bytes but still counts as a frame and refreshes the stall clock.
    totalBytes_ += static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
    lastFrameTime_ = monotonicClock_();
    changed.emit();
}

void StressTestManager::recordFrameBatch(std::int64_t frames, std::int64_t bytes) {
    // A non-positive frame count ignores the whole batch, bytes included.
    if (state_ != StressTestState::running || frames <= 0) return;
    totalFrames_ += static_cast<std::uint64_t>(frames);
    totalBytes_ += static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0));
    lastFrameTime_ = monotonicClock_();
    changed.emit();
}

void StressTestManager::recordDisconnect(std::string_view peerName) {
    if (state_ != StressTestState::running) return;
    ++disconnectCount_;
    addEvent(Level::warning, "學生機「" + std::string(peerName) + "」暫時斷開連接 (累計斷線: " +
                                 std::to_string(disconnectCount_) + ")");
    changed.emit();
}

void StressTestManager::recordReconnect(std::string_view peerName) {
    if (state_ != StressTestState::running) return;
    ++reconnectCount_;
    addEvent(Level::success, "學生機「" + std::string(peerName) + "」重新連線成功 (累計重連: " +
                                 std::to_string(reconnectCount_) + ")");
    changed.emit();
}

void StressTestManager::recordFault(std::string_view message) {
    if (state_ != StressTestState::running) return;
    ++faultCount_;
    addEvent(Level::error,
             "異常事件：" + std::string(message) + " (累計故障: " + std::to_string(faultCount_) + ")");
    changed.emit();
}

void StressTestManager::appendEvent(Level level, std::string message) {
    addEvent(level, std::move(message));
    changed.emit();
}

void StressTestManager::addEvent(Level level, std::string message) {
    // Each event gets a random ID and the wall-clock time of its creation.
    StressTestEvent event{runtime::randomUuidText(), wallClock_(), level, std::move(message)};
    recentEvents_.push_front(event);
    while (recentEvents_.size() > recentEventCapacity) recentEvents_.pop_back();
    writeEventLogLine(event);
    eventAppended.emit(event);
}

void StressTestManager::writeEventLogLine(const StressTestEvent& event) {
    // Machine names come from the network: a line break in one must not forge a line of the log.
    std::string message = event.message;
    for (char& c : message)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    std::string line = "[" + localDateTimeMillis(event.timestamp) + "] [" + std::string(rawValue(event.level)) +
                       "] " + message + "\n";
    // Open, append, close per event: a 48-hour run must not lose its tail if the console is
    // killed, and O_APPEND keeps each line whole if a second console writes the same file.
    // Owner-only, like the diagnostic log: the events name machines and their addresses.
    constexpr int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
    // O_NOFOLLOW makes the open fail if the path is a symbolic link.
    runtime::UniqueFd fd(::open(eventLogFile_.c_str(), flags, 0600));
    // If the directory is gone since construction, it is recreated and the open is tried once
    // more.
    if (!fd.valid() && errno == ENOENT) {
        runtime::Paths::ensurePrivateDirectory(eventLogFile_.parent_path());
        fd.reset(::open(eventLogFile_.c_str(), flags, 0600));
    }
    // errno is kept from a failed open before anything else can overwrite it. A failed write
    // reports its own errno below.
    const int error = fd.valid() ? 0 : errno;
    const bool written = fd.valid() && writeAll(fd.get(), line);
    if (written) {
        // A success clears the flag, so the next run of failures is logged again.
        eventLogFailureReported_ = false;
        return;
    }
    // The in-memory list and the dashboard carry on; the IT staff learn why the file has a gap.
    if (!eventLogFailureReported_) {
        eventLogFailureReported_ = true;
        runtime::DiagLog::log(eventLogUnwritablePrefix + eventLogFile_.string() + "（" +
                              errnoText(fd.valid() ? errno : error) + "）");
    }
}

std::string StressTestManager::generateReport() const {
    std::string r;
    const auto line = [&r](const std::string& text) {
        r += text;
        r += '\n';
    };
    line(separator);
    line("Kalvora 屏幕廣播穩定性壓力測試診斷報告");
    line("生成時間：" + localDateTime(wallClock_()));
    line(separator);
    line("測試目標：" + std::string(rawValue(target_)) + " (" + formatTimeInterval(targetSeconds()) + ")");
    line("測試狀態：" + std::string(rawValue(state_)));
    line("持續運行：" + elapsedFormatted() + " (" + fixedDecimal(progress() * 100.0) + "%)");
    line("");
    line("【數據統計】");
    line("- 總傳輸幀數：" + std::to_string(totalFrames_) + " 幀");
    line("- 總數據吞吐：" + throughputFormatted());
    line("- 當前 / 平均幀率：" + fixedDecimal(currentFPS_) + " / " + fixedDecimal(averageFPS_) + " FPS");
    line("- 當前 / 峰值記憶體：" + fixedDecimal(currentMemoryMB_) + " MB / " + fixedDecimal(peakMemoryMB_) + " MB");
    line("");
    line("【網路與容錯指標】");
    line("- 學生機斷線次數：" + std::to_string(disconnectCount_) + " 次");
    line("- 自動重連成功數：" + std::to_string(reconnectCount_) + " 次");
    line("- 廣播異常次數：" + std::to_string(faultCount_) + " 次");
    line("- 自動故障復原：" + std::to_string(autoRecoveryCount_) + " 次");
    line("");
    line("【近期事件日誌 (最新 30 筆)】");
    if (recentEvents_.empty()) line("");
    // The list is newest-first, so this prints at most reportEventCount of the newest events.
    const std::size_t shown = std::min(recentEvents_.size(), reportEventCount);
    for (std::size_t i = 0; i < shown; ++i) {
        const StressTestEvent& event = recentEvents_[i];
        line("[" + event.timeString() + "] [" + std::string(rawValue(event.level)) + "] " + event.message);
    }
    line("");
    line(separator);
    line("本報告可供學校 IT 管理人員與 Kalvora 工程團隊評估 24/48 小時長時間無人值守之可靠度。");
    line("日誌完整存檔：" + eventLogFile_.string());
    // The closing separator has no trailing newline.
    r += separator;
    return r;
}

// Gives nothing on success, or a message naming the destination and the system error.
std::optional<std::string> StressTestManager::saveReport(const fs::path& destination) const {
    const std::string report = generateReport();
    const auto failure = [&destination](int error) -> std::optional<std::string> {
        return "⚠️ 無法儲存壓力測試報告：" + destination.string() + "（" + errnoText(error) + "）";
    };
    // Written beside the destination and renamed over it, so a failed save never leaves a
    // half-written report in place of an earlier one.
    fs::path temporary = destination;
    // A random suffix plus O_EXCL keeps two saves from sharing, or clobbering, a temporary file.
    temporary += ".tmp-" + runtime::randomUuidText();
    runtime::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd.valid()) return failure(errno);
    // fsync runs before the rename, so the report's bytes reach disk before it takes the
    // destination's name.
    if (!writeAll(fd.get(), report) || ::fsync(fd.get()) != 0) {
        // errno is saved first, because closing and unlinking may change it.
        const int error = errno;
        fd.reset();
        ::unlink(temporary.c_str());
        return failure(error);
    }
    // release hands the descriptor over, so UniqueFd does not close it a second time. close is
    // checked because it can report a deferred write error.
    if (::close(fd.release()) != 0 || ::rename(temporary.c_str(), destination.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return failure(error);
    }
    return std::nullopt;
}

}  // namespace kalvora::ops
