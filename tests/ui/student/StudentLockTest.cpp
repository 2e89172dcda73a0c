// The lock as a student meets it: it covers every screen edge to edge, keys and clicks do not
// reach the window the student was using, it comes back above windows mapped over it or when
// another client unmaps it, and unlocking gives the desktop back.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <cstdlib>

#include "capture/H264Decoder.hpp"
#include "ui/student/LockWindow.hpp"
#include "ui/student/PictureView.hpp"
#include "ui/student/StudentTheme.hpp"
#include "ui/student/StudentUiFixture.hpp"

namespace kalvora::testing {

namespace {

constexpr std::uint32_t red = 0xd02020;
constexpr std::uint32_t green = 0x20c040;

// Another program on the student's desktop: an ordinary window on a connection of its own that
// counts the keys and clicks it receives. XTEST input is sent through the same connection, the
// way a student's keyboard and mouse reach the server.
class OtherClient {
  public:
    OtherClient(const std::string& display, int x, int y, int width, int height) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection_) != 0)
            return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        window_ = xcb_generate_id(connection_);
        const std::uint32_t values[] = {
            0x2060d0, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                          XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root_,
                          static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                          static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        xcb_map_window(connection_, window_);
        sync();
        centreX_ = x + width / 2;
        centreY_ = y + height / 2;
    }
    ~OtherClient() { xcb_disconnect(connection_); }
    bool ok() const { return window_ != 0 && xcb_connection_has_error(connection_) == 0; }

    // Focus on this window and the pointer over it, as when the student works in it.
    void takeFocus() {
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        xcb_warp_pointer(connection_, XCB_WINDOW_NONE, root_, 0, 0, 0, 0,
                         static_cast<std::int16_t>(centreX_), static_cast<std::int16_t>(centreY_));
        sync();
    }
    // Types "a" and clicks the left button at the window's centre; returns the key and button
    // events this window received for it.
    int typeAndClick() {
        drain();
        constexpr std::uint8_t keycodeA = 38;
        xcb_test_fake_input(connection_, XCB_KEY_PRESS, keycodeA, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                            0);
        xcb_test_fake_input(connection_, XCB_KEY_RELEASE, keycodeA, XCB_CURRENT_TIME, XCB_NONE, 0,
                            0, 0);
        xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_,
                            static_cast<std::int16_t>(centreX_),
                            static_cast<std::int16_t>(centreY_), 0);
        xcb_test_fake_input(connection_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(connection_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                            0);
        // Events caused by a request are queued before the reply to a later round trip.
        sync();
        return drain();
    }

    // What an open menu or a screensaver of another program does: holds the keyboard.
    bool grabKeyboard() {
        auto* reply =
            xcb_grab_keyboard_reply(connection_,
                                    xcb_grab_keyboard(connection_, 0, window_, XCB_CURRENT_TIME,
                                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                    nullptr);
        const bool held = reply != nullptr && reply->status == XCB_GRAB_STATUS_SUCCESS;
        std::free(reply);
        return held;
    }
    void ungrabKeyboard() {
        xcb_ungrab_keyboard(connection_, XCB_CURRENT_TIME);
        sync();
    }

  private:
    void sync() {
        std::free(
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }
    int drain() {
        int input = 0;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            switch (event->response_type & 0x7f) {
                case XCB_KEY_PRESS:
                case XCB_KEY_RELEASE:
                case XCB_BUTTON_PRESS:
                case XCB_BUTTON_RELEASE:
                    ++input;
                    break;
                default:
                    break;
            }
            std::free(event);
        }
        return input;
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_window_t window_ = 0;
    int centreX_ = 0;
    int centreY_ = 0;
};

// Whether no pixel of `image` is near `colour`.
bool free_of(const QImage& image, QRgb colour) {
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (near(row[x], colour, 24))
                return false;
        }
    }
    return true;
}

bool showsLockAt(const QImage& image, int x, int y) {
    return near(image.pixel(x, y), ui::StudentTheme::background().rgb(), 2);
}

// The lock's background in all four corners and in the middle of each edge.
void expectLockEdgeToEdge(const QImage& image, QRect area) {
    const int r = area.right();
    const int b = area.bottom();
    const int cx = area.center().x();
    const int cy = area.center().y();
    for (const QPoint p : {QPoint(area.left(), area.top()), QPoint(r, area.top()),
                           QPoint(area.left(), b), QPoint(r, b), QPoint(cx, area.top()),
                           QPoint(cx, b), QPoint(area.left(), cy), QPoint(r, cy)}) {
        EXPECT_TRUE(showsLockAt(image, p.x(), p.y()))
            << "(" << p.x() << "," << p.y() << ") is #" << std::hex << image.pixel(p);
    }
}

}  // namespace

using StudentLockTest = StudentUiTest;

TEST_F(StudentLockTest, CoversTheWholeScreenOverOtherWindowsAndUnlockGivesItBack) {
    const xcb_window_t below =
        server().createWindow(0, 0, server().width(), server().height(), red);
    screen->showLock("數學課小考中，請專心看白板");
    ASSERT_TRUE(waitFor([&] { return screen->locked() && screen->inputGrabbed(); }));
    ASSERT_EQ(screen->lockWindows().size(), 1u);

    QImage locked = rootShot();
    keep(locked, "lock");
    expectLockEdgeToEdge(locked, QRect(0, 0, server().width(), server().height()));
    EXPECT_TRUE(free_of(locked, red)) << "the window below shows through";

    // Locking again only changes the text.
    screen->showLock("請等候老師");
    settle();
    ASSERT_EQ(screen->lockWindows().size(), 1u);
    EXPECT_EQ(screen->lockWindows().front()->text(), QStringLiteral("請等候老師"));

    screen->hideLock();
    settle();
    EXPECT_FALSE(screen->locked());
    EXPECT_FALSE(screen->inputGrabbed());
    const QImage unlocked = rootShot();
    EXPECT_TRUE(near(unlocked.pixel(server().width() / 2, server().height() / 2), red, 24));
    server().destroyWindow(below);
}

