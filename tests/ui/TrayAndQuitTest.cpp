// The tray menu and the quit guard: the menu is rebuilt with the current state each time it
// opens, its items act on the controller and the window, and every way of quitting from the
// console goes through the administrator password, with its dialogs open over a running loop.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QAction>
#include <QElapsedTimer>
#include <QMenu>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QTest>

#include "admin/QuitGuard.hpp"
#include "app/TeacherViewModel.hpp"
#include "platform/linux/SingleInstance.hpp"
#include "ui/ControllerBridge.hpp"
#include "ui/DesktopTestDisplay.hpp"
#include "ui/QuitGuardFlow.hpp"
#include "ui/TrayMenu.hpp"
#include "ui/UiFixture.hpp"

extern char** environ;

namespace kalvora::testing {
namespace {

class TrayMenuTest : public UiTest {
  protected:
    // Opens the menu the way the panel does: the menu is told it is about to show.
    QList<QAction*> openMenu() {
        QMenu* menu = scene->tray().menu();
        Q_EMIT menu->aboutToShow();
        return menu->actions();
    }
    QAction* item(const QString& title) {
        for (QAction* a : openMenu()) {
            if (a->text() == title)
                return a;
        }
        return nullptr;
    }
};

TEST_F(TrayMenuTest, HasTheTenItemsWithTheirShortcuts) {
    const auto actions = openMenu();
    struct Row {
        const char* title;  // empty: a separator
        const char* shortcut;
        bool enabled;
    };
    const Row rows[] = {
        {"Kalvora 教師端", "", false},
        {"", "", true},
        {"\u25B6 廣播教師屏幕", "Ctrl+B", true},
        {"🔒 鎖定已選學生（0 台）", "Ctrl+L", true},
        {"🔓 解鎖已選學生（0 台）", "Ctrl+U", true},
        {"", "", true},
        {"開啟主視窗", "Ctrl+O", true},
        {"進階設定", "Ctrl+,", true},
        {"", "", true},
        {"退出 Kalvora", "Ctrl+Q", true},
    };
    ASSERT_EQ(actions.size(), static_cast<qsizetype>(std::size(rows)));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const QAction* a = actions[static_cast<qsizetype>(i)];
        const QString title = QString::fromUtf8(rows[i].title);
        EXPECT_EQ(a->isSeparator(), title.isEmpty()) << i;
        if (title.isEmpty())
            continue;
        EXPECT_EQ(a->text(), title) << i;
        EXPECT_EQ(a->shortcut().toString(), QString::fromUtf8(rows[i].shortcut)) << i;
        EXPECT_EQ(a->isEnabled(), rows[i].enabled) << i;
    }
}

TEST_F(TrayMenuTest, BroadcastItemNamesWhatItWillDoEachTimeTheMenuOpens) {
    addClass(3);
    ASSERT_NE(item(QStringLiteral("\u25B6 廣播教師屏幕")), nullptr);
    item(QStringLiteral("\u25B6 廣播教師屏幕"))->trigger();
    loop.runPending();
    ASSERT_TRUE(controller->broadcastActive());
    EXPECT_NE(item(QStringLiteral("■ 停止廣播")), nullptr);
    EXPECT_EQ(item(QStringLiteral("\u25B6 廣播教師屏幕")), nullptr);
    item(QStringLiteral("■ 停止廣播"))->trigger();
    loop.runPending();
    EXPECT_FALSE(controller->broadcastActive());
    EXPECT_NE(item(QStringLiteral("\u25B6 廣播教師屏幕")), nullptr);
}

// The tray acts on the selection, like the window's lock button, and its titles say how many.
TEST_F(TrayMenuTest, LockAndUnlockReachTheSelectedStudentsAndSaySo) {
    auto a = online("PC-01");
    auto b = online("PC-02");
    auto c = online("PC-03");
    controller->selectAll(true);
    controller->setSelected(controller->peerNamed("PC-03")->id, false);
    item(QStringLiteral("🔒 鎖定已選學生（2 台）"))->trigger();
    loop.runPending();
    EXPECT_EQ(a->count(protocol::CommandType::lock), 1U);
    EXPECT_EQ(b->count(protocol::CommandType::lock), 1U);
    EXPECT_EQ(c->count(protocol::CommandType::lock), 0U);
    item(QStringLiteral("🔓 解鎖已選學生（2 台）"))->trigger();
    loop.runPending();
    EXPECT_EQ(a->count(protocol::CommandType::unlock), 1U);
}

TEST_F(TrayMenuTest, AdvancedSettingsShowsTheWindowOnTheSettingsTab) {
    window()->hide();
    settle();
    item(QStringLiteral("進階設定"))->trigger();
    settle();
    EXPECT_TRUE(window()->isVisible());
    EXPECT_EQ(root()->property("selectedTab").toString(), QStringLiteral("settings"));
    // The open window switches too, and the studio tab comes back from the picker.
    root()->setProperty("selectedTab", QStringLiteral("studio"));
    item(QStringLiteral("進階設定"))->trigger();
    settle();
    EXPECT_EQ(root()->property("selectedTab").toString(), QStringLiteral("settings"));
    window()->hide();
    item(QStringLiteral("開啟主視窗"))->trigger();
    settle();
    EXPECT_TRUE(window()->isVisible());
}

// A second start of the console on this display finds this one and asks to see it: the window
// comes back from the tray as "開啟主視窗" brings it.
TEST_F(TrayMenuTest, ASecondStartOnTheDisplayBringsTheHiddenWindowBack) {
    TempDir run;
    auto claim = platform::SingleInstance::claim(run.path(), "teacher-x11-test");
    ASSERT_TRUE(std::holds_alternative<platform::SingleInstance>(claim));
    auto& instance = std::get<platform::SingleInstance>(claim);
    scene->acceptShowRequests(instance);
    window()->hide();
    settle();
    ASSERT_FALSE(window()->isVisible());

    const auto second = platform::SingleInstance::claim(run.path(), "teacher-x11-test");
    ASSERT_TRUE(std::holds_alternative<platform::SingleInstance::AlreadyRunning>(second));
    EXPECT_TRUE(std::get<platform::SingleInstance::AlreadyRunning>(second).asked);
    QElapsedTimer waited;
    waited.start();
    while (!window()->isVisible() && waited.elapsed() < 10000)
        settle();
    EXPECT_TRUE(window()->isVisible());
}

TEST_F(TrayMenuTest, WithoutAPanelTheConsoleSaysSoAndClosingTheWindowQuitsThroughTheGuard) {
    if (QSystemTrayIcon::isSystemTrayAvailable())
        GTEST_SKIP() << "a tray is already running on this display";
    EXPECT_FALSE(scene->installTray());
    EXPECT_FALSE(bridge().trayAvailable());
    const auto& log = controller->log();
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "找不到系統匣（桌面沒有面板）：關閉主視窗即退出 Kalvora"),
              1);
    window()->close();
    settle();
    // No password is set: the guard explains and the console keeps running.
    EXPECT_TRUE(showsText(QStringLiteral("無法退出")));
    EXPECT_EQ(quitRequests, 0);
    EXPECT_TRUE(window()->isVisible());
}

