// The teacher's pointer and keys on a real X server through XTEST: the pointer goes where it is
// sent, a button press reaches the window under it, and a keysym arrives as the key that carries
// it in the server's map.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include "X11CaptureTesting.hpp"
#include "platform/x11/X11InputInjector.hpp"
#include "platform/x11/XcbReply.hpp"

namespace kalvora::testing {
namespace {

using X11InputInjectorTest = X11CaptureTest;

// A window of this test's own connection that reports keys and buttons to it.
class Listener {
  public:
    Listener(XvfbServer& xvfb, int x, int y, int width, int height) {
        connection_ = xcb_connect(xvfb.displayName().c_str(), nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        const std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_KEY_PRESS |
                                                                 XCB_EVENT_MASK_BUTTON_PRESS};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root,
                          static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                          static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        xcb_map_window(connection_, window_);
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        xcb_aux_sync();
    }
    ~Listener() {
        xcb_destroy_window(connection_, window_);
        xcb_disconnect(connection_);
    }
    // The next key or button event within the time, as (response type, detail).
    std::optional<std::pair<int, int>> next(std::chrono::milliseconds limit = 3000ms) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto* event = xcb_poll_for_event(connection_)) {
                const int type = event->response_type & 0x7f;
                const int detail = reinterpret_cast<xcb_key_press_event_t*>(event)->detail;
                std::free(event);
                if (type == XCB_KEY_PRESS || type == XCB_BUTTON_PRESS)
                    return std::pair{type, detail};
                continue;
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }
    // The keysym of a keycode in the unshifted column.
    std::uint32_t keysymOf(int keycode) {
        const auto reply = platform::xcbReply(xcb_get_keyboard_mapping_reply(
            connection_, xcb_get_keyboard_mapping(connection_, static_cast<std::uint8_t>(keycode), 1),
            nullptr));
        return reply && reply->keysyms_per_keycode > 0
                   ? xcb_get_keyboard_mapping_keysyms(reply.get())[0]
                   : 0;
    }

  private:
    void xcb_aux_sync() { platform::xcbReply(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = 0;
};

TEST_F(X11InputInjectorTest, ThePointerButtonsAndKeysReachTheScreen) {
    auto injector = platform::X11InputInjector::open(xvfb->displayName());
    ASSERT_NE(injector, nullptr);
    EXPECT_EQ(injector->screenSize(), (std::pair{xvfb->width(), xvfb->height()}));
    Listener listener(*xvfb, 100, 100, 400, 300);

    injector->move(300, 250);
    injector->flush();
    xcb_connection_t* c = xcb_connect(xvfb->displayName().c_str(), nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const auto where = platform::xcbReply(xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr));
    ASSERT_TRUE(where);
    EXPECT_EQ(where->root_x, 300);
    EXPECT_EQ(where->root_y, 250);
    xcb_disconnect(c);

    injector->button(1, true);
    injector->button(1, false);
    injector->flush();
    EXPECT_EQ(listener.next(), (std::pair{int(XCB_BUTTON_PRESS), 1}));

    ASSERT_TRUE(injector->key('q', true));
    injector->key('q', false);
    injector->flush();
    const auto key = listener.next();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->first, XCB_KEY_PRESS);
    EXPECT_EQ(listener.keysymOf(key->second), std::uint32_t('q'));
    // A keysym no key carries is not typed as some other key.
    EXPECT_FALSE(injector->key(0x01000000 + 0x4e2d, true));
}

}  // namespace
}  // namespace kalvora::testing
