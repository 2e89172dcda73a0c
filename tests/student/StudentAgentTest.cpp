// The student agent in virtual time: the lock and what lifts it, the viewer's stall and close
// rules, the administrator password, and what the teacher hears back from machine commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/H264Decoder.hpp"
#include "runtime/SettingsStore.hpp"
#include "runtime/VirtualMainLoop.hpp"
#include "student/StudentAgent.hpp"
#include "student/StudentSettings.hpp"
#include "support/TempDir.hpp"

namespace kalvora::testing {
namespace {

using student::MachineControls;
using student::StudentAgent;
using student::StudentSettings;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What a desktop would show, as the agent asked for it.
class RecordingScreen final : public student::StudentScreen {
  public:
    void showLock(const std::string& text) override {
        locked = true;
        lockText = text;
    }
    void hideLock() override { locked = false; }
    void openViewer() override { viewer = true; }
    void showPicture(const capture::DecodedPicture&) override { ++pictures; }
    void setViewerStatus(const std::string& text) override { status = text; }
    void closeViewer() override { viewer = false; }
    void setTeacherConnected(bool connected, const std::string&) override { teacher = connected; }
    void setLockEnds(std::optional<double> at) override { lockEnds = at; }
    bool showMessage(const std::string& from, const std::string& text) override {
        messages.push_back(from + ": " + text);
        return desktop;
    }

    bool locked = false;
    std::optional<double> lockEnds;
    std::vector<std::string> messages;
    bool desktop = true;
    std::string lockText;
    bool viewer = false;
    int pictures = 0;
    std::string status;
    bool teacher = false;
};

class StudentAgentTest : public ::testing::Test {
  protected:
    void SetUp() override { settings.setAutoUnlockMinutes(30); }

    // Made on demand, so that a test can prepare the saved state first. The worker runs each
    // machine call at once: the outcome is there when the command returns.
    StudentAgent& agent() {
        if (!agent_) {
            StudentAgent::Dependencies dependencies{
                settings,
                loop,
                screen,
                machine,
                [](std::function<void()> task) { task(); },
                [this](const std::string& line) { log.push_back(line); }};
            dependencies.wallClock = [this] { return wallBase + loop.now(); };
            agent_ = StudentAgent::create(std::move(dependencies));
            agent_->setKeyframeRequester([this] { ++keyframeRequests; });
            agent_->start();
        }
        return *agent_;
    }

    void picture() {
        std::array<std::uint8_t, 4> pixels{};
        capture::DecodedPicture p;
        p.width = 1280;
        p.height = 720;
        p.planes = {pixels.data(), pixels.data(), pixels.data()};
        agent().pictureDecoded(p);
        loop.runPending();
    }

    bool logged(const std::string& part) const {
        for (const auto& line : log)
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }

    StudentAgent::Report reportInto(std::vector<std::string>& reports) {
        return StudentAgent::Report(
            [&reports](const std::string& text) { reports.push_back(text); },
            [this](bool ok, const std::string&) { outcomes.push_back(ok); });
    }

