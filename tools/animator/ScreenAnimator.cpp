// kalvora_screen_animator: keeps the screen of $DISPLAY changing, the way a teacher's desktop does
// while something moves on it, so that the console's capture has frames to send. A window moves
// across the screen at the given rate until the program is terminated. With --busy the window is
// repainted with a fresh pattern of small tiles every frame: video that costs a full bit rate,
// for tests that need the stream to be heavy (congestion on a slow link). With --changes MS it
// paints instead a different detailed full-screen picture every MS milliseconds (photo-like
// panels, dense text-like rows, gradients) with the glass probe patch in its corner, and prints
// "change N at_us=T" once the X server holds change N (T: CLOCK_MONOTONIC, microseconds), for
// the glass-to-decoded benchmark. With --office it shows a document being written: a page of
// text lines, a few characters typed every second, and every few seconds the page scrolled by
// some lines, as a student's screen looks in an ordinary lesson. With --lesson KIND (photo, text,
// scroll, video) it paints and notes changes as --changes does, on what a lesson shows (see
// LessonContent.hpp): a new photograph or page every 250 ms, or a page scrolled or a video
// playing at 30 frames a second.
//   kalvora_screen_animator [--fps N] [--busy] [--changes MS] [--office] [--lesson KIND]
#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "animator/LessonContent.hpp"
#include "common/GlassChange.hpp"
#include "common/ToolProcess.hpp"
#include "node/GlassPattern.hpp"

namespace {
using kalvora::tools::monotonicMicros;
using kalvora::tools::paintChange;
using kalvora::tools::running;

// Puts rows [top, bottom) of `pixels` on the root window in requests the server accepts.
void putRows(xcb_connection_t* connection, xcb_window_t root, xcb_gcontext_t gc,
             const std::vector<std::uint32_t>& pixels, int width, int top, int bottom,
             std::uint8_t depth) {
    const std::uint32_t maxBytes = xcb_get_maximum_request_length(connection) * 4u - 64u;
    const int rowsPerRequest = static_cast<int>(
        std::max<std::uint32_t>(1u, maxBytes / (static_cast<std::uint32_t>(width) * 4u)));
    for (int y = top; y < bottom; y += rowsPerRequest) {
        const int rows = std::min(rowsPerRequest, bottom - y);
        xcb_put_image(
            connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, gc, static_cast<std::uint16_t>(width),
            static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y), 0, depth,
            static_cast<std::uint32_t>(rows) * static_cast<std::uint32_t>(width) * 4u,
            reinterpret_cast<const std::uint8_t*>(&pixels[static_cast<std::size_t>(y) * width]));
    }
}

