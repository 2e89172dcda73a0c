// The lock as a student meets it: it covers every screen edge to edge, keys and clicks do not
// reach the window the student was using, it comes back above windows mapped over it or when
// another client unmaps it, and unlocking gives the desktop back. At the desk, the administrator
// password unlocks it through the emergency unlock's entry.
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <cstdlib>
#include <initializer_list>

#include "capture/H264Decoder.hpp"
#include "ui/student/LockWindow.hpp"
#include "ui/student/PictureView.hpp"
#include "ui/student/StudentTheme.hpp"
#include "ui/student/StudentUiFixture.hpp"
#include "ui/student/UnlockEntry.hpp"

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

    // Presses the keys in order and releases them in reverse, the way a chord such as Alt+F4 is
    // typed; returns the key events this window received for them (-1: a key is not on the
    // server's keyboard).
    int chord(std::initializer_list<xcb_keysym_t> keysyms) {
        drain();
        std::vector<xcb_keycode_t> keycodes;
        for (const xcb_keysym_t keysym : keysyms) {
            keycodes.push_back(keycodeOf(keysym));
            if (keycodes.back() == 0)
                return -1;
        }
        for (const xcb_keycode_t keycode : keycodes)
            xcb_test_fake_input(connection_, XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, XCB_NONE, 0,
                                0, 0);
        for (auto keycode = keycodes.rbegin(); keycode != keycodes.rend(); ++keycode)
            xcb_test_fake_input(connection_, XCB_KEY_RELEASE, *keycode, XCB_CURRENT_TIME, XCB_NONE,
                                0, 0, 0);
        sync();
        return drain();
    }
    // Types lower-case letters, digits and spaces key by key, '\b' being Backspace; returns the
    // key events this window received for them.
    int type(const std::string& text) {
        int received = 0;
        for (const char c : text) {
            const int got = chord({c == '\b' ? xcb_keysym_t{XK_BackSpace} : xcb_keysym_t(c)});
            if (got < 0)
                return got;
            received += got;
        }
        return received;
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
    xcb_keycode_t keycodeOf(xcb_keysym_t keysym) {
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto* reply = xcb_get_keyboard_mapping_reply(
            connection_,
            xcb_get_keyboard_mapping(connection_, setup->min_keycode,
                                     static_cast<std::uint8_t>(count)),
            nullptr);
        if (reply == nullptr)
            return 0;
        const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
        const int perKeycode = reply->keysyms_per_keycode;
        xcb_keycode_t found = 0;
        // The unshifted column first: a keysym can also sit in the second column of another key.
        for (int column = 0; column < std::min(perKeycode, 2) && found == 0; ++column) {
            for (int i = 0; i < count; ++i) {
                if (keysyms[i * perKeycode + column] == keysym) {
                    found = static_cast<xcb_keycode_t>(setup->min_keycode + i);
                    break;
                }
            }
        }
        std::free(reply);
        return found;
    }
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

// Whether the rows from `top` down show nothing but the lock's background.
bool plainBelow(const QImage& image, int top) {
    for (int y = top; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (!showsLockAt(image, x, y))
                return false;
        }
    }
    return true;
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

TEST_F(StudentLockTest, EmergencyUnlockTakesTheAdministratorPasswordAndLetsNoKeyThrough) {
    struct Case {
        const char* name;
        std::string stored;  // the administrator password the machine has; empty: none
        bool hookGiven;
        std::string typed;  // after Ctrl+Shift+U; '\b' is Backspace
        bool escape;        // Esc instead of Enter
        bool opens;
        std::string received;  // what the program is asked to check; empty: never asked
        bool unlocked;         // the program's answer
        std::string answer;
        bool teacherUnlocksFirst;  // the lock goes before the answer comes
        const char* shown;         // the line the lock window shows at the end
    };
    const std::string stored = "teacher 42";
    const Case cases[] = {
        {"right password", stored, true, "teacher 42x\b", false, true, "teacher 42", true, "已解鎖",
         false, "已解鎖"},
        {"wrong password", stored, true, "guess", false, true, "guess", false,
         "密碼錯誤，還可再試 3 次", false, "密碼錯誤，還可再試 3 次"},
        {"teacher unlocks while it is checked", stored, true, "teacher 42", false, true,
         "teacher 42", true, "已解鎖", true, ""},
        {"no password stored", "", true, "teacher 42", false, false, "", false, "", false,
         ui::UnlockEntry::notConfiguredText},
        {"Esc cancels", stored, true, "teac", true, true, "", false, "", false, ""},
        {"no emergency unlock in this program", stored, false, "teacher 42", false, false, "",
         false, "", false, ""},
    };
    // The desktop's own ways out, none of which may act while the entry is open.
    const std::initializer_list<xcb_keysym_t> desktopShortcuts[] = {
        {XK_Alt_L, XK_F4},
        {XK_Alt_L, XK_Tab},
        {XK_Super_L},
        {XK_Control_L, XK_Alt_L, XK_BackSpace},
    };
    OtherClient editor(StudentUiEnvironment::instance().server->displayName(), 100, 100, 600, 400);
    ASSERT_TRUE(editor.ok());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        adminPassword = c.stored;
        unlockTries.clear();
        unlockAnswer = nullptr;
        std::unique_ptr<ui::QtStudentScreen> withoutHook;
        if (!c.hookGiven) {
            auto hooks = fakeHooks();
            hooks.emergencyUnlock = nullptr;
            withoutHook = std::make_unique<ui::QtStudentScreen>(std::move(hooks), [] {});
        }
        ui::QtStudentScreen& lock = withoutHook ? *withoutHook : *screen;
        editor.takeFocus();
        lock.showLock("數學課小考中，請專心看白板");
        ASSERT_TRUE(waitFor([&] { return lock.inputGrabbed(); }));
        settle();

        EXPECT_EQ(editor.chord({XK_Control_L, XK_Shift_L, XK_u}), 0);
        EXPECT_EQ(editor.type(c.typed), 0);
        settle();
        const ui::UnlockEntry& entry = lock.lockWindows().front()->unlockEntry();
        const int length = static_cast<int>(c.typed.size()) -
                           2 * static_cast<int>(std::count(c.typed.begin(), c.typed.end(), '\b'));
        // The keys reach the X server at once and the window a moment later: waited for.
        if (c.opens) {
            ASSERT_TRUE(
                waitFor([&] { return entry.isOpen() && entry.typedLength() == length; }, 3000));
        }
        ASSERT_EQ(entry.isOpen(), c.opens);
        if (c.opens) {
            EXPECT_EQ(entry.typedLength(), length);
            for (const auto& keys : desktopShortcuts)
                EXPECT_EQ(editor.chord(keys), 0) << "a desktop shortcut reached the window below";
            settle();
            EXPECT_TRUE(entry.isOpen());
            EXPECT_EQ(entry.typedLength(), length);
        }
        EXPECT_EQ(editor.chord({c.escape ? xcb_keysym_t{XK_Escape} : xcb_keysym_t{XK_Return}}), 0);
        settle();

        if (c.received.empty()) {
            if (c.opens) {
                EXPECT_TRUE(waitFor([&] { return !entry.isOpen(); }, 3000));
            }
            EXPECT_TRUE(unlockTries.empty());
            EXPECT_FALSE(entry.isOpen());
            EXPECT_EQ(entry.typedLength(), 0);
            EXPECT_EQ(entry.message(), QString::fromUtf8(c.shown));
            EXPECT_TRUE(lock.locked());
        } else {
            ASSERT_TRUE(waitFor([&] { return !unlockTries.empty(); }, 3000));
            EXPECT_EQ(unlockTries, std::vector<std::string>{c.received});
            // While the program checks, the typed password is gone and keys do nothing.
            EXPECT_TRUE(entry.waiting());
            EXPECT_EQ(entry.typedLength(), 0);
            EXPECT_EQ(editor.type("zz") + editor.chord({XK_Return}), 0);
            settle();
            EXPECT_EQ(unlockTries.size(), 1u);
            EXPECT_EQ(entry.typedLength(), 0);

            if (c.teacherUnlocksFirst) {
                lock.hideLock();
                settle();
            }
            unlockAnswer(c.unlocked, c.answer);
            settle();
            if (!c.teacherUnlocksFirst) {
                EXPECT_FALSE(entry.waiting());
                EXPECT_EQ(entry.message(), QString::fromUtf8(c.shown));
                EXPECT_EQ(entry.messageIsFailure(), !c.unlocked);
                if (c.unlocked) {
                    // What the program does once the password was right.
                    lock.hideLock();
                    settle();
                } else {
                    // Another try can be typed at once.
                    EXPECT_EQ(editor.type("abc"), 0);
                    settle();
                    EXPECT_EQ(entry.typedLength(), 3);
                    QImage shot;
                    EXPECT_TRUE(waitFor(
                        [&] {
                            shot = rootShot();
                            return !plainBelow(shot, server().height() / 2 + 90);
                        },
                        3000))
                        << "the entry is not drawn";
                    keep(shot, "lock-emergency-unlock");
                }
            }
            EXPECT_EQ(lock.locked(), !c.unlocked);
        }

        lock.hideLock();
        settle();
        editor.takeFocus();
        EXPECT_EQ(editor.typeAndClick(), 4) << "the desktop did not come back";
    }
}