TEST_F(StudentLockTest, KeysAndClicksDoNotReachTheWindowBelowUntilUnlocked) {
    OtherClient editor(StudentUiEnvironment::instance().server->displayName(), 100, 100, 600, 400);
    ASSERT_TRUE(editor.ok());
    editor.takeFocus();
    ASSERT_EQ(editor.typeAndClick(), 4) << "the window must get input before the lock";

    screen->showLock("");
    ASSERT_TRUE(waitFor([&] { return screen->inputGrabbed(); }));
    settle();
    EXPECT_EQ(editor.typeAndClick(), 0);
    // Focus moved back by the student (a shortcut of their desktop would do it) changes nothing
    // while the grab holds.
    editor.takeFocus();
    EXPECT_EQ(editor.typeAndClick(), 0);

    screen->hideLock();
    settle();
    editor.takeFocus();
    EXPECT_EQ(editor.typeAndClick(), 4);
}

TEST_F(StudentLockTest, ComesBackAboveAWindowMappedOverItAndAfterBeingUnmapped) {
    screen->showLock("");
    ASSERT_TRUE(waitFor([&] { return screen->inputGrabbed(); }));
    const int cx = server().width() / 2;
    const int cy = server().height() / 2;
    // A point of the lock's plain background (the centre has its headline) inside the window
    // mapped over it below.
    const int x = cx - 190;
    const int y = cy + 140;

    // Another client's always-on-top window appears over the lock.
    const xcb_window_t intruder = server().createWindow(cx - 200, cy - 150, 400, 300, green);
    EXPECT_TRUE(waitFor([&] { return showsLockAt(rootShot(), x, y); }, 3000))
        << "the lock did not rise above a window mapped over it";
    server().destroyWindow(intruder);

    // Another client unmaps the lock window itself (xdotool windowunmap would do it): the lock
    // maps it again and takes the grabs back.
    const auto window = static_cast<xcb_window_t>(screen->lockWindows().front()->winId());
    xcb_unmap_window(server().connection(), window);
    server().sync();
    EXPECT_TRUE(waitFor([&] { return showsLockAt(rootShot(), x, y); }, 3000))
        << "the lock did not come back after being unmapped";
    EXPECT_TRUE(waitFor([&] { return screen->inputGrabbed(); }, 3000));
}

TEST_F(StudentLockTest, AGrabAnotherProgramHoldsIsTakenOverOnceItIsReleased) {
    OtherClient menu(StudentUiEnvironment::instance().server->displayName(), 100, 100, 200, 200);
    ASSERT_TRUE(menu.ok());
    ASSERT_TRUE(menu.grabKeyboard());
    screen->showLock("");
    ASSERT_TRUE(waitFor([&] { return screen->locked(); }));
    settle();
    // The lock shows but cannot hold the keyboard yet; it keeps trying.
    EXPECT_FALSE(screen->inputGrabbed());

    menu.ungrabKeyboard();
    EXPECT_TRUE(waitFor([&] { return screen->inputGrabbed(); }, 3000));
    menu.takeFocus();
    EXPECT_EQ(menu.typeAndClick(), 0);
}

TEST_F(StudentLockTest, StaysAboveTheBroadcastViewer) {
    FlatPicture white(64, 36, 235, 128, 128);
    screen->openViewer();
    screen->showPicture(white.picture);
    ASSERT_TRUE(waitFor([&] { return screen->viewer() && screen->viewer()->pictureDrawn(); }));
    screen->showLock("");
    ASSERT_TRUE(waitFor([&] { return screen->inputGrabbed(); }));
    expectLockEdgeToEdge(rootShot(), QRect(0, 0, server().width(), server().height()));
    // A broadcast that starts while locked opens under the lock.
    screen->closeViewer();
    screen->openViewer();
    screen->showPicture(white.picture);
    settle();
    ASSERT_TRUE(waitFor([&] { return screen->viewer() && screen->viewer()->pictureDrawn(); }));
    expectLockEdgeToEdge(rootShot(), QRect(0, 0, server().width(), server().height()));
}

TEST_F(StudentLockTest, EveryScreenIsCoveredAlsoOneAddedWhileLocked) {
    screen->showLock("");
    ASSERT_TRUE(waitFor([&] { return screen->inputGrabbed(); }));
    ASSERT_EQ(screen->lockWindows().size(), 1u);

    // A second monitor comes up during the lesson (a projector plugged in).
    const int half = server().width() / 2;
    server().setMonitor("LEFT", 0, 0, half, server().height(), true, true);
    server().setMonitor("RIGHT", half, 0, server().width() - half, server().height(), false);
    if (!waitFor([] { return QGuiApplication::screens().size() == 2; }, 3000)) {
        GTEST_SKIP() << "Qt reports " << QGuiApplication::screens().size()
                     << " screen(s) for two RandR monitors on this X server";
    }
    ASSERT_TRUE(
        waitFor([&] { return screen->lockWindows().size() == 2 && screen->inputGrabbed(); }));
    const QImage image = rootShot();
    keep(image, "lock-two-screens");
    expectLockEdgeToEdge(image, QRect(0, 0, half, server().height()));
    expectLockEdgeToEdge(image, QRect(half, 0, server().width() - half, server().height()));
}

}  // namespace kalvora::testing
