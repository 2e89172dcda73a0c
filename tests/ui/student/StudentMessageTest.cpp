// The teacher's message as a student meets it: a window above everything, the broadcast viewer
// included, closed only by its 確定; while the screen is locked the same card on the lock, whose
// button the student can press though the lock holds the pointer, and the time left of a lock for
// a while under the lock's text.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QDateTime>

#include "ui/DesktopTestDisplay.hpp"
#include "ui/student/LockWindow.hpp"
#include "ui/student/PictureView.hpp"
#include "ui/student/StudentUiFixture.hpp"
#include "ui/student/TeacherNote.hpp"

namespace kalvora::testing {
namespace {

class StudentMessageTest : public StudentUiTest {
  protected:
    // A click of the student's mouse at a point of the screen.
    void clickAt(QPointF point) {
        auto* c = server().connection();
        xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, server().root(),
                            static_cast<std::int16_t>(point.x()),
                            static_cast<std::int16_t>(point.y()), 0);
        xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        server().sync();
        settle();
    }
    static double now() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000; }
};

TEST_F(StudentMessageTest, AMessageShowsAboveTheViewerUntilItsButtonIsPressed) {
    FlatPicture white(64, 36, 235, 128, 128);
    screen->openViewer();
    screen->showPicture(white.picture);
    ASSERT_TRUE(waitFor([&] { return screen->viewer() && screen->viewer()->pictureDrawn(); }));

    // Markup is only text: the student reads exactly what the teacher typed.
    const std::string text = "請把作業存到桌面的「作業」資料夾。\n<b>不是粗體</b> & <img src=x>";
    EXPECT_TRUE(screen->showMessage("王老師", text));
    ASSERT_TRUE(waitFor([&] { return screen->noteWindow() && screen->noteWindow()->isExposed(); }));
    EXPECT_EQ(screen->noteWindow()->note().text, QString::fromStdString(text));
    settle();
    keep(rootShot(), "message");

    // A stray click elsewhere leaves it; 確定 closes it.
    const QRect frame = screen->noteWindow()->geometry();
    clickAt(frame.topLeft() + QPointF(10, 10));
    EXPECT_TRUE(screen->note());
    clickAt(frame.topLeft() + screen->noteWindow()->buttonRect().center());
    EXPECT_TRUE(waitFor([&] { return !screen->note() && !screen->noteWindow(); }));
}

TEST_F(StudentMessageTest, OnTheLockTheMessageIsAnsweredThereAndTheTimeLeftIsShown) {
    screen->setLockEnds(now() + 600);
    screen->showLock("請專心聽老師講解");
    ASSERT_TRUE(waitFor([&] { return screen->locked() && screen->inputGrabbed(); }));
    ui::LockWindow* lock = screen->lockWindows().front();
    EXPECT_TRUE(lock->timeLeftText().startsWith(QStringLiteral("剩餘時間 9:5")) ||
                lock->timeLeftText().startsWith(QStringLiteral("剩餘時間 10:00")))
        << lock->timeLeftText().toStdString();

    screen->showMessage("王老師", "五分鐘後開始小考");
    ASSERT_TRUE(waitFor([&] { return lock->note().has_value(); }));
    EXPECT_FALSE(screen->noteWindow()) << "a window of its own could not be clicked under the grab";
    settle();
    keep(rootShot(), "message-on-lock");

    clickAt(lock->geometry().topLeft() + lock->noteButtonRect().center());
    EXPECT_TRUE(waitFor([&] { return !screen->note() && !lock->note(); }));
    EXPECT_TRUE(screen->locked());

    // A message still open when the lock lifts stays on the desktop in its own window.
    screen->showMessage("王老師", "下課前記得存檔");
    ASSERT_TRUE(waitFor([&] { return lock->note().has_value(); }));
    screen->hideLock();
    EXPECT_TRUE(waitFor([&] { return !screen->locked() && screen->noteWindow(); }));
    screen->dismissNote();
    settle();
    EXPECT_FALSE(screen->noteWindow());
}

}  // namespace
}  // namespace kalvora::testing
