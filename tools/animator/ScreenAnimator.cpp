// kalvora_screen_animator: keeps the screen of $DISPLAY changing, the way a teacher's desktop does
// while something moves on it, so that the console's capture has frames to send. A window moves
// across the screen at the given rate until the program is terminated. With --busy the window is
// repainted with a fresh pattern of small tiles every frame: video that costs a full bit rate,
// for tests that need the stream to be heavy (congestion on a slow link).
//   kalvora_screen_animator [--fps N] [--busy]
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
    bool busy = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--fps") == 0 && i + 1 < argc)
            fps = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--busy") == 0)
            busy = true;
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
    const xcb_gcontext_t gc = xcb_generate_id(connection);
    xcb_create_gc(connection, gc, window, 0, nullptr);
    xcb_flush(connection);
    std::uint32_t seed = 12345;
    auto nextRandom = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    std::printf("animating\n");
    std::fflush(stdout);
    const long intervalNs = 1'000'000'000L / fps;
    for (long frame = 0; running; ++frame) {
        const std::uint32_t position[] = {static_cast<std::uint32_t>((frame * 13) % (width * 3 / 4)),
                                          static_cast<std::uint32_t>((frame * 7) % (height * 3 / 4))};
        xcb_configure_window(connection, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
        if (busy) {
            // Tiles of 8x8 with colours that never repeat from frame to frame.
            const int tilesAcross = width / 4 / 8, tilesDown = height / 4 / 8;
            for (int t = 0; t < tilesAcross * tilesDown; ++t) {
                const std::uint32_t colour[] = {nextRandom() & 0xffffff};
                xcb_change_gc(connection, gc, XCB_GC_FOREGROUND, colour);
                const xcb_rectangle_t tile = {static_cast<std::int16_t>((t % tilesAcross) * 8),
                                              static_cast<std::int16_t>((t / tilesAcross) * 8), 8, 8};
                xcb_poly_fill_rectangle(connection, window, gc, 1, &tile);
            }
        }
        xcb_flush(connection);
        if (xcb_connection_has_error(connection)) break;
        timespec pause{0, intervalNs};
        nanosleep(&pause, nullptr);
    }
    xcb_disconnect(connection);
    return 0;
}
