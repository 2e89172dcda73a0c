#include "student/StudentAgent.hpp"

#include <cmath>
#include <optional>

#include "capture/H264Decoder.hpp"
#include "runtime/Clocks.hpp"
#include "runtime/NumberText.hpp"
#include "runtime/PeerText.hpp"
#include "student/StudentSettings.hpp"

namespace kalvora::student {

namespace {

// The teacher's text in one of our lines: one printable line of bounded length.
std::string quoted(const std::string& text) {
    return "「" + runtime::PeerText::printable(text, runtime::PeerText::maxNameBytes) + "」";
}

std::optional<double> brightnessFraction(const std::string& payload) {
    const auto value = runtime::parseDouble(payload);
    if (!value || !std::isfinite(*value))
        return std::nullopt;
    return value;
}

}  // namespace

std::shared_ptr<StudentAgent> StudentAgent::create(Dependencies dependencies) {
    return std::shared_ptr<StudentAgent>(new StudentAgent(std::move(dependencies)));
}

StudentAgent::StudentAgent(Dependencies d)
    : settings_(d.settings),
      loop_(d.loop),
      screen_(d.screen),
      machine_(std::move(d.machine)),
      worker_(std::move(d.worker)),
      log_(std::move(d.log)),
      tellTeacher_(std::move(d.tellTeacher)),
      wipeFolders_(std::move(d.wipeFolders)),
      watcher_(std::move(d.watcher)),
      watchingAllowed_(d.watchingAllowed),
      wallClock_(d.wallClock ? std::move(d.wallClock)
                             : std::function<double()>(runtime::Clocks::wallUnixSeconds)) {}

StudentAgent::~StudentAgent() {
    stop();
}

void StudentAgent::log(const std::string& line) const {
    if (log_)
        log_(line);
}

void StudentAgent::setKeyframeRequester(std::function<void()> request) {
    requestKeyframe_ = std::move(request);
}

void StudentAgent::start() {
    screen_.setTeacherConnected(false, std::string(waitingForTeacherText));
    screen_.setAdminPasswordSet(settings_.adminPasswordSet());
    // A student who restarts the machine (or kills the program) while the class is locked
    // comes back locked; the teacher's next unlock, or the wait below, lifts it.
    if (settings_.locked()) {
        const auto endsAt = settings_.lockEndsAt();
        if (endsAt && *endsAt <= wallClock_()) {
            // A lock for a while that ended while the program was not running is over.
            if (!settings_.setLocked(false) || !settings_.setLockEndsAt(std::nullopt))
                log("無法保存解鎖狀態：重新啟動後會再次鎖定");
            log("定時鎖定已在程式未執行時結束，不再鎖定");
        } else {
            lockRestored_ = true;
            setLockEnds(endsAt);
            applyLock("上次結束時為鎖定狀態，已恢復鎖定");
        }
    }
    updateAutoUnlock();
    if (watcher_) {
        std::weak_ptr<StudentAgent> weak = weak_from_this();
        watcher_->setOutputs(
            [weak](const runtime::SharedBytes& message) {
                if (auto self = weak.lock())
                    if (const auto& frames = self->screenFrames())
                        frames(message);
            },
            [weak] {
                if (auto self = weak.lock())
                    self->screenWatchChanged();
            });
    }
}

void StudentAgent::watchScreen(const protocol::ScreenWatchRequest& request) {
    if (!watchingAllowed_) {
        if (request.mode != protocol::WatchMode::off && !watchRefusalLogged_) {
            watchRefusalLogged_ = true;
            log("老師要求檢視畫面：此電腦的設定不允許監看（monitoring=off）");
        }
        return;
    }
    if (watcher_)
        watcher_->watch(request);
    const bool shown = watcher_ && request.shownToClass;
    if (shown != shownToClass_) {
        shownToClass_ = shown;
        screen_.setShownToClass(shown);
        log(shown ? "老師正在向全班展示此電腦的畫面" : "老師已停止向全班展示此電腦的畫面");
    }
}

void StudentAgent::remoteInput(const std::vector<protocol::InputEvent>& events) {
    // The lock window holds the keyboard and pointer; nothing of the teacher's gets past it.
    if (locked_ || !watchingAllowed_ || !watcher_)
        return;
    watcher_->inject(events);
}

void StudentAgent::screenWatchChanged() {
    using Screen = protocol::StudentState::Screen;
    const Screen state = watcher_ ? watcher_->state() : Screen::noDesktop;
    const bool watched = state == Screen::thumbnail || state == Screen::view;
    if (watched != watched_) {
        watched_ = watched;
        screen_.setWatched(watched);
        log(watched ? "老師開始檢視此電腦的畫面" : "老師已停止檢視此電腦的畫面");
    }
    ownStateChanged();
}

void StudentAgent::stop() {
    {
        std::lock_guard lock(pictureMutex_);
        viewerOpen_ = false;
    }
    autoUnlockTimer_.cancel();
    lockEndTimer_.cancel();
    stallTimer_.cancel();
    closeTimer_.cancel();
}

StudentDesktopHooks StudentAgent::desktopHooks() {
    std::weak_ptr<StudentAgent> weak = weak_from_this();
    StudentDesktopHooks hooks;
    hooks.quitAllowed = [weak](const std::string& password) {
        auto self = weak.lock();
        if (!self)
            return false;
        const bool allowed = self->settings_.verifyAdminPassword(password);
        self->log(allowed ? "以管理員密碼結束學生端" : "結束學生端被拒：管理員密碼不符或未設定");
        return allowed;
    };
    hooks.adminPasswordSet = [weak] {
        auto self = weak.lock();
        return self && self->settings_.adminPasswordSet();
    };
    hooks.emergencyUnlock = [weak](const std::string& password, UnlockAnswer answer) {
        if (auto self = weak.lock())
            self->emergencyUnlock(password, std::move(answer));
    };
    return hooks;
}

// --- lock ---

void StudentAgent::applyLock(const std::string& why) {
    locked_ = true;
    if (!settings_.locked() && !settings_.setLocked(true))
        log("無法保存鎖定狀態：重新啟動後不會恢復鎖定");
    screen_.showLock(std::string(lockText));
    log("螢幕已鎖定（" + why + "）");
    ownStateChanged();
}

void StudentAgent::releaseLock(const std::string& why) {
    const bool wasLocked = locked_;
    locked_ = false;
    setLockEnds(std::nullopt);
    if (settings_.locked() && !settings_.setLocked(false))
        log("無法保存解鎖狀態：重新啟動後會再次鎖定");
    screen_.hideLock();
    log(wasLocked ? "螢幕已解鎖（" + why + "）" : "螢幕本來就未鎖定（" + why + "）");
    lockRestored_ = false;
    ownStateChanged();
}

node::ClassroomActions::OwnState StudentAgent::ownState() const {
    using Screen = protocol::StudentState::Screen;
    const Screen screen =
        !watchingAllowed_ ? Screen::forbidden : watcher_ ? watcher_->state() : Screen::noDesktop;
    return {locked_, locked_ && lockRestored_, screen_.showsPictures(), screen};
}

void StudentAgent::lock() {
    lockRestored_ = false;
    setLockEnds(std::nullopt);
    applyLock("老師的指令");
    updateAutoUnlock();
}

void StudentAgent::lockFor(int seconds) {
    lockRestored_ = false;
    setLockEnds(wallClock_() + seconds);
    const std::string span = seconds % 60 == 0 ? std::to_string(seconds / 60) + " 分鐘"
                                               : std::to_string(seconds) + " 秒";
    applyLock("老師的定時鎖定，" + span + "後自動解鎖");
    updateAutoUnlock();
}

void StudentAgent::setLockEnds(std::optional<double> unixSeconds) {
    lockEndTimer_.cancel();
    if (settings_.lockEndsAt() != unixSeconds && !settings_.setLockEndsAt(unixSeconds))
        log("無法保存定時鎖定的結束時間：重新啟動後會鎖定到老師解鎖");
    screen_.setLockEnds(unixSeconds);
    if (!unixSeconds)
        return;
    // The monotonic loop times it: a clock set back during the lesson does not stretch it.
    std::weak_ptr<StudentAgent> weak = weak_from_this();
    lockEndTimer_ = loop_.postAfter(std::max(0.0, *unixSeconds - wallClock_()), [weak] {
        if (auto self = weak.lock(); self && self->locked_) {
            self->releaseLock("定時鎖定時間到，自動解鎖");
            self->updateAutoUnlock();
        }
    });
}

void StudentAgent::unlock() {
    releaseLock("老師的指令");
    updateAutoUnlock();
}

void StudentAgent::updateAutoUnlock() {
    const int minutes = settings_.autoUnlockMinutes();
    if (!locked_ || teacherLinked_ || minutes <= 0) {
        autoUnlockTimer_.cancel();
        return;
    }
    if (autoUnlockTimer_.isActive())
        return;  // the wait runs from when the last teacher went, not from each event since
    std::weak_ptr<StudentAgent> weak = weak_from_this();
    autoUnlockTimer_ = loop_.postAfter(minutes * 60.0, [weak, minutes] {
        if (auto self = weak.lock(); self && self->locked_ && !self->teacherLinked_)
            self->releaseLock(std::to_string(minutes) + " 分鐘沒有老師連線，自動解鎖");
    });
}

// --- teacher link ---

void StudentAgent::setFirstUseTeacher(const std::string& fingerprint) {
    firstUseTeacher_ = fingerprint;
}

void StudentAgent::teacherConnected(const std::string& who) {
    teacherLinked_ = true;
    const std::string name = runtime::PeerText::printable(who, runtime::PeerText::maxNameBytes);
    screen_.setTeacherConnected(
        true, firstUseTeacher_.empty() ? name : name + "（教師指紋 " + firstUseTeacher_ + "）");
    log("老師已連線：" + name);
    updateAutoUnlock();
}

void StudentAgent::teacherGone(const std::string& who) {
    teacherLinked_ = false;
    screen_.setTeacherConnected(false, std::string(teacherGoneText));
    log("老師已離線：" + runtime::PeerText::printable(who, runtime::PeerText::maxNameBytes));
    updateAutoUnlock();
    if (viewerOpen_ && !closeTimer_.isActive()) {
        // The last picture stays up a moment with a line saying why; a teacher who comes back
        // starts the broadcast again.
        streaming_ = false;
        stallTimer_.cancel();
        screen_.setViewerStatus(std::string(teacherGoneText));
        std::weak_ptr<StudentAgent> weak = weak_from_this();
        closeTimer_ = loop_.postAfter(teacherGoneHoldSeconds, [weak] {
            if (auto self = weak.lock())
                self->closeViewer("老師已離線");
        });
    }
}

// --- broadcast viewer ---

void StudentAgent::streamStarted(const std::string& transport) {
    closeTimer_.cancel();
    streaming_ = true;
    stalled_ = false;
    lastPictureAt_ = loop_.now();
    lastKeyframeAskAt_ = loop_.now();
    if (!viewerOpen_) {
        picturesShown_ = 0;
        viewerOpen_ = true;
        screen_.openViewer();
        log("開始接收老師的廣播（" +
            runtime::PeerText::printable(transport, runtime::PeerText::maxNameBytes) + "）");
    }
    screen_.setViewerStatus("");
    if (!stallTimer_.isActive()) {
        std::weak_ptr<StudentAgent> weak = weak_from_this();
        stallTimer_ = loop_.repeatEvery(stallCheckInterval, [weak] {
            if (auto self = weak.lock())
                self->checkStall();
        });
    }
}

void StudentAgent::streamStopped() {
    closeViewer("老師停止廣播");
}

void StudentAgent::closeViewer(const std::string& why) {
    streaming_ = false;
    stallTimer_.cancel();
    closeTimer_.cancel();
    if (!viewerOpen_)
        return;
    {
        std::lock_guard lock(pictureMutex_);
        viewerOpen_ = false;
    }
    screen_.closeViewer();
    log("廣播畫面已關閉（" + why + "），共顯示 " + std::to_string(picturesShown_) + " 張畫面");
}

void StudentAgent::pictureDecoded(const capture::DecodedPicture& picture) {
    {
        std::lock_guard lock(pictureMutex_);
        if (!viewerOpen_)
            return;
        screen_.showPicture(picture);
    }
    std::weak_ptr<StudentAgent> weak = weak_from_this();
    const int width = picture.width;
    const int height = picture.height;
    loop_.post([weak, width, height] {
        auto self = weak.lock();
        if (!self || !self->viewerOpen_)
            return;
        if (self->picturesShown_ == 0)
            self->log("顯示第一張廣播畫面 " + std::to_string(width) + "x" + std::to_string(height));
        self->pictureShown();
    });
}

void StudentAgent::pictureShown() {
    ++picturesShown_;
    lastPictureAt_ = loop_.now();
    if (stalled_) {
        stalled_ = false;
        screen_.setViewerStatus("");
        log("廣播畫面已恢復");
    }
}

void StudentAgent::checkStall() {
    if (!streaming_)
        return;
    const double now = loop_.now();
    if (now - lastPictureAt_ < stallSeconds)
        return;
    if (!stalled_) {
        stalled_ = true;
        screen_.setViewerStatus(std::string(stallText));
        log("廣播畫面停頓，向老師要求關鍵畫面");
    } else if (now - lastKeyframeAskAt_ < stallSeconds) {
        return;
    }
    lastKeyframeAskAt_ = now;
    if (requestKeyframe_)
        requestKeyframe_();
}

// --- machine commands ---

void StudentAgent::runOnMachine(const std::string& what,
                                std::function<MachineControls::Outcome()> call, Report report,
                                bool reportSuccess) {
    log("執行老師的指令：" + what);
    if (!call) {
        const std::string text = what + "失敗：此電腦不支援";
        log(text);
        report(text);
        report.done(false, text);
        return;
    }
    worker_([call = std::move(call), report = std::move(report), reportSuccess, log = log_] {
        const auto outcome = call();
        // The machine's own words can carry file names and bus errors: one line, bounded. The
        // teacher gets the short text; the system's exact answer stays in this machine's log.
        const auto text =
            runtime::PeerText::printable(outcome.text, runtime::PeerText::maxReportBytes);
        if (log)
            log(outcome.detail.empty()
                    ? text
                    : text + "（" +
                          runtime::PeerText::printable(outcome.detail,
                                                       runtime::PeerText::maxReportBytes) +
                          "）");
        if (!outcome.ok || reportSuccess)
            report(text);
        report.done(outcome.ok, text);
    });
}

void StudentAgent::shutdown(Report report) {
    runOnMachine("關機", machine_.powerOff, std::move(report), false);
}

void StudentAgent::restart(Report report) {
    runOnMachine("重新啟動", machine_.reboot, std::move(report), false);
}

void StudentAgent::launchApp(const std::string& identifier, Report report) {
    std::function<MachineControls::Outcome()> call;
    if (machine_.launch)
        call = [launch = machine_.launch, identifier] { return launch(identifier); };
    runOnMachine("開啟應用程式 " + quoted(identifier), std::move(call), std::move(report), false);
}

void StudentAgent::setBrightness(const std::string& payload, Report report) {
    const auto fraction = brightnessFraction(payload);
    if (!fraction) {
        const std::string text = "亮度指令無法讀取：" + quoted(payload);
        log(text);
        report(text);
        report.done(false, text);
        return;
    }
    std::function<MachineControls::Outcome()> call;
    if (machine_.setBrightness)
        call = [set = machine_.setBrightness, value = *fraction] { return set(value); };
    runOnMachine("調整亮度 " + std::to_string(static_cast<int>(*fraction * 100)) + "%",
                 std::move(call), std::move(report), false);
}

void StudentAgent::deleteAllFiles(Report report) {
    const auto folders = wipeFolders_ ? wipeFolders_() : settings_.wipeFolders();
    std::string list;
    for (const auto& folder : folders)
        list += (list.empty() ? "" : "、") + folder.string();
    if (list.empty())
        list = "使用者的「文件」與「下載」資料夾";
    std::function<MachineControls::Outcome()> call;
    if (machine_.wipe)
        call = [wipe = machine_.wipe, folders] { return wipe(folders); };
    // The teacher always hears what was removed: the report is the wipe's answer.
    runOnMachine(
        "清空資料夾 " + runtime::PeerText::printable(list, runtime::PeerText::maxReportBytes),
        std::move(call), std::move(report), true);
}

void StudentAgent::logOff(Report report) {
    runOnMachine("登出學生帳號", machine_.logOff, std::move(report), false);
}

void StudentAgent::openUrl(const std::string& address, Report report) {
    std::function<MachineControls::Outcome()> call;
    if (machine_.openUrl)
        call = [open = machine_.openUrl, address] { return open(address); };
    runOnMachine("開啟網頁 " + quoted(address), std::move(call), std::move(report), false);
}

void StudentAgent::showMessage(const protocol::ClassMessage& message, Report report) {
    const std::string from = message.from.empty() ? std::string("老師") : message.from;
    log("老師的訊息（" + runtime::PeerText::printable(from, runtime::PeerText::maxNameBytes) +
        "）：" + runtime::PeerText::printable(message.text, runtime::PeerText::maxReportBytes));
    if (!screen_.showMessage(from, message.text)) {
        const std::string text = "無法顯示老師的訊息：此電腦沒有人登入桌面";
        log(text);
        report(text);
        report.done(false, text);
        return;
    }
    report.done(true, "已顯示訊息");
}

void StudentAgent::setAdminPassword(const std::string& password) {
    if (password.empty()) {
        log("拒絕老師的管理員密碼：密碼是空的");
        return;
    }
    log("執行老師的指令：設定管理員密碼");
    // Hashing takes a noticeable moment by design: off the main loop. Only the hash is kept.
    worker_([weak = weak_from_this(), password, log = log_] {
        auto self = weak.lock();
        if (!self)
            return;
        const bool stored = self->settings_.setAdminPassword(password);
        if (log)
            log(stored ? "管理員密碼已更新（只保存雜湊值）" : "無法保存管理員密碼");
        self->loop_.post([weak] {
            if (auto alive = weak.lock())
                alive->screen_.setAdminPasswordSet(alive->settings_.adminPasswordSet());
        });
    });
}

}  // namespace kalvora::student