TEST_F(StudentLockTest, AnEntryLeftAloneClosesAndALateAnswerChangesNothing) {
    adminPassword = "teacher 42";
    ui::UnlockEntry entry(
        fakeHooks(), [] {}, 200);
    const auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers, const QString& text) {
        QKeyEvent event(QEvent::KeyPress, key, modifiers, text);
        entry.keyPressed(event);
    };
    const auto openAndType = [&] {
        press(Qt::Key_U, Qt::ControlModifier | Qt::ShiftModifier, QStringLiteral("\x15"));
        press(Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
        EXPECT_TRUE(entry.isOpen());
        EXPECT_EQ(entry.typedLength(), 1);
    };

    openAndType();
    EXPECT_TRUE(waitFor([&] { return !entry.isOpen(); }, 3000));
    EXPECT_EQ(entry.typedLength(), 0);

    // A program that never answers does not leave the entry waiting for ever.
    openAndType();
    press(Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    ASSERT_TRUE(entry.waiting());
    EXPECT_TRUE(waitFor([&] { return !entry.isOpen(); }, 3000));
    unlockAnswer(false, "密碼錯誤，還可再試 4 次");
    EXPECT_FALSE(entry.isOpen());
    EXPECT_TRUE(entry.message().isEmpty());
}

}  // namespace kalvora::testing
