// The tray: its icon and tooltip follow the teacher's connection, and its quit item ends the
// program only with the administrator password the teacher set.
#include <QAction>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>

#include "ui/student/StudentTray.hpp"
#include "ui/student/StudentUiFixture.hpp"

namespace kalvora::testing {

namespace {

// Skips separators, so comparisons see only the real items, in menu order.
QStringList menuTexts(const QMenu& menu) {
    QStringList texts;
    for (const QAction* action : menu.actions()) {
        if (!action->isSeparator())
            texts.append(action->text());
    }
    return texts;
}

// Matches on the tray's own quit text; it returns null when no item matches, and callers assert
// against that.
QAction* quitItem(const QMenu& menu) {
    for (QAction* action : menu.actions()) {
        if (action->text() == QString::fromUtf8(ui::StudentTray::quitItemText))
            return action;
    }
    return nullptr;
}

}  // namespace

using StudentTrayTest = StudentUiTest;

TEST_F(StudentTrayTest, IconTooltipAndMenuSayWhetherATeacherIsConnected) {
    auto& tray = screen->tray();
    // Taken while no teacher is connected, so this is the disconnected icon the later checks
    // compare against.
    const auto before = tray.icon().pixmap(32).toImage();
    screen->setTeacherConnected(true, "王老師（10.254.0.1）");
    settle();
    EXPECT_TRUE(tray.teacherConnected());
    EXPECT_EQ(tray.toolTip(), QStringLiteral("Kalvora 學生端\n已連線老師：王老師（10.254.0.1）"));
    // Emitted by hand before the items are read, as opening the menu would, so whatever the tray
    // does on opening has already run.
    tray.menu()->aboutToShow();
    EXPECT_EQ(menuTexts(*tray.menu()),
              QStringList({QStringLiteral("Kalvora 學生端"),
                           QStringLiteral("已連線老師：王老師（10.254.0.1）"),
                           QString::fromUtf8(ui::StudentTray::quitItemText)}));
    EXPECT_NE(tray.icon().pixmap(32).toImage(), before);

    screen->setTeacherConnected(false, "連線中斷");
    settle();
    EXPECT_EQ(tray.statusText(), QStringLiteral("未連線老師（連線中斷）"));
    // A disconnect brings back exactly the disconnected icon, not just any other one.
    EXPECT_EQ(tray.icon().pixmap(32).toImage(), before);

    // The name is the teacher's own text: shown as written, neither as markup nor with '&'
    // taken for a shortcut mark.
    screen->setTeacherConnected(true, "<b>R&D</b>");
    settle();
    // The panel tooltip is rich text: '<', '>' and '&' become entities, and the line break becomes
    // <br>, where the plain tooltip uses '\n'.
    EXPECT_EQ(tray.panelToolTip(),
              QStringLiteral("<qt>Kalvora 學生端<br>已連線老師：&lt;b&gt;R&amp;D&lt;/b&gt;</qt>"));
    tray.menu()->aboutToShow();
    // A menu item is not markup, so the brackets stay as written; only '&' is doubled, so that Qt
    // draws it instead of treating it as a shortcut mark.
    EXPECT_EQ(tray.menu()->actions().at(1)->text(), QStringLiteral("已連線老師：<b>R&&D</b>"));
}

TEST_F(StudentTrayTest, TheStudentIsToldWhileTheTeacherWatchesOrShowsTheScreen) {
    auto& tray = screen->tray();
    screen->setTeacherConnected(true, "王老師");
    // Watching and showing each add their own line, in that order, after the teacher line.
    // Clearing both brings back the two-line tooltip.
    screen->setWatched(true);
    settle();
    EXPECT_TRUE(tray.watched());
    EXPECT_EQ(tray.toolTip(), QStringLiteral("Kalvora 學生端\n已連線老師：王老師\n老師正在檢視你的畫面"));
    screen->setShownToClass(true);
    settle();
    tray.menu()->aboutToShow();
    EXPECT_EQ(menuTexts(*tray.menu()),
              QStringList({QStringLiteral("Kalvora 學生端"), QStringLiteral("已連線老師：王老師"),
                           QStringLiteral("老師正在檢視你的畫面"), QStringLiteral("你的畫面正在向全班展示"),
                           QString::fromUtf8(ui::StudentTray::quitItemText)}));
    screen->setShownToClass(false);
    screen->setWatched(false);
    settle();
    EXPECT_EQ(tray.toolTip(), QStringLiteral("Kalvora 學生端\n已連線老師：王老師"));
}

TEST_F(StudentTrayTest, TheIconDocksInAPanelThatStartsAfterTheProgram) {
    // At login the student program may well start before the desktop's panel.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        GTEST_SKIP() << "a tray is already running on this display";
    // With no tray on the display, install() fails and the icon has no geometry yet. The later
    // wait checks that the icon docks without another install() call.
    EXPECT_FALSE(screen->tray().install());
    settle();
    EXPECT_FALSE(screen->tray().iconGeometry().isValid());
    // The panel runs on the private server's display; started() is false when its program cannot
    // run there.
    TrayPanel panel(server().displayName());
    if (!panel.started())
        GTEST_SKIP() << "trayer is not installed";
    EXPECT_TRUE(waitFor([&] { return screen->tray().iconGeometry().isValid(); }))
        << "the icon never appeared in the panel";
}

TEST_F(StudentTrayTest, QuittingNeedsTheAdministratorPassword) {
    struct Case {
        const char* name;
        std::string configured;  // empty: none set
        const char* typed;       // nullptr: no prompt expected
        bool quits;
        const char* notice;
    };
    // With no password set, no prompt opens at all. An empty answer against a set password counts
    // as wrong, because quitAllowed compares the strings exactly.
    const Case cases[] = {
        {"no password set", "", nullptr, false, ui::StudentTray::notConfiguredText},
        {"wrong password", "s3cret-Teacher", "guess", false, ui::StudentTray::wrongPasswordText},
        {"empty password", "s3cret-Teacher", "", false, ui::StudentTray::wrongPasswordText},
        {"right password", "s3cret-Teacher", "s3cret-Teacher", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture lives across all cases of this test, so the password and the quit count are
        // reset each round.
        adminPassword = c.configured;
        quits = 0;
        auto& tray = screen->tray();
        QAction* item = quitItem(*tray.menu());
        ASSERT_NE(item, nullptr);
        item->trigger();
        // Lets the prompt or notice that the trigger opened become visible before it is checked.
        settle();
        if (c.typed == nullptr) {
            EXPECT_EQ(tray.prompt(), nullptr);
        } else {
            ASSERT_NE(tray.prompt(), nullptr);
            EXPECT_TRUE(tray.prompt()->isVisible());
            EXPECT_EQ(tray.prompt()->textEchoMode(), QLineEdit::Password);
            tray.prompt()->setTextValue(QString::fromUtf8(c.typed));
            tray.prompt()->accept();
            settle();
            // Once answered, the tray lets go of its prompt, so the next case starts without one.
            EXPECT_EQ(tray.prompt(), nullptr);
        }
        EXPECT_EQ(quits, c.quits ? 1 : 0);
        if (c.notice != nullptr) {
            ASSERT_NE(tray.notice(), nullptr);
            EXPECT_EQ(tray.notice()->text(), QString::fromUtf8(c.notice));
            // Closed so the next case's notice check does not see this one.
            tray.notice()->close();
            settle();
        } else {
            EXPECT_EQ(tray.notice(), nullptr);
        }
    }
}

}  // namespace kalvora::testing