    TempDir temp;
    runtime::SettingsStore store{temp / "settings.json"};
    StudentSettings settings{store, temp / "home"};
    runtime::VirtualMainLoop loop;
    RecordingScreen screen;
    MachineControls machine;
    std::vector<std::string> log;
    int keyframeRequests = 0;
    // Each command's outcome as the console counts it (true: carried out).
    std::vector<bool> outcomes;
    // Unix time when the virtual loop starts; a test moves it to stand for time that passed
    // while the program was not running.
    double wallBase = 1.8e9;
    std::shared_ptr<StudentAgent> agent_;
};

TEST_F(StudentAgentTest, LockAndUnlockDriveTheScreenAndAreRemembered) {
    agent().teacherConnected("10.254.1.1:4000");
    agent().lock();
    EXPECT_TRUE(screen.locked);
    EXPECT_FALSE(screen.lockText.empty());
    EXPECT_TRUE(settings.locked());

    agent().unlock();
    EXPECT_FALSE(screen.locked);
    EXPECT_FALSE(settings.locked());
    EXPECT_TRUE(logged("螢幕已鎖定"));
    EXPECT_TRUE(logged("螢幕已解鎖"));
}

// The lock lifts after the set minutes without any teacher link, counted from when the last
// teacher went; a teacher that comes back in time keeps it; 0 means never.
TEST_F(StudentAgentTest, ALockWithoutATeacherLiftsAfterTheSetTimeAndNotBefore) {
    struct Case {
        int minutes;
        bool teacherReturnsAfterTenMinutes;
        double secondsAfterLeaving;
        bool stillLocked;
    };
    const Case cases[] = {
        {30, false, 30 * 60 - 1, true},
        {30, false, 30 * 60 + 1, false},
        {5, false, 5 * 60 + 1, false},
        {0, false, 7 * 24 * 3600, true},
        // Back after 10 minutes and gone again: the wait starts over from the second departure.
        {30, true, 30 * 60 - 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.minutes) + " min, after " +
                     std::to_string(c.secondsAfterLeaving) + " s");
        agent_.reset();
        screen = RecordingScreen();
        settings.setLocked(false);
        settings.setAutoUnlockMinutes(c.minutes);
        agent().teacherConnected("teacher");
        agent().lock();
        agent().teacherGone("teacher");
        if (c.teacherReturnsAfterTenMinutes) {
            loop.advance(10 * 60);
            agent().teacherConnected("teacher");
            loop.advance(60);
            agent().teacherGone("teacher");
        }
        loop.advance(c.secondsAfterLeaving);
        EXPECT_EQ(screen.locked, c.stillLocked);
        EXPECT_EQ(settings.locked(), c.stillLocked);
    }
    EXPECT_TRUE(logged("分鐘沒有老師連線，自動解鎖"));
}

TEST_F(StudentAgentTest, ALockedTeacherPresentNeverLiftsByItself) {
    agent().teacherConnected("teacher");
    agent().lock();
    loop.advance(48 * 3600);
    EXPECT_TRUE(screen.locked);
}

// A student who restarts the machine during a locked lesson comes back locked; if no teacher
// appears, the lock still lifts after the set time.
TEST_F(StudentAgentTest, ARestartedStudentComesBackLockedAndIsReleasedLateWithoutATeacher) {
    settings.setLocked(true);
    agent();
    EXPECT_TRUE(screen.locked);
    EXPECT_TRUE(logged("已恢復鎖定"));

    loop.advance(29 * 60);
    EXPECT_TRUE(screen.locked);
    loop.advance(2 * 60);
    EXPECT_FALSE(screen.locked);
    EXPECT_FALSE(settings.locked());
}

// A lock for a while lifts itself on time, shows when, and an unlock or a plain lock before the
// end cancels it; the teacher's presence does not hold it.
TEST_F(StudentAgentTest, ALockForAWhileLiftsItselfOnTime) {
    agent().teacherConnected("10.254.1.1:4000");
    agent().lockFor(600);
    EXPECT_TRUE(screen.locked);
    const double end = wallBase + loop.now() + 600;
    EXPECT_EQ(screen.lockEnds, end);
    EXPECT_EQ(settings.lockEndsAt(), end);
    EXPECT_TRUE(logged("10 分鐘後自動解鎖"));
    loop.advance(599);
    EXPECT_TRUE(screen.locked);
    loop.advance(1);
    EXPECT_FALSE(screen.locked);
    EXPECT_FALSE(settings.locked());
    EXPECT_FALSE(settings.lockEndsAt());
    EXPECT_FALSE(screen.lockEnds);
    EXPECT_TRUE(logged("定時鎖定時間到"));

    // A plain lock before the end holds until unlocked; an unlock before the end ends it.
    agent().lockFor(300);
    agent().lock();
    EXPECT_FALSE(settings.lockEndsAt());
    loop.advance(3600);
    EXPECT_TRUE(screen.locked);
    agent().lockFor(300);
    agent().unlock();
    loop.advance(300);
    EXPECT_FALSE(screen.locked);
}

// Across a restart of the program: a lock for a while comes back with the time it has left, and
// one that ended while the program was not running does not come back at all.
TEST_F(StudentAgentTest, ALockForAWhileKeepsItsEndAcrossARestart) {
    settings.setLocked(true);
    settings.setLockEndsAt(wallBase + loop.now() + 120);
    agent().teacherConnected("10.254.1.1:4000");
    EXPECT_TRUE(screen.locked);
    EXPECT_EQ(screen.lockEnds, wallBase + loop.now() + 120);
    loop.advance(119);
    EXPECT_TRUE(screen.locked);
    loop.advance(1);
    EXPECT_FALSE(screen.locked);

    agent_->stop();
    agent_.reset();
    settings.setLocked(true);
    settings.setLockEndsAt(wallBase + loop.now() - 1);
    agent();
    EXPECT_FALSE(screen.locked);
    EXPECT_FALSE(settings.locked());
    EXPECT_TRUE(logged("定時鎖定已在程式未執行時結束"));
}

// Log off, a web page and a message: each reaches the machine, and what cannot be done is told
// to the teacher.
TEST_F(StudentAgentTest, LogOffWebPagesAndMessagesReachTheMachineOrTheTeacherHearsWhyNot) {
    int logOffs = 0;
    machine.logOff = [&logOffs] {
        ++logOffs;
        return MachineControls::Outcome{true, "已要求系統登出學生帳號"};
    };
    std::vector<std::string> opened;
    machine.openUrl = [&opened](const std::string& address) {
        opened.push_back(address);
        return MachineControls::Outcome{
            false, "無法開啟應用程式：xdg-open.desktop 的程式 xdg-open 找不到"};
    };
    std::vector<std::string> reports;
    agent().logOff(reportInto(reports));
    agent().openUrl("https://example.org/", reportInto(reports));
    agent().showMessage({"王老師", "第一行\n<b>第二行</b>"}, reportInto(reports));
    screen.desktop = false;
    agent().showMessage({"", "沒有桌面"}, reportInto(reports));

    EXPECT_EQ(logOffs, 1);
    EXPECT_THAT(opened, ElementsAre("https://example.org/"));
    EXPECT_THAT(screen.messages, ElementsAre("王老師: 第一行\n<b>第二行</b>", "老師: 沒有桌面"));
    EXPECT_THAT(reports, ElementsAre(HasSubstr("xdg-open 找不到"), HasSubstr("沒有人登入桌面")));
    for (const auto& line : log)
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

TEST_F(StudentAgentTest, TheViewerOpensShowsPicturesAndClosesWithTheBroadcast) {
    agent().teacherConnected("teacher");
    picture();  // before any broadcast: nothing to show it in
    EXPECT_EQ(screen.pictures, 0);

    agent().streamStarted("multicast");
    EXPECT_TRUE(screen.viewer);
    for (int i = 0; i < 10; ++i) {
        picture();
        loop.advance(0.1);
    }
    EXPECT_EQ(screen.pictures, 10);
    EXPECT_EQ(keyframeRequests, 0);
    EXPECT_EQ(screen.status, "");

    agent().streamStopped();
    EXPECT_FALSE(screen.viewer);
    picture();
    EXPECT_EQ(screen.pictures, 10);
    EXPECT_TRUE(logged("共顯示 10 張畫面"));
}

// No picture for two seconds: a status line and a keyframe request, repeated every two seconds
// while it lasts; the next picture clears the line.
TEST_F(StudentAgentTest, AStalledPictureShowsALineAndAsksForAKeyframeUntilPicturesReturn) {
    agent().teacherConnected("teacher");
    agent().streamStarted("unicast");
    picture();
    loop.advance(1.9);
    EXPECT_EQ(screen.status, "");
    EXPECT_EQ(keyframeRequests, 0);

    loop.advance(0.2);
    EXPECT_EQ(screen.status, StudentAgent::stallText);
    EXPECT_EQ(keyframeRequests, 1);
    EXPECT_TRUE(screen.viewer);  // the last good picture stays

    loop.advance(2.0);
    EXPECT_EQ(keyframeRequests, 2);

    picture();
    EXPECT_EQ(screen.status, "");
    loop.advance(1.0);
    EXPECT_EQ(keyframeRequests, 2);
}

TEST_F(StudentAgentTest, WhenTheTeacherGoesMidBroadcastTheLastPictureStaysAMomentThenCloses) {
    agent().teacherConnected("teacher");
    agent().streamStarted("unicast");
    picture();
    agent().teacherGone("teacher");
    EXPECT_EQ(screen.status, StudentAgent::teacherGoneText);

    loop.advance(StudentAgent::teacherGoneHoldSeconds - 0.1);
    EXPECT_TRUE(screen.viewer);
    EXPECT_EQ(keyframeRequests, 0);  // nobody to ask
    loop.advance(0.2);
    EXPECT_FALSE(screen.viewer);
}

TEST_F(StudentAgentTest, ABroadcastThatStartsAgainWhileHeldKeepsTheViewerOpen) {
    agent().teacherConnected("teacher");
    agent().streamStarted("unicast");
    agent().teacherGone("teacher");
    loop.advance(2);
    agent().teacherConnected("teacher");
    agent().streamStarted("unicast");
    loop.advance(StudentAgent::teacherGoneHoldSeconds);
    picture();
    EXPECT_TRUE(screen.viewer);
    EXPECT_EQ(screen.status, "");
}

TEST_F(StudentAgentTest, TheAdminPasswordIsStoredHashedAndGuardsQuitting) {
    const auto hooks = agent().desktopHooks();
    EXPECT_FALSE(hooks.adminPasswordSet());
    EXPECT_FALSE(hooks.quitAllowed(""));

    agent().setAdminPassword("");
    EXPECT_FALSE(hooks.adminPasswordSet());
    EXPECT_TRUE(logged("密碼是空的"));

    agent().setAdminPassword("Lab-Admin-2026");
    EXPECT_TRUE(hooks.adminPasswordSet());
    EXPECT_FALSE(hooks.quitAllowed("lab-admin-2026"));
    EXPECT_TRUE(hooks.quitAllowed("Lab-Admin-2026"));
    EXPECT_EQ(readFile(temp / "settings.json").find("Lab-Admin-2026"), std::string::npos);
    for (const auto& line : log)
        EXPECT_EQ(line.find("Lab-Admin-2026"), std::string::npos) << line;
}

// Failures go back to the teacher; successes of power, brightness and launching do not (the
// console would get a line per machine), a wipe always answers with what it removed.
TEST_F(StudentAgentTest, TheTeacherHearsFailuresAndEveryWipe) {
    machine.powerOff = [] {
        return MachineControls::Outcome{false, "關機失敗：系統的權限設定不允許",
                                        "org.freedesktop.DBus.Error.AccessDenied: Access denied"};
    };
    machine.reboot = [] { return MachineControls::Outcome{true, "已要求系統重新啟動"}; };
    std::string launched;
    machine.launch = [&launched](const std::string& id) {
        launched = id;
        return MachineControls::Outcome{id == "firefox-esr", id == "firefox-esr"
                                                                 ? "已開啟「Firefox」"
                                                                 : "找不到符合的應用程式"};
    };
    std::vector<double> fractions;
    machine.setBrightness = [&fractions](double f) {
        fractions.push_back(f);
        return MachineControls::Outcome{true, "亮度已設為 75%"};
    };
    std::vector<std::filesystem::path> wiped;
    machine.wipe = [&wiped](const std::vector<std::filesystem::path>& folders) {
        wiped = folders;
        return MachineControls::Outcome{true, "已清空 2 個資料夾：刪除 3 個檔案（10 B）"};
    };
    settings.setWipeFolders({temp / "w1", temp / "w2"});

    std::vector<std::string> reports;
    agent().shutdown(reportInto(reports));
    agent().restart(reportInto(reports));
    agent().launchApp("firefox-esr", reportInto(reports));
    agent().launchApp("no-such-app", reportInto(reports));
    agent().setBrightness("0.75", reportInto(reports));
    agent().setBrightness("bright\nplease", reportInto(reports));
    agent().deleteAllFiles(reportInto(reports));

    EXPECT_THAT(reports, ElementsAre("關機失敗：系統的權限設定不允許", "找不到符合的應用程式",
                                     HasSubstr("亮度指令無法讀取"),
                                     "已清空 2 個資料夾：刪除 3 個檔案（10 B）"));
    EXPECT_THAT(fractions, ElementsAre(0.75));
    // Every command has its outcome for the console's count, successes included.
    EXPECT_THAT(outcomes, ElementsAre(false, true, true, false, true, false, true));
    const std::vector<std::filesystem::path> folders{temp / "w1", temp / "w2"};
    EXPECT_EQ(wiped, folders);
    EXPECT_EQ(launched, "no-such-app");
    // The teacher's text never breaks a log line.
    for (const auto& line : log)
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_TRUE(logged("執行老師的指令：關機"));
    // The system's exact answer is in the machine's own log, not in the teacher's.
    EXPECT_TRUE(logged("關機失敗：系統的權限設定不允許（org.freedesktop.DBus.Error.AccessDenied"));
    EXPECT_TRUE(logged("已要求系統重新啟動"));
}

TEST_F(StudentAgentTest, AMachineWithoutAControlSaysSoInsteadOfStayingSilent) {
    std::vector<std::string> reports;
    agent().shutdown(reportInto(reports));
    agent().deleteAllFiles(reportInto(reports));
    EXPECT_THAT(reports, ElementsAre(HasSubstr("不支援"), HasSubstr("不支援")));
}

}  // namespace
}  // namespace kalvora::testing