TEST_F(TrayMenuTest, WithAPanelTheIconIsShownAndClosingTheWindowHidesIt) {
    TrayPanel panel(UiEnvironment::instance().display);
    if (!panel.started())
        GTEST_SKIP() << "trayer is not installed";
    ASSERT_TRUE(waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
    EXPECT_TRUE(scene->installTray());
    EXPECT_TRUE(scene->tray().installed());
    EXPECT_TRUE(bridge().trayAvailable());
    window()->close();
    settle();
    EXPECT_FALSE(window()->isVisible());
    EXPECT_EQ(quitRequests, 0);
    EXPECT_FALSE(showsText(QStringLiteral("無法退出")));
}

class QuitGuardTest : public UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        // One-way for the process: ctest runs every case in a process of its own.
        if (admin::QuitGuard::isAuthorizedToQuit())
            GTEST_SKIP() << "quitting was already authorised in this process";
    }
    void setPassword(const std::string& password) {
        ASSERT_FALSE(admin::QuitGuard::setPassword(settings, password, std::nullopt).has_value());
    }
    void pressCtrlQ() {
        window()->requestActivate();
        settle();
        pressKey(Qt::Key_Q, Qt::ControlModifier);
    }
    bool promptShown() const { return showsText(QStringLiteral("需要密碼才能退出")); }
};

TEST_F(QuitGuardTest, WithoutAPasswordQuittingIsRefusedWithTheHint) {
    pressCtrlQ();
    EXPECT_TRUE(showsText(QStringLiteral("無法退出")));
    EXPECT_TRUE(showsText(QString::fromUtf8(ui::QuitGuardFlow::notConfiguredHintText)));
    EXPECT_FALSE(promptShown());
    EXPECT_EQ(quitRequests, 0);
    click(findTexts(QStringLiteral("好")).front());
    EXPECT_FALSE(showsText(QStringLiteral("無法退出")));
    EXPECT_TRUE(qmlMessages().isEmpty());
}

