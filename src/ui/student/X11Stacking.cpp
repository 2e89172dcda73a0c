/*
 * Works on Qt's own xcb connection to hold input and stacking for the lock's windows.
 * x11Connection returns that connection, or null off X11, and every function that needs it returns
 * early on null. X11InputGrab::grab asks the server for both the keyboard grab and the pointer
 * grab on one window and reports which succeeded; release drops both. Once active,
 * X11StackingGuard widens the root window's event mask to substructure notifications and filters
 * native events, calling `changed` when a window not in `ours` is mapped, configured or
 * circulated; the caller answers by calling raise.
 */
#include "ui/student/X11Stacking.hpp"

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <algorithm>
#include <cstdlib>
#include <memory>

namespace kalvora::ui {

namespace {

// xcb allocates its replies with malloc, so unique_ptr releases them through free.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

xcb_window_t rootOf(xcb_connection_t* connection) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const auto screens = xcb_setup_roots_iterator(setup);
    // Only the first screen's root is used; a setup that lists no screens yields XCB_WINDOW_NONE.
    return screens.rem > 0 ? screens.data->root : xcb_window_t{XCB_WINDOW_NONE};
}

}  // namespace

xcb_connection_t* x11Connection() {
    auto* application = qGuiApp;
    if (application == nullptr)
        return nullptr;
    auto* x11 = application->nativeInterface<QNativeInterface::QX11Application>();
    return x11 != nullptr ? x11->connection() : nullptr;
}

X11InputGrab::Result X11InputGrab::grab(WId window) {
    xcb_connection_t* connection = x11Connection();
    // With no connection or a null window both flags stay false, so held() is false and the caller
    // tries again later.
    if (connection == nullptr || window == 0)
        return {};
    const auto target = static_cast<xcb_window_t>(window);
    // Both requests go out before either answer is read: one round trip.
    const auto keyboardCookie = xcb_grab_keyboard(connection, 0, target, XCB_CURRENT_TIME,
                                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    const auto pointerCookie =
        xcb_grab_pointer(connection, 0, target,
                         XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                             XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_ENTER_WINDOW |
                             XCB_EVENT_MASK_LEAVE_WINDOW,
                         XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_WINDOW_NONE, XCB_CURSOR_NONE,
                         XCB_CURRENT_TIME);
    Reply<xcb_grab_keyboard_reply_t> keyboard(
        xcb_grab_keyboard_reply(connection, keyboardCookie, nullptr));
    Reply<xcb_grab_pointer_reply_t> pointer(
        xcb_grab_pointer_reply(connection, pointerCookie, nullptr));
    // A missing reply counts as not grabbed, the same as any status other than success.
    return {keyboard && keyboard->status == XCB_GRAB_STATUS_SUCCESS,
            pointer && pointer->status == XCB_GRAB_STATUS_SUCCESS};
}

void X11InputGrab::release() {
    xcb_connection_t* connection = x11Connection();
    if (connection == nullptr)
        return;
    xcb_ungrab_keyboard(connection, XCB_CURRENT_TIME);
    xcb_ungrab_pointer(connection, XCB_CURRENT_TIME);
    // No reply is awaited here, so the flush is what sends both ungrab requests out of the output
    // buffer.
    xcb_flush(connection);
}

X11StackingGuard::X11StackingGuard(std::function<std::vector<WId>()> ours,
                                   std::function<void()> changed)
    : ours_(std::move(ours)), changed_(std::move(changed)) {}

X11StackingGuard::~X11StackingGuard() {
    setActive(false);
}

void X11StackingGuard::setActive(bool active) {
    // A repeated call with the same state does nothing, so previousRootMask_ is never overwritten
    // by the already widened mask.
    if (active == active_)
        return;
    xcb_connection_t* connection = x11Connection();
    if (connection == nullptr)
        return;
    const xcb_window_t root = rootOf(connection);
    if (active) {
        // Qt listens on the root window too: add to its mask rather than replace it.
        Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
            connection, xcb_get_window_attributes(connection, root), nullptr));
        // If the attributes cannot be read, the saved mask is 0, and deactivating later writes 0
        // back as this client's root mask.
        previousRootMask_ = attributes ? attributes->your_event_mask : 0;
        const std::uint32_t mask = previousRootMask_ | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
        QCoreApplication::instance()->installNativeEventFilter(this);
    } else {
        QCoreApplication::instance()->removeNativeEventFilter(this);
        const std::uint32_t mask = previousRootMask_;
        xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
    }
    xcb_flush(connection);
    // active_ changes only after the requests went out; with no connection it keeps its old value,
    // so a later call tries again.
    active_ = active;
}

void X11StackingGuard::raise(const std::vector<WId>& windows) {
    xcb_connection_t* connection = x11Connection();
    if (connection == nullptr)
        return;
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    for (const WId window : windows) {
        // Any client may unmap our window (which also ends a grab on it); mapping a mapped
        // window does nothing.
        xcb_map_window(connection, static_cast<xcb_window_t>(window));
        // Each window is raised to the top in turn, so the last one in the list ends highest.
        xcb_configure_window(connection, static_cast<xcb_window_t>(window),
                             XCB_CONFIG_WINDOW_STACK_MODE, &above);
    }
    xcb_flush(connection);
}

bool X11StackingGuard::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (!active_ || eventType != "xcb_generic_event_t" || message == nullptr)
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    xcb_window_t window = XCB_WINDOW_NONE;
    // The high bit marks events that another client sent with SendEvent; masking it handles those
    // like events from the server.
    switch (event->response_type & 0x7f) {
        case XCB_MAP_NOTIFY:
            window = reinterpret_cast<const xcb_map_notify_event_t*>(event)->window;
            break;
        case XCB_CONFIGURE_NOTIFY:
            window = reinterpret_cast<const xcb_configure_notify_event_t*>(event)->window;
            break;
        case XCB_CIRCULATE_NOTIFY:
            window = reinterpret_cast<const xcb_circulate_notify_event_t*>(event)->window;
            break;
        default:
            return false;
    }
    const auto ours = ours_();
    // Notifications about our own windows, including those raise itself causes, do not call
    // changed, so raising does not start another round.
    if (std::find(ours.begin(), ours.end(), static_cast<WId>(window)) == ours.end() && changed_)
        changed_();
    return false;  // Qt still sees every event
}

}  // namespace kalvora::ui
