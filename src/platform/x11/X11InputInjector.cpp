#include "platform/x11/X11InputInjector.hpp"

#include <xcb/xtest.h>

#include "platform/x11/XcbReply.hpp"

namespace kalvora::platform {

std::unique_ptr<X11InputInjector> X11InputInjector::open(const std::string& displayName) {
    auto opened = X11Connection::open(displayName);
    auto* connection = std::get_if<std::unique_ptr<X11Connection>>(&opened);
    if (connection == nullptr)
        return nullptr;
    xcb_connection_t* c = (*connection)->get();
    const auto version =
        xcbReply(xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr));
    if (!version)
        return nullptr;
    auto injector = std::unique_ptr<X11InputInjector>(new X11InputInjector(std::move(*connection)));
    injector->loadKeyboardMap();
    return injector;
}

X11InputInjector::X11InputInjector(std::unique_ptr<X11Connection> connection)
    : connection_(std::move(connection)) {}

X11InputInjector::~X11InputInjector() = default;

std::pair<int, int> X11InputInjector::screenSize() const {
    if (const auto size = connection_->rootSize())
        return *size;
    return {connection_->screen().width_in_pixels, connection_->screen().height_in_pixels};
}

void X11InputInjector::loadKeyboardMap() {
    xcb_connection_t* c = connection_->get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    minKeycode_ = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    const auto reply = xcbReply(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)),
        nullptr));
    if (!reply)
        return;
    keysymsPerKeycode_ = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
}

std::optional<std::uint8_t> X11InputInjector::keycodeOf(std::uint32_t keysym) {
    if (keysymsPerKeycode_ <= 0)
        return std::nullopt;
    // The unshifted and shifted columns first: the teacher's own Shift comes as its own key.
    for (int column : {0, 1, 2, 3})
        for (std::size_t i = 0; column < keysymsPerKeycode_ &&
                                i + column < keysyms_.size();
             i += static_cast<std::size_t>(keysymsPerKeycode_))
            if (keysyms_[i + column] == keysym)
                return static_cast<std::uint8_t>(minKeycode_ + i / keysymsPerKeycode_);
    return std::nullopt;
}

void X11InputInjector::move(int x, int y) {
    xcb_test_fake_input(connection_->get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME,
                        connection_->root(), static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
}

void X11InputInjector::button(std::uint8_t number, bool down) {
    xcb_test_fake_input(connection_->get(), down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, number,
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

bool X11InputInjector::key(std::uint32_t keysym, bool down) {
    const auto keycode = keycodeOf(keysym);
    if (!keycode)
        return false;
    xcb_test_fake_input(connection_->get(), down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *keycode,
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    return true;
}

void X11InputInjector::flush() {
    xcb_flush(connection_->get());
}

}  // namespace kalvora::platform