namespace kalvora::student {

void StudentAgent::emergencyUnlock(const std::string& password, UnlockAnswer answer) {
    const double now = loop_.now();
    if (!settings_.adminPasswordSet()) {
        log("緊急解鎖被拒：此電腦沒有管理員密碼");
        answer(false, "此電腦尚未設定管理員密碼，無法緊急解鎖");
        return;
    }
    if (now < unlockPausedUntil_) {
        const int seconds = static_cast<int>(std::ceil(unlockPausedUntil_ - now));
        log("緊急解鎖被拒：錯誤次數過多，暫停中");
        answer(false, "密碼錯誤次數過多，請在 " + std::to_string(seconds) + " 秒後再試");
        return;
    }
    if (unlockChecking_) {
        answer(false, "正在確認上一次輸入的密碼");
        return;
    }
    unlockChecking_ = true;
    // PBKDF2 takes a noticeable moment by design: off the main loop.
    std::weak_ptr<StudentAgent> weak = weak_from_this();
    worker_([weak, password, answer = std::move(answer)]() mutable {
        auto self = weak.lock();
        if (!self)
            return;
        const bool right = self->settings_.verifyAdminPassword(password);
        self->loop_.post([weak, right, answer = std::move(answer)] {
            if (auto alive = weak.lock())
                alive->finishEmergencyUnlock(right, answer);
        });
    });
}

void StudentAgent::finishEmergencyUnlock(bool right, const UnlockAnswer& answer) {
    unlockChecking_ = false;
    if (right) {
        wrongUnlockTries_ = 0;
        log("緊急解鎖：管理員密碼正確");
        if (locked_) {
            releaseLock("管理員密碼緊急解鎖");
            updateAutoUnlock();
        }
        if (tellTeacher_)
            tellTeacher_(std::string(emergencyUnlockedText));
        answer(true, "已解鎖");
        return;
    }
    ++wrongUnlockTries_;
    if (wrongUnlockTries_ >= unlockTriesBeforePause) {
        wrongUnlockTries_ = 0;
        unlockPausedUntil_ = loop_.now() + unlockPauseSeconds;
        log("緊急解鎖：管理員密碼錯誤，連續 " + std::to_string(unlockTriesBeforePause) +
            " 次，暫停 " + std::to_string(static_cast<int>(unlockPauseSeconds)) + " 秒");
        if (tellTeacher_)
            tellTeacher_("學生端緊急解鎖連續 " + std::to_string(unlockTriesBeforePause) +
                         " 次密碼錯誤，已暫停一分鐘");
        answer(false, "密碼錯誤次數過多，請在 " +
                          std::to_string(static_cast<int>(unlockPauseSeconds)) + " 秒後再試");
        return;
    }
    log("緊急解鎖：管理員密碼錯誤（第 " + std::to_string(wrongUnlockTries_) + " 次）");
    answer(false, "密碼錯誤，還可再試 " +
                      std::to_string(unlockTriesBeforePause - wrongUnlockTries_) + " 次");
}

}  // namespace kalvora::student
