// kalvora_glass_screen_reader: watches the glass probe patch (node/GlassPattern.hpp) on the
// screen of $DISPLAY, the way a camera would watch a student's monitor, and prints
// "glass change=N shown_us=T" the first time the screen shows change N sharply (T:
// CLOCK_MONOTONIC, microseconds, the same clock as the animator's "change N at_us=T"). It reads
// the patch with XCB GetImage every INTERVAL microseconds, so T is late by at most one interval
// plus one round trip to the X server; at the end (SIGTERM, SIGINT) it prints
// "polls=N mean_period_us=P max_period_us=M", the resolution actually achieved.
//   kalvora_glass_screen_reader [--interval-us N] [--x X --y Y]
// --x/--y: where the patch's corner lies on this screen (default: where it lies on the teacher's,
// for a picture shown at its own size in the top left corner).
#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "capture/H264Decoder.hpp"
#include "common/ToolProcess.hpp"
#include "node/GlassPattern.hpp"
#include "node/GlassProbe.hpp"

namespace {

using kalvora::tools::monotonicMicros;
using kalvora::tools::running;

void sleepMicros(long long micros) {
    if (micros <= 0)
        return;
    timespec pause{static_cast<time_t>(micros / 1'000'000),
                   static_cast<long>(micros % 1'000'000) * 1000};
    nanosleep(&pause, nullptr);
}

// The probe reads luma as the decoder gives it (BT.709, limited range); the screen holds the
// viewer's RGB, converted back from it.
std::uint8_t limitedLuma(std::uint32_t pixel) {
    const double r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
    return static_cast<std::uint8_t>(16.5 + 219.0 * (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255.0);
}

int usage(const char* problem) {
    std::fprintf(stderr,
                 "kalvora_glass_screen_reader: %s\n"
                 "usage: kalvora_glass_screen_reader [--interval-us N] [--x X --y Y]\n",
                 problem);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    long long interval = 1000;
    int patchX = kalvora::glass::originX, patchY = kalvora::glass::originY;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            return usage(("missing value after " + a).c_str());
        const long value = std::strtol(argv[++i], nullptr, 10);
        if (a == "--interval-us" && value >= 100 && value <= 1'000'000)
            interval = value;
        else if (a == "--x" && value >= 0 && value < 16384)
            patchX = static_cast<int>(value);
        else if (a == "--y" && value >= 0 && value < 16384)
            patchY = static_cast<int>(value);
        else
            return usage(("bad option or value: " + a).c_str());
    }

    int screenNumber = 0;
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
        xcb_connect(nullptr, &screenNumber), &xcb_disconnect);
    if (xcb_connection_has_error(connection.get()))
        return std::fprintf(stderr, "kalvora_glass_screen_reader: cannot open $DISPLAY\n"), 1;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    const xcb_screen_t* screen = screens.data;

    // The probe looks for the patch at the teacher's coordinates: the grab is laid out so that
    // they hold, whatever the patch's place on this screen.
    const int width = kalvora::glass::originX + kalvora::glass::patchWidth;
    const int height = kalvora::glass::originY + kalvora::glass::patchHeight;
    const int grabX = patchX - kalvora::glass::originX, grabY = patchY - kalvora::glass::originY;
    if (grabX < 0 || grabY < 0 || grabX + width > screen->width_in_pixels ||
        grabY + height > screen->height_in_pixels)
        return usage("the patch does not lie on this screen");
    std::vector<std::uint8_t> luma(static_cast<std::size_t>(width) * height);
    kalvora::capture::DecodedPicture picture;
    picture.width = width;
    picture.height = height;
    picture.planes[0] = luma.data();
    picture.strides[0] = width;

    kalvora::tools::stopOnTermination();
    std::printf("reading %dx%d at %d,%d every %lld us\n", kalvora::glass::patchWidth,
                kalvora::glass::patchHeight, patchX, patchY, interval);
    std::fflush(stdout);

    kalvora::node::GlassProbe probe;
    long long polls = 0, maxPeriod = 0, first = 0, previous = 0;
    while (running) {
        const long long asked = monotonicMicros();
        auto cookie = xcb_get_image(
            connection.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root,
            static_cast<std::int16_t>(grabX), static_cast<std::int16_t>(grabY),
            static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u);
        std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
            xcb_get_image_reply(connection.get(), cookie, nullptr), &std::free);
        if (!reply)
            return std::fprintf(stderr, "kalvora_glass_screen_reader: the X server went away\n"), 1;
        const auto bytes = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
        if (bytes < luma.size() * 4)
            return std::fprintf(stderr, "kalvora_glass_screen_reader: not a 32-bit screen\n"), 1;
        const std::uint8_t* data = xcb_get_image_data(reply.get());
        for (std::size_t i = 0; i < luma.size(); ++i) {
            std::uint32_t pixel;
            std::memcpy(&pixel, data + i * 4, sizeof pixel);
            luma[i] = limitedLuma(pixel);
        }
        // Stamped when asked: the server copied the screen after that, so this errs early by
        // at most the round trip, and late by at most the interval since the previous poll.
        if (const auto change = probe.read(picture)) {
            std::printf("glass change=%u shown_us=%lld\n", *change, asked);
            std::fflush(stdout);
        }
        if (polls++ == 0)
            first = asked;
        else
            maxPeriod = std::max(maxPeriod, asked - previous);
        previous = asked;
        sleepMicros(asked + interval - monotonicMicros());
    }
    std::printf("polls=%lld mean_period_us=%lld max_period_us=%lld\n", polls,
                polls > 1 ? (previous - first) / (polls - 1) : 0, maxPeriod);
    return 0;
}