// Changes every `intervalUs` microseconds until terminated, each painted by `paint` into the
// screen's pixels. The probe rows go last, so a capture that falls in the middle of a change never
// shows the new number over the old picture.
template <typename Paint>
int paintChanges(xcb_connection_t* connection, xcb_screen_t* screen, int intervalUs, Paint paint) {
    const int width = screen->width_in_pixels, height = screen->height_in_pixels;
    const xcb_gcontext_t gc = xcb_generate_id(connection);
    xcb_create_gc(connection, gc, screen->root, 0, nullptr);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
    const int probeBottom = kalvora::glass::originY + kalvora::glass::patchHeight;
    std::printf("animating\n");
    std::fflush(stdout);
    long long next = monotonicMicros();
    for (std::uint32_t change = 1; running; ++change) {
        const std::optional<kalvora::tools::Scrolled> scrolled = paint(pixels, change);
        if (scrolled && scrolled->by != 0 &&
            std::abs(scrolled->by) < scrolled->bottom - scrolled->top) {
            // As a viewer scrolls: the server moves what stays in view, and only the rows that
            // came into view are sent.
            const int by = scrolled->by, kept = scrolled->bottom - scrolled->top - std::abs(by);
            const int from = by > 0 ? scrolled->top + by : scrolled->top;
            const int to = by > 0 ? scrolled->top : scrolled->top - by;
            xcb_copy_area(connection, screen->root, screen->root, gc, 0,
                          static_cast<std::int16_t>(from), 0, static_cast<std::int16_t>(to),
                          static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(kept));
            // Moving down also carries the old probe below its rows: those are sent again.
            const int exposed = by > 0 ? scrolled->bottom - by : probeBottom;
            putRows(connection, screen->root, gc, pixels, width, std::max(exposed, probeBottom),
                    exposed + std::abs(by), screen->root_depth);
        } else {
            putRows(connection, screen->root, gc, pixels, width, probeBottom, height,
                    screen->root_depth);
        }
        putRows(connection, screen->root, gc, pixels, width, 0, probeBottom, screen->root_depth);
        // A round trip: when its reply comes, the server has drawn everything sent before it.
        free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        if (xcb_connection_has_error(connection))
            return 1;
        std::printf("change %u at_us=%lld\n", change, monotonicMicros());
        std::fflush(stdout);
        next += intervalUs;
        const long long wait = next - monotonicMicros();
        if (wait > 0) {
            timespec pause{static_cast<time_t>(wait / 1'000'000),
                           static_cast<long>(wait % 1'000'000) * 1000};
            nanosleep(&pause, nullptr);
        } else {
            next = monotonicMicros();
        }
    }
    return 0;
}
// A page of text being typed: white paper, grey lines of "words", a character every 125 ms at
// the end of the last line, and the page moved up by three lines every 4 s.
int paintOffice(xcb_connection_t* connection, xcb_screen_t* screen) {
    const int width = screen->width_in_pixels, height = screen->height_in_pixels;
    const xcb_window_t root = screen->root;
    const xcb_gcontext_t gc = xcb_generate_id(connection);
    xcb_create_gc(connection, gc, root, 0, nullptr);
    const auto fill = [&](std::uint32_t colour, int x, int y, int w, int h) {
        const std::uint32_t value[] = {colour};
        xcb_change_gc(connection, gc, XCB_GC_FOREGROUND, value);
        const xcb_rectangle_t r = {static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                   static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
        xcb_poly_fill_rectangle(connection, root, gc, 1, &r);
    };
    constexpr int lineHeight = 22, glyph = 9, margin = 120;
    std::uint32_t seed = 4242;
    auto nextRandom = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    // A word of 2..9 glyphs; the line's words up to the right margin.
    const auto writeLine = [&](int y, int upTo) {
        for (int x = margin; x < upTo;) {
            const int word = static_cast<int>(2 + nextRandom() % 8) * glyph;
            fill(0x4a4a4a, x, y + 6, std::min(word, upTo - x), 12);
            x += word + glyph;
        }
    };
    fill(0x2b5797, 0, 0, width, 48);  // the editor's title bar
    fill(0xffffff, 0, 48, width, height - 48);
    const int lines = (height - 48 - 2 * lineHeight) / lineHeight;
    for (int line = 0; line < lines - 1; ++line)
        writeLine(48 + lineHeight + line * lineHeight, width - margin);
    const int lastY = 48 + lineHeight + (lines - 1) * lineHeight;
    int cursor = margin;
    std::printf("animating\n");
    std::fflush(stdout);
    for (long tick = 1; running; ++tick) {
        if (tick % 32 == 0) {
            // Scrolled: everything moves up three lines, and the freed lines are written anew.
            const int shift = 3 * lineHeight;
            xcb_copy_area(connection, root, root, gc, 0, static_cast<std::int16_t>(48 + shift), 0, 48,
                          static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height - 48 - shift));
            fill(0xffffff, 0, height - shift, width, shift);
            for (int line = 0; line < 3; ++line)
                writeLine(lastY - (3 - line) * lineHeight, width - margin);
            fill(0xffffff, 0, lastY, width, lineHeight);
            cursor = margin;
        } else {
            // One character typed; a full line starts again.
            if (cursor > width - margin) {
                fill(0xffffff, margin, lastY, width - 2 * margin, lineHeight);
                cursor = margin;
            }
            fill(nextRandom() % 6 == 0 ? 0xffffff : 0x4a4a4a, cursor, lastY + 6, glyph - 1, 12);
            cursor += glyph;
        }
        xcb_flush(connection);
        if (xcb_connection_has_error(connection))
            return 1;
        timespec pause{0, 125'000'000L};
        nanosleep(&pause, nullptr);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int fps = 30;
    bool busy = false;
    int changesMs = 0;
    bool office = false;
    std::optional<kalvora::tools::Lesson> lesson;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--fps") == 0 && i + 1 < argc)
            fps = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--busy") == 0)
            busy = true;
        else if (std::strcmp(argv[i], "--changes") == 0 && i + 1 < argc)
            changesMs = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--office") == 0)
            office = true;
        else if (std::strcmp(argv[i], "--lesson") == 0 && i + 1 < argc) {
            lesson = kalvora::tools::lessonNamed(argv[++i]);
            if (!lesson) {
                std::fprintf(stderr,
                             "kalvora_screen_animator: --lesson is photo, text, scroll or video\n");
                return 2;
            }
        }
    }
    if (changesMs < 0 || changesMs > 60'000) {
        std::fprintf(stderr, "kalvora_screen_animator: --changes must be 1..60000 milliseconds\n");
        return 2;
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
    kalvora::tools::stopOnTermination();
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const int width = screen->width_in_pixels, height = screen->height_in_pixels;
    if (lesson) {
        kalvora::tools::LessonContent content(*lesson, width, height);
        const int status = paintChanges(
            connection, screen, changesMs > 0 ? changesMs * 1000 : content.intervalUs(),
            [&](std::vector<std::uint32_t>& pixels, std::uint32_t change) {
                return content.paint(pixels, change);
            });
        xcb_disconnect(connection);
        return status;
    }
    if (changesMs > 0 || office) {
        const int status =
            office ? paintOffice(connection, screen)
                   : paintChanges(connection, screen, changesMs * 1000,
                                  [&](std::vector<std::uint32_t>& pixels, std::uint32_t change) {
                                      paintChange(pixels, width, height, change);
                                      return std::optional<kalvora::tools::Scrolled>();
                                  });
        xcb_disconnect(connection);
        return status;
    }
    const xcb_window_t window = xcb_generate_id(connection);
    const std::uint32_t values[] = {0x3a7bd5, 1};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0,
                      static_cast<std::uint16_t>(width / 4), static_cast<std::uint16_t>(height / 4),
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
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
        const std::uint32_t position[] = {
            static_cast<std::uint32_t>((frame * 13) % (width * 3 / 4)),
            static_cast<std::uint32_t>((frame * 7) % (height * 3 / 4))};
        xcb_configure_window(connection, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y,
                             position);
        if (busy) {
            // Tiles of 8x8 with colours that never repeat from frame to frame.
            const int tilesAcross = width / 4 / 8, tilesDown = height / 4 / 8;
            for (int t = 0; t < tilesAcross * tilesDown; ++t) {
                const std::uint32_t colour[] = {nextRandom() & 0xffffff};
                xcb_change_gc(connection, gc, XCB_GC_FOREGROUND, colour);
                const xcb_rectangle_t tile = {static_cast<std::int16_t>((t % tilesAcross) * 8),
                                              static_cast<std::int16_t>((t / tilesAcross) * 8), 8,
                                              8};
                xcb_poly_fill_rectangle(connection, window, gc, 1, &tile);
            }
        }
        xcb_flush(connection);
        if (xcb_connection_has_error(connection))
            break;
        timespec pause{0, intervalNs};
        nanosleep(&pause, nullptr);
    }
    xcb_disconnect(connection);
    return 0;
}
