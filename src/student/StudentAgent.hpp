#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "node/ClassroomActions.hpp"
#include "runtime/Executor.hpp"
#include "runtime/MainLoop.hpp"
#include "student/MachineControls.hpp"
#include "node/ScreenWatcher.hpp"
#include "student/StudentScreen.hpp"

namespace kalvora::student {

class StudentSettings;

// What a student machine does with the teacher's commands: it locks and unlocks the screen
// (and remembers the lock across restarts), lifts a lock nobody is left to lift, opens the
// broadcast viewer and watches it for stalls, and hands power, brightness, launching and wiping
// to the machine on a worker, reporting failures back to the teacher. Every command it executes
// or refuses leaves a line in the log.
//
// Confined to its main loop, except pictureDecoded (any thread). The worker runs the blocking
// machine calls in order; their outcomes are logged and reported from there.
class StudentAgent final : public node::ClassroomActions,
                           public std::enable_shared_from_this<StudentAgent> {
  public:
    using Log = std::function<void(const std::string& line)>;

    // No picture for this long while a broadcast runs: the viewer says so and asks for a
    // keyframe, again every this long until pictures come back.
    static constexpr double stallSeconds = 2.0;
    static constexpr double stallCheckInterval = 0.5;
    // The teacher went away mid-broadcast: the last picture stays this long before the viewer
    // closes, so a short network blip does not flash the student's desktop.
    static constexpr double teacherGoneHoldSeconds = 5.0;

    static constexpr std::string_view lockText = "請專心聽老師講解";
    static constexpr std::string_view stallText = "畫面暫停：正在等待老師的畫面…";
    static constexpr std::string_view teacherGoneText = "老師已離線";
    static constexpr std::string_view waitingForTeacherText = "等待老師連線";

    struct Dependencies {
        StudentSettings& settings;
        runtime::MainLoop& loop;
        StudentScreen& screen;
        MachineControls machine;
        runtime::Executor worker;  // runs the blocking machine calls, in order
        Log log;                   // the student's diagnostic log (lines are ours or escaped)
        // One line for the teacher's activity log, unasked (an emergency unlock); nothing: the
        // teacher is not told.
        std::function<void(const std::string& text)> tellTeacher{};
        // The folders a wipe empties; nothing: the settings' (the user's own by default).
        std::function<std::vector<std::filesystem::path>()> wipeFolders{};
        // Captures the screen when the teacher watches; nothing: there is no desktop here.
        std::shared_ptr<node::ScreenWatcher> watcher{};
        // The lab's configuration may forbid watching (monitoring=off in student.conf).
        bool watchingAllowed = true;
        // Unix seconds now, for a lock for a while that must end on time across a restart;
        // nothing: the system clock.
        std::function<double()> wallClock{};
    };

    // Wrong administrator passwords at the lock in a row before the field closes for a while.
    static constexpr int unlockTriesBeforePause = 5;
    static constexpr double unlockPauseSeconds = 60.0;
    static constexpr std::string_view emergencyUnlockedText = "學生端以管理員密碼緊急解鎖";
    using UnlockAnswer = std::function<void(bool unlocked, const std::string& text)>;

    static std::shared_ptr<StudentAgent> create(Dependencies dependencies);
    ~StudentAgent() override;

    // Restores a lock that was in force when the program last ended, and starts the wait for a
    // teacher. Main loop.
    void start();
    // Cancels the timers and stops handing pictures to the screen: once it returns, no decoding
    // thread is inside or will enter the screen, which may then go. Main loop.
    void stop();
    // How to ask the broadcast's sender for a keyframe (the node's), set before start.
    void setKeyframeRequester(std::function<void()> request);

    // For the desktop's quit dialog.
    StudentDesktopHooks desktopHooks();

    bool isLocked() const { return locked_; }

    // The administrator password typed on the lock window (Ctrl+Shift+U). Right: the machine
    // unlocks and the teacher is told. Wrong: counted; the fifth wrong try in a row closes the
    // field for unlockPauseSeconds. Every try is logged. `answer` runs on the main loop.
    void emergencyUnlock(const std::string& password, UnlockAnswer answer);
    bool viewerOpen() const { return viewerOpen_; }

    // node::ClassroomActions
    void lock() override;
    void lockFor(int seconds) override;
    void unlock() override;
    void shutdown(Report report) override;
    void restart(Report report) override;
    void launchApp(const std::string& identifier, Report report) override;
    void setBrightness(const std::string& payload, Report report) override;
    void deleteAllFiles(Report report) override;
    void setAdminPassword(const std::string& password) override;
    void logOff(Report report) override;
    void showMessage(const protocol::ClassMessage& message, Report report) override;
    void openUrl(const std::string& address, Report report) override;
    void streamStarted(const std::string& transport) override;
    void streamStopped() override;
    void pictureDecoded(const capture::DecodedPicture& picture) override;
    void teacherConnected(const std::string& who) override;
    void teacherGone(const std::string& who) override;
    OwnState ownState() const override;
    void watchScreen(const protocol::ScreenWatchRequest& request) override;
    void remoteInput(const std::vector<protocol::InputEvent>& events) override;

    // The fingerprint of the teacher this machine trusts on first use, shown beside the teacher
    // in the tray so that the student can compare it with the console's. Main loop.
    void setFirstUseTeacher(const std::string& fingerprint);

  private:
    explicit StudentAgent(Dependencies dependencies);

    void log(const std::string& line) const;
    void applyLock(const std::string& why);
    void releaseLock(const std::string& why);
    // (Re)arms or cancels the auto-unlock wait from the lock and the teacher link.
    void updateAutoUnlock();
    // When the lock in force lifts by itself (nothing: when the teacher unlocks): kept, shown
    // and timed.
    void setLockEnds(std::optional<double> unixSeconds);
    void closeViewer(const std::string& why);
    void checkStall();
    void finishEmergencyUnlock(bool right, const UnlockAnswer& answer);
    void pictureShown();
    // The watcher's state changed: the tray and the teacher hear of it.
    void screenWatchChanged();
    // Runs `call` on the worker; logs its outcome and, on failure, reports it to the teacher.
    void runOnMachine(const std::string& what, std::function<MachineControls::Outcome()> call,
                      Report report, bool reportSuccess);

    StudentSettings& settings_;
    runtime::MainLoop& loop_;
    StudentScreen& screen_;
    const MachineControls machine_;
    const runtime::Executor worker_;
    const Log log_;
    const std::function<void(const std::string&)> tellTeacher_;
    const std::function<std::vector<std::filesystem::path>()> wipeFolders_;
    std::function<void()> requestKeyframe_;
    const std::shared_ptr<node::ScreenWatcher> watcher_;
    const bool watchingAllowed_;
    const std::function<double()> wallClock_;

    // Confined to the main loop.
    bool locked_ = false;
    bool teacherLinked_ = false;
    std::string firstUseTeacher_;
    bool streaming_ = false;
    bool stalled_ = false;
    double lastPictureAt_ = 0;
    double lastKeyframeAskAt_ = 0;
    std::uint64_t picturesShown_ = 0;
    runtime::TimerHandle autoUnlockTimer_;
    runtime::TimerHandle lockEndTimer_;
    runtime::TimerHandle stallTimer_;
    runtime::TimerHandle closeTimer_;
    int wrongUnlockTries_ = 0;
    double unlockPausedUntil_ = 0;
    // The lock in force was put back at start, not set by a teacher since.
    bool lockRestored_ = false;
    bool unlockChecking_ = false;
    bool watchRefusalLogged_ = false;
    bool watched_ = false;  // what the tray says
    bool shownToClass_ = false;

    // Pictures go to the viewer only while it is open. Written on the main loop under
    // pictureMutex_, which a decoding thread holds while it hands a picture over, so that
    // closing the viewer or stopping waits for a picture in flight.
    std::mutex pictureMutex_;
    std::atomic<bool> viewerOpen_{false};
};

}  // namespace kalvora::student