namespace kalvora::testing {
namespace {

// The administrator password typed at the lock: refused without a stored password, counted when
// wrong, paused for a minute after the fifth wrong try in a row, and a right one unlocks and
// tells the teacher, pause or not only after it ends.
TEST_F(StudentAgentTest, EmergencyUnlockChecksThePasswordAndPausesAfterFiveWrongTries) {
    std::vector<std::string> told;
    agent_ = StudentAgent::create({settings, loop, screen, machine,
                                   [](std::function<void()> task) { task(); },
                                   [this](const std::string& line) { log.push_back(line); },
                                   [&told](const std::string& text) { told.push_back(text); }});
    agent_->start();
    agent_->lock();
    std::vector<std::pair<bool, std::string>> answers;
    const auto tryPassword = [&](const std::string& password) {
        agent_->emergencyUnlock(password, [&answers](bool unlocked, const std::string& text) {
            answers.emplace_back(unlocked, text);
        });
        loop.runPending();
        return answers.back();
    };

    EXPECT_EQ(tryPassword("anything"),
              std::make_pair(false, std::string("此電腦尚未設定管理員密碼，無法緊急解鎖")));
    ASSERT_TRUE(settings.setAdminPassword("Desk-42"));

    for (int n = 1; n <= 4; ++n)
        EXPECT_THAT(tryPassword("wrong").second,
                    HasSubstr("還可再試 " + std::to_string(5 - n) + " 次"));
    EXPECT_THAT(tryPassword("wrong").second, HasSubstr("60 秒後再試"));
    EXPECT_THAT(told, ElementsAre(HasSubstr("連續 5 次密碼錯誤")));
    // Paused: even the right password waits out the minute.
    loop.advance(59);
    EXPECT_EQ(tryPassword("Desk-42").first, false);
    EXPECT_TRUE(screen.locked);
    loop.advance(2);
    EXPECT_EQ(tryPassword("Desk-42"), std::make_pair(true, std::string("已解鎖")));
    EXPECT_FALSE(screen.locked);
    EXPECT_FALSE(settings.locked());
    EXPECT_EQ(told.back(), StudentAgent::emergencyUnlockedText);
    EXPECT_TRUE(logged("緊急解鎖：管理員密碼錯誤（第 1 次）"));
    for (const auto& line : log)
        EXPECT_EQ(line.find("Desk-42"), std::string::npos) << line;
}

}  // namespace
}  // namespace kalvora::testing

