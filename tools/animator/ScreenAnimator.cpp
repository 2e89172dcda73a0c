// kalvora_screen_animator: keeps the screen of $DISPLAY changing, the way a teacher's desktop does
// while something moves on it, so that the console's capture has frames to send. A window moves
// across the screen at the given rate until the program is terminated.
//   kalvora_screen_animator [--fps N]
#include <xcb/xcb.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {
volatile std::sig_atomic_t running = 1;
void stop(int) { running = 0; }
}  // namespace

int main(int argc, char** argv) {
    int fps = 30;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--fps") == 0 && i + 1 < argc) fps = std::atoi(argv[++i]);
    }
    if (fps < 1 || fps > 240) {
        std::fprintf(stderr, "kalvora_screen_animator: --fps must be 1..240\n");
        return 2;
    }
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "kalvora_screen_animator: cannot connect to the X server\n");
        return 1;
    }
    std::signal(SIGTERM, stop);
    std::signal(SIGINT, stop);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const int width = screen->width_in_pixels, height = screen->height_in_pixels;
    const xcb_window_t window = xcb_generate_id(connection);
    const std::uint32_t values[] = {0x3a7bd5, 1};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0,
                      static_cast<std::uint16_t>(width / 4), static_cast<std::uint16_t>(height / 4), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(connection, window);
    xcb_flush(connection);
    std::printf("animating\n");
    std::fflush(stdout);
    const long intervalNs = 1'000'000'000L / fps;
    for (long frame = 0; running; ++frame) {
        const std::uint32_t position[] = {static_cast<std::uint32_t>((frame * 13) % (width * 3 / 4)),
                                          static_cast<std::uint32_t>((frame * 7) % (height * 3 / 4))};
        xcb_configure_window(connection, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
        xcb_flush(connection);
        if (xcb_connection_has_error(connection)) break;
        timespec pause{0, intervalNs};
        nanosleep(&pause, nullptr);
    }
    xcb_disconnect(connection);
    return 0;
}