// Quitting mid-lesson asks first: cancel keeps everything; "解鎖並退出" unlocks the whole class
// (the unselected machine too) and only then asks for the password; "直接退出" leaves the class
// as it is.
TEST_F(QuitGuardTest, QuittingWithTheClassLockedAsksWhetherToUnlockFirst) {
    setPassword("correct horse");
    addClass(3);
    controller->setSelected(controller->peerNamed("PC-03")->id, false);
    controller->sendLock();
    loop.runPending();
    settle();
    pressCtrlQ();
    ASSERT_TRUE(showsText(QStringLiteral("仍有 2 台學生機被鎖定，要先解鎖嗎？")))
        << visibleTexts().join(QLatin1Char('|')).toStdString();
    EXPECT_FALSE(promptShown());
    grab("quit-lesson-question");
    click(QStringLiteral("quitLessonCancel"));
    EXPECT_FALSE(promptShown());
    EXPECT_TRUE(controller->isLocked());

    pressCtrlQ();
    ASSERT_TRUE(showsText(QStringLiteral("解鎖並退出")));
    click(findTexts(QStringLiteral("解鎖並退出")).front());
    loop.runPending();
    for (const auto& link : links->links)
        EXPECT_EQ(link->count(protocol::CommandType::unlock), 1u);
    EXPECT_FALSE(controller->isLocked());
    EXPECT_TRUE(promptShown()) << visibleTexts().join(QLatin1Char('|')).toStdString();
    click(findTexts(QStringLiteral("取消")).front());

    // Unlocked now: quitting goes straight to the password.
    pressCtrlQ();
    EXPECT_FALSE(showsText(QStringLiteral("課堂仍在進行")));
    EXPECT_TRUE(promptShown());
    click(findTexts(QStringLiteral("取消")).front());

    controller->sendLock();
    loop.runPending();
    settle();
    pressCtrlQ();
    click(QStringLiteral("quitLessonAsItIs"));
    EXPECT_TRUE(promptShown());
    EXPECT_TRUE(controller->isLocked());
    EXPECT_EQ(quitRequests, 0);
    EXPECT_TRUE(qmlMessages().isEmpty());
}

TEST_F(QuitGuardTest, AWrongPasswordKeepsTheConsoleRunning) {
    setPassword("correct horse");
    addClass(2);
    pressCtrlQ();
    ASSERT_TRUE(promptShown()) << visibleTexts().join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(showsText(
        QStringLiteral("「Kalvora 教師端」已啟用退出保護。\n請輸入管理員密碼以允許退出。\n\n（系統關機 / "
                       "重新啟動不受此限制）")));
    grab("quit-password-prompt");
    typeText(QStringLiteral("wrong horse"));
    pressKey(Qt::Key_Return);
    EXPECT_FALSE(promptShown());
    EXPECT_TRUE(showsText(QStringLiteral("密碼錯誤")));
    EXPECT_TRUE(showsText(QStringLiteral("無法退出。請再試一次。")));
    EXPECT_EQ(quitRequests, 0);
    EXPECT_FALSE(admin::QuitGuard::isAuthorizedToQuit());
    // The loop kept running underneath: the class is still there and answers.
    online("PC-03");
    EXPECT_EQ(controller->peers().size(), 3U);
    click(findTexts(QStringLiteral("好")).front());
    // Asking again prompts again; cancelling changes nothing.
    pressCtrlQ();
    ASSERT_TRUE(promptShown());
    click(findTexts(QStringLiteral("取消")).front());
    EXPECT_FALSE(promptShown());
    EXPECT_EQ(quitRequests, 0);
}

TEST_F(QuitGuardTest, TheRightPasswordQuitsWithoutASecondPrompt) {
    setPassword("correct horse");
    pressCtrlQ();
    ASSERT_TRUE(promptShown());
    auto* field = findItem(QStringLiteral("quitPasswordField"));
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->hasActiveFocus());
    EXPECT_EQ(field->property("placeholderText").toString(), QStringLiteral("管理員密碼"));
    typeText(QStringLiteral("correct horse"));
    pressKey(Qt::Key_Return);
    EXPECT_EQ(quitRequests, 1);
    EXPECT_TRUE(admin::QuitGuard::isAuthorizedToQuit());
    // Ended for good: the program exits with the status its login unit does not restart on.
    EXPECT_TRUE(scene->quitGuard().approvedWithPassword());
    EXPECT_FALSE(promptShown());
    // The termination that follows (here: the tray's quit) passes without asking again.
    for (QAction* a : scene->tray().menu()->actions()) {
        if (a->text() == QStringLiteral("退出 Kalvora"))
            a->trigger();
    }
    settle();
    EXPECT_EQ(quitRequests, 2);
    EXPECT_FALSE(promptShown());
}

TEST_F(QuitGuardTest, QuittingFromTheTrayWithTheWindowHiddenBringsThePromptToFront) {
    setPassword("correct horse");
    window()->hide();
    settle();
    for (QAction* a : scene->tray().menu()->actions()) {
        if (a->text() == QStringLiteral("退出 Kalvora"))
            a->trigger();
    }
    settle();
    EXPECT_TRUE(window()->isVisible());
    EXPECT_TRUE(promptShown());
    EXPECT_EQ(quitRequests, 0);
}

TEST_F(QuitGuardTest, ASignalOrPowerOffQuitsWithoutAPrompt) {
    setPassword("correct horse");
    scene->quitGuard().authorizeAndQuit();
    settle();
    EXPECT_EQ(quitRequests, 1);
    EXPECT_FALSE(promptShown());
    // Not the teacher's decision: the login unit may start the console again.
    EXPECT_FALSE(scene->quitGuard().approvedWithPassword());
}

}  // namespace
}  // namespace kalvora::testing