namespace kalvora::testing {
namespace {

// A watcher that does what it is asked at once and remembers it.
class RecordingWatcher final : public node::ScreenWatcher {
    using Screen = protocol::StudentState::Screen;

  public:
    void setOutputs(Frames frames, Changed changed) override {
        frames_ = std::move(frames);
        changed_ = std::move(changed);
    }
    void watch(const protocol::ScreenWatchRequest& request) override {
        requests.push_back(request);
        state_ = request.mode == protocol::WatchMode::off ? Screen::idle
                 : request.mode == protocol::WatchMode::view ? Screen::view
                                                             : Screen::thumbnail;
        changed_();
    }
    Screen state() const override { return state_; }
    void send(const std::string& bytes) {
        frames_(std::make_shared<const runtime::Bytes>(bytes.begin(), bytes.end()));
    }
    std::vector<protocol::ScreenWatchRequest> requests;

  private:
    Frames frames_;
    Changed changed_;
    Screen state_ = Screen::idle;
};

class WatchedStudentTest : public ::testing::Test {
  protected:
    std::shared_ptr<StudentAgent> make(bool allowed) {
        student::StudentAgent::Dependencies d{settings, loop, screen, machine,
                                              [](std::function<void()> task) { task(); },
                                              [this](const std::string& line) { log.push_back(line); }};
        d.watcher = watcher;
        d.watchingAllowed = allowed;
        auto agent = StudentAgent::create(std::move(d));
        agent->setScreenFrames([this](const runtime::SharedBytes& m) { sent.push_back(m->size()); });
        agent->setOnOwnStateChanged([this] { ++ownStateChanges; });
        agent->start();
        return agent;
    }

