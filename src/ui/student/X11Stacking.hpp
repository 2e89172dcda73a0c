#pragma once

#include <QAbstractNativeEventFilter>
#include <QWindow>
#include <functional>
#include <vector>

struct xcb_connection_t;

namespace kalvora::ui {

// Qt's own X connection, or none when the program does not run on X11 (Wayland): then no
// grab or restacking is possible and the callers say so in the log.
xcb_connection_t* x11Connection();

// The keyboard and pointer grabbed for one window on Qt's X connection, so every key and click
// of the session goes to it whichever window is under the pointer or had the focus. Qt's own
// grab helpers report nothing when another client holds a grab (a menu that is open, a
// screensaver), so each attempt here reads the server's answer; the caller retries until held.
class X11InputGrab {
  public:
    struct Result {
        bool keyboard = false;
        bool pointer = false;
        bool held() const { return keyboard && pointer; }
    };
    // One attempt at both grabs; grabbing what is already held again is harmless.
    static Result grab(WId window);
    static void release();
};

// Keeps a set of our override-redirect windows above every other window: listens on the root
// window for other windows being mapped or restacked and then raises ours again (in the given
// order, last on top). GUI thread only.
class X11StackingGuard : public QAbstractNativeEventFilter {
  public:
    // `ours` lists our windows bottom to top; `changed` runs when another window may now be above
    // them (the caller raises through raise(), possibly after coalescing).
    X11StackingGuard(std::function<std::vector<WId>()> ours, std::function<void()> changed);
    ~X11StackingGuard() override;
    X11StackingGuard(const X11StackingGuard&) = delete;
    X11StackingGuard& operator=(const X11StackingGuard&) = delete;

    // Starts or stops listening on the root window.
    void setActive(bool active);
    bool active() const { return active_; }
    // Maps `windows` again where another client unmapped them and raises them, bottom to top.
    static void raise(const std::vector<WId>& windows);

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

  private:
    std::function<std::vector<WId>()> ours_;
    std::function<void()> changed_;
    bool active_ = false;
    unsigned int previousRootMask_ = 0;
};

}  // namespace kalvora::ui