    // Records the tray's line.
    class TrayScreen final : public student::StudentScreen {
      public:
        void showLock(const std::string&) override {}
        void hideLock() override {}
        void openViewer() override {}
        void showPicture(const capture::DecodedPicture&) override {}
        void setViewerStatus(const std::string&) override {}
        void closeViewer() override {}
        void setTeacherConnected(bool, const std::string&) override {}
        void setWatched(bool on) override { watched = on; }
        bool watched = false;
    };

    TempDir temp;
    runtime::SettingsStore store{temp / "settings.json"};
    StudentSettings settings{store, temp / "home"};
    runtime::VirtualMainLoop loop;
    TrayScreen screen;
    MachineControls machine;
    std::vector<std::string> log;
    std::shared_ptr<RecordingWatcher> watcher = std::make_shared<RecordingWatcher>();
    std::vector<std::size_t> sent;
    int ownStateChanges = 0;
};

TEST_F(WatchedStudentTest, TheTeachersWatchReachesTheWatcherAndTheTraySaysSo) {
    auto agent = make(true);
    agent->watchScreen({protocol::WatchMode::thumbnail, true});
    ASSERT_EQ(watcher->requests.size(), 1u);
    EXPECT_TRUE(screen.watched);
    EXPECT_EQ(agent->ownState().screen, protocol::StudentState::Screen::thumbnail);
    EXPECT_GE(ownStateChanges, 1);
    watcher->send("KVSC picture");
    EXPECT_EQ(sent, std::vector<std::size_t>{12});
    agent->watchScreen({protocol::WatchMode::off, false});
    EXPECT_FALSE(screen.watched);
    EXPECT_EQ(agent->ownState().screen, protocol::StudentState::Screen::idle);
    agent->stop();
}

TEST_F(WatchedStudentTest, ALabThatForbidsWatchingNeverCapturesAndSaysWhy) {
    auto agent = make(false);
    agent->watchScreen({protocol::WatchMode::thumbnail, true});
    agent->watchScreen({protocol::WatchMode::view, true});
    EXPECT_TRUE(watcher->requests.empty());
    EXPECT_FALSE(screen.watched);
    EXPECT_EQ(agent->ownState().screen, protocol::StudentState::Screen::forbidden);
    // Logged once, not for every request.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.find("monitoring=off") != std::string::npos; }),
              1);
    agent->stop();
}

}  // namespace
}  // namespace kalvora::testing
