// kalvora_wayland_glass_painter: the glass benchmark's screen on a Wayland desktop. A full-screen
// window shows a different detailed picture every MS milliseconds with the glass probe patch in
// its corner (the same pictures as kalvora_screen_animator --changes), and prints
// "change N at_us=T" once the compositor has shown change N (T: CLOCK_MONOTONIC, microseconds).
// The time is the compositor's own presentation time where it offers wp_presentation on the
// monotonic clock and sends its feedback; else when the compositor answers the window's frame
// callback, which it does once it has drawn the frame (sway's headless output: no presentation
// feedback at all); else the time of the commit. The program says on stderr which it uses: the
// later two read earlier than the screen and make the latencies look longer.
//   kalvora_wayland_glass_painter --changes MS
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/GlassChange.hpp"
#include "common/ToolProcess.hpp"
#include "presentation-time-client-protocol.h"
#include "xdg-shell-client-protocol.h"

namespace {
using kalvora::tools::monotonicMicros;
using kalvora::tools::running;

// One of two shared-memory buffers; busy runs from the attach until the compositor's release
// event, and pixels points into the common mapping.
struct Buffer {
    wl_buffer* buffer = nullptr;
    std::uint32_t* pixels = nullptr;
    bool busy = false;
};

// State shared by every listener through its user-data pointer; the registry fills the globals
// during main's roundtrips, and the surface listeners update size and presentation results.
struct Painter {
    wl_display* display = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wmBase = nullptr;
    wp_presentation* presentation = nullptr;
    // Meaningful only when presentationClockKnown is set by the clock_id event.
    std::uint32_t presentationClock = 0;
    bool presentationClockKnown = false;
    // The size from the toplevel configure; it stays 0 until a configure gives a positive size.
    int width = 0, height = 0;
    // The output's mode: the size to draw when the compositor leaves the choice to the client
    // (sway's first configure of a full-screen window says 0x0).
    int outputWidth = 0, outputHeight = 0;
    bool configured = false;
    bool closed = false;
    // The change whose presentation is awaited, and what became of it.
    std::uint32_t pendingChange = 0;
    // Set by either the presented or the discarded event for pendingChange.
    bool pendingDone = false;
    // When the compositor last said it drew the window (wl_surface.frame), for compositors whose
    // presentation feedback never comes (sway's headless output sends none).
    long long frameDoneUs = 0;
    // Once any presentation has arrived, the frame-callback fallback is never used again.
    bool anyPresented = false;
    // Keeps the fallback notice to a single print.
    bool frameTimesNoted = false;
    // The requests whose answer may never come (a compositor without presentation feedback),
    // dropped when the next change replaces them.
    struct wp_presentation_feedback* feedback = nullptr;
    wl_callback* frame = nullptr;
    wl_output* output = nullptr;
};

// xdg-shell requires an answer to each ping, or the compositor may treat the window as
// unresponsive.
void onPing(void*, xdg_wm_base* base, std::uint32_t serial) {
    xdg_wm_base_pong(base, serial);
}
const xdg_wm_base_listener wmBaseListener = {onPing};

// Sent right after the bind, so it arrives during main's second roundtrip.
void onClockId(void* data, wp_presentation*, std::uint32_t clock) {
    auto* p = static_cast<Painter*>(data);
    p->presentationClock = clock;
    p->presentationClockKnown = true;
}
const wp_presentation_listener presentationListener = {onClockId};

void onOutputGeometry(void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                      std::int32_t, const char*, const char*, std::int32_t) {}
// Only the current mode is kept; a later current mode overwrites an earlier one.
void onOutputMode(void* data, wl_output*, std::uint32_t flags, std::int32_t width,
                  std::int32_t height, std::int32_t) {
    auto* p = static_cast<Painter*>(data);
    if ((flags & WL_OUTPUT_MODE_CURRENT) != 0) {
        p->outputWidth = width;
        p->outputHeight = height;
    }
}
void onOutputDone(void*, wl_output*) {}
void onOutputScale(void*, wl_output*, std::int32_t) {}
const wl_output_listener outputListener = {onOutputGeometry, onOutputMode, onOutputDone,
                                           onOutputScale};

// wl_compositor is bound at version 4, the first with wl_surface.damage_buffer, which paintChanges
// uses.
void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
              std::uint32_t) {
    auto* p = static_cast<Painter*>(data);
    if (std::strcmp(interface, wl_compositor_interface.name) == 0)
        p->compositor = static_cast<wl_compositor*>(
            wl_registry_bind(registry, name, &wl_compositor_interface, 4));
    else if (std::strcmp(interface, wl_shm_interface.name) == 0)
        p->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
        p->wmBase =
            static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
        xdg_wm_base_add_listener(p->wmBase, &wmBaseListener, p);
    } else if (std::strcmp(interface, wl_output_interface.name) == 0 && p->output == nullptr) {
        p->output =
            static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 2));
        wl_output_add_listener(p->output, &outputListener, p);
    } else if (std::strcmp(interface, wp_presentation_interface.name) == 0) {
        p->presentation = static_cast<wp_presentation*>(
            wl_registry_bind(registry, name, &wp_presentation_interface, 1));
        wp_presentation_add_listener(p->presentation, &presentationListener, p);
    }
}
void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener registryListener = {onGlobal, onGlobalRemove};

// Each configure is acked before the next commit, and configured is set whatever size it carried.
void onSurfaceConfigure(void* data, xdg_surface* surface, std::uint32_t serial) {
    xdg_surface_ack_configure(surface, serial);
    static_cast<Painter*>(data)->configured = true;
}
const xdg_surface_listener surfaceListener = {onSurfaceConfigure};

// A 0x0 configure leaves the previous size, so main can fall back to the output's mode.
void onToplevelConfigure(void* data, xdg_toplevel*, std::int32_t width, std::int32_t height,
                         wl_array*) {
    auto* p = static_cast<Painter*>(data);
    if (width > 0 && height > 0) {
        p->width = width;
        p->height = height;
    }
}
void onToplevelClose(void* data, xdg_toplevel*) {
    static_cast<Painter*>(data)->closed = true;
}
const xdg_toplevel_listener toplevelListener = {onToplevelConfigure, onToplevelClose};

// Frees the buffer for the next change's pixels.
void onBufferRelease(void* data, wl_buffer*) {
    static_cast<Buffer*>(data)->busy = false;
}
const wl_buffer_listener bufferListener = {onBufferRelease};

void onSyncOutput(void*, struct wp_presentation_feedback*, wl_output*) {}
// The timestamp arrives as seconds split into high and low 32 bits plus nanoseconds: secondsHigh
// 0, secondsLow 5, nanoseconds 250000 print at_us=5000250. The feedback pointer is cleared before
// destroying so dropPending will not destroy it twice.
void onPresented(void* data, struct wp_presentation_feedback* feedback, std::uint32_t secondsHigh,
                 std::uint32_t secondsLow, std::uint32_t nanoseconds, std::uint32_t, std::uint32_t,
                 std::uint32_t, std::uint32_t) {
    auto* p = static_cast<Painter*>(data);
    const long long seconds = (static_cast<long long>(secondsHigh) << 32) | secondsLow;
    std::printf("change %u at_us=%lld\n", p->pendingChange,
                seconds * 1'000'000LL + nanoseconds / 1000);
    std::fflush(stdout);
    p->pendingDone = true;
    p->anyPresented = true;
    p->feedback = nullptr;
    wp_presentation_feedback_destroy(feedback);
}
// Setting pendingDone also keeps the frame-callback fallback from reporting this change.
void onDiscarded(void* data, struct wp_presentation_feedback* feedback) {
    // Replaced before it reached the screen: it was never shown, so it is not reported.
    static_cast<Painter*>(data)->pendingDone = true;
    static_cast<Painter*>(data)->feedback = nullptr;
    wp_presentation_feedback_destroy(feedback);
}
const wp_presentation_feedback_listener feedbackListener = {onSyncOutput, onPresented, onDiscarded};

// The time is taken on receipt with the monotonic clock; the event's own millisecond value is
// ignored.
void onFrameDone(void* data, wl_callback* callback, std::uint32_t) {
    static_cast<Painter*>(data)->frameDoneUs = monotonicMicros();
    static_cast<Painter*>(data)->frame = nullptr;
    wl_callback_destroy(callback);
}
const wl_callback_listener frameListener = {onFrameDone};

// Destroys requests still unanswered for the previous change, so their late answers cannot be
// taken for the next one; pointers are nulled so nothing is destroyed twice.
void dropPending(Painter& p) {
    if (p.feedback != nullptr)
        wp_presentation_feedback_destroy(p.feedback);
    if (p.frame != nullptr)
        wl_callback_destroy(p.frame);
    p.feedback = nullptr;
    p.frame = nullptr;
}

// Waits for events until `deadlineUs` (monotonic) or until `done` holds; false when the
// connection broke.
template <typename Done>
bool dispatchUntil(Painter& p, long long deadlineUs, Done done) {
    // Follows libwayland's prepare_read, poll, read_events order so the wait can time out:
    // prepare_read fails while events are queued, so those are dispatched first and done() is
    // checked again before blocking.
    while (running && !done()) {
        while (wl_display_prepare_read(p.display) != 0)
            if (wl_display_dispatch_pending(p.display) < 0)
                return false;
        if (done()) {
            wl_display_cancel_read(p.display);
            break;
        }
        // Outgoing requests must reach the compositor before blocking, or their answers might
        // never come.
        wl_display_flush(p.display);
        const long long left = deadlineUs - monotonicMicros();
        if (left <= 0) {
            wl_display_cancel_read(p.display);
            break;
        }
        pollfd fd{wl_display_get_fd(p.display), POLLIN, 0};
        // Rounds the timeout up to whole milliseconds, e.g. 1500 us left waits 2 ms, so the loop
        // does not wake early and spin.
        const int ready = poll(&fd, 1, static_cast<int>((left + 999) / 1000));
        if (ready > 0) {
            if (wl_display_read_events(p.display) < 0)
                return false;
        } else {
            wl_display_cancel_read(p.display);
            // EINTR, as from SIGTERM, is not a failure: the loop goes round and rechecks running.
            if (ready < 0 && errno != EINTR)
                return false;
        }
        if (wl_display_dispatch_pending(p.display) < 0)
            return false;
    }
    // A timeout or stop still returns true, so callers must test done themselves; only a broken
    // connection or a closed window gives false.
    return !p.closed;
}

void destroyGlobals(Painter& p, wl_registry* registry) {
    if (p.presentation != nullptr)
        wp_presentation_destroy(p.presentation);
    if (p.wmBase != nullptr)
        xdg_wm_base_destroy(p.wmBase);
    if (p.output != nullptr)
        wl_output_destroy(p.output);
    if (p.shm != nullptr)
        wl_shm_destroy(p.shm);
    if (p.compositor != nullptr)
        wl_compositor_destroy(p.compositor);
    wl_registry_destroy(registry);
}

int paintChanges(Painter& p, wl_surface* surface, int intervalMs) {
    // XRGB8888 uses four bytes per pixel with no row padding: 1920x1080 gives stride 7680, size
    // 8294400 and a pool of twice that.
    const std::size_t stride = static_cast<std::size_t>(p.width) * 4;
    const std::size_t size = stride * static_cast<std::size_t>(p.height);
    // One memory file holds both buffers back to back, the second starting at offset size.
    const int fd = memfd_create("kalvora-glass", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(2 * size)) != 0) {
        std::fprintf(stderr, "kalvora_wayland_glass_painter: cannot make shared memory: %s\n",
                     std::strerror(errno));
        return 1;
    }
    void* memory = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        close(fd);
        std::fprintf(stderr, "kalvora_wayland_glass_painter: cannot map shared memory\n");
        return 1;
    }
    wl_shm_pool* pool = wl_shm_create_pool(p.shm, fd, static_cast<std::int32_t>(2 * size));
    // Two buffers let one stay on screen while the other is written.
    Buffer buffers[2];
    for (int i = 0; i < 2; ++i) {
        buffers[i].pixels = reinterpret_cast<std::uint32_t*>(static_cast<char*>(memory) + i * size);
        buffers[i].buffer =
            wl_shm_pool_create_buffer(pool, static_cast<std::int32_t>(i * size), p.width, p.height,
                                      static_cast<std::int32_t>(stride), WL_SHM_FORMAT_XRGB8888);
        wl_buffer_add_listener(buffers[i].buffer, &bufferListener, &buffers[i]);
    }
    // Decided once from the bind: presentation times count only when they are on CLOCK_MONOTONIC,
    // the clock the other tools print.
    const bool presentedTimes = p.presentation != nullptr && p.presentationClockKnown &&
                                p.presentationClock == CLOCK_MONOTONIC;
    if (!presentedTimes)
        std::fprintf(stderr,
                     "kalvora_wayland_glass_painter: the compositor reports no presentation time "
                     "on the monotonic clock; at_us is the time of the commit\n");
    std::printf("animating %dx%d\n", p.width, p.height);
    std::fflush(stdout);
    std::vector<std::uint32_t> picture(static_cast<std::size_t>(p.width) * p.height);
    int status = 0;
    long long next = monotonicMicros();
    for (std::uint32_t change = 1; running; ++change) {
        kalvora::tools::paintChange(picture, p.width, p.height, change);
        // With both buffers held, waits up to a second for a release; a broken connection or
        // closed window ends with status 1.
        Buffer* target = buffers[0].busy ? &buffers[1] : &buffers[0];
        if (target->busy && !dispatchUntil(p, monotonicMicros() + 1'000'000,
                                           [&] { return !buffers[0].busy || !buffers[1].busy; })) {
            status = 1;
            break;
        }
        // Chosen again, since the wait may have freed either buffer.
        target = buffers[0].busy ? &buffers[1] : &buffers[0];
        // The picture is painted in a separate vector and copied in, so a buffer the compositor
        // still holds is never written.
        std::memcpy(target->pixels, picture.data(), size);
        target->busy = true;
        wl_surface_attach(surface, target->buffer, 0, 0);
        wl_surface_damage_buffer(surface, 0, 0, p.width, p.height);
        // Set before the new requests are made, so their answers report this change.
        p.pendingChange = change;
        p.pendingDone = false;
        dropPending(p);
        if (presentedTimes)
            wp_presentation_feedback_add_listener(
                p.feedback = wp_presentation_feedback(p.presentation, surface), &feedbackListener,
                &p);
        // Cleared so a frame time from the previous change is not reported for this one.
        p.frameDoneUs = 0;
        // Requested with or without presentation feedback, as the fallback when feedback never
        // comes.
        wl_callback_add_listener(p.frame = wl_surface_frame(surface), &frameListener, &p);
        wl_surface_commit(surface);
        wl_display_flush(p.display);
        if (!presentedTimes) {
            // Without presentation times, the commit time just after the flush is reported.
            std::printf("change %u at_us=%lld\n", change, monotonicMicros());
            std::fflush(stdout);
        }
        // Each deadline steps from the previous one, not from now, so work time does not add
        // drift: with 250 ms the deadlines are start+250000, start+500000 and so on.
        next += intervalMs * 1000LL;
        // done() never holds, so this waits out the whole interval; a stop by signal ends with
        // status 0.
        if (!dispatchUntil(p, next, [&] { return false; })) {
            status = running ? 1 : 0;
            break;
        }
        // The fallback applies only when presentation is offered but has never arrived, this
        // change got neither presented nor discarded within the interval, and a frame callback
        // came.
        if (presentedTimes && !p.pendingDone && !p.anyPresented && p.frameDoneUs > 0) {
            if (!p.frameTimesNoted)
                std::fprintf(stderr,
                             "kalvora_wayland_glass_painter: the compositor sends no "
                             "presentation feedback; at_us is when it said it drew the "
                             "window (wl_surface.frame)\n");
            p.frameTimesNoted = true;
            std::printf("change %u at_us=%lld\n", change, p.frameDoneUs);
            std::fflush(stdout);
        }
        // When behind, the schedule restarts from now instead of showing a burst of changes to
        // catch up.
        if (next < monotonicMicros())
            next = monotonicMicros();
    }
    dropPending(p);
    for (Buffer& b : buffers)
        wl_buffer_destroy(b.buffer);
    wl_shm_pool_destroy(pool);
    munmap(memory, 2 * size);
    close(fd);
    return status;
}
}  // namespace

// atoi gives 0 for a non-number, which the range check below rejects.
int main(int argc, char** argv) {
    int changesMs = 250;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--changes") == 0 && i + 1 < argc) {
            changesMs = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: kalvora_wayland_glass_painter [--changes MS]\n");
            return 2;
        }
    }
    if (changesMs < 1 || changesMs > 60'000) {
        std::fprintf(stderr,
                     "kalvora_wayland_glass_painter: --changes must be 1..60000 milliseconds\n");
        return 2;
    }
    Painter p;
    p.display = wl_display_connect(nullptr);
    if (p.display == nullptr) {
        std::fprintf(stderr,
                     "kalvora_wayland_glass_painter: cannot connect to the Wayland display\n");
        return 1;
    }
    kalvora::tools::stopOnTermination();
    wl_registry* registry = wl_display_get_registry(p.display);
    wl_registry_add_listener(registry, &registryListener, &p);
    // The first roundtrip announces and binds the globals; the second delivers the events sent on
    // those binds, such as clock_id and the output mode.
    wl_display_roundtrip(p.display);
    wl_display_roundtrip(p.display);
    // Presentation and output are optional; without them the timing and size fallbacks apply.
    if (p.compositor == nullptr || p.shm == nullptr || p.wmBase == nullptr) {
        std::fprintf(stderr,
                     "kalvora_wayland_glass_painter: the compositor offers no wl_compositor, "
                     "wl_shm or xdg_wm_base\n");
        destroyGlobals(p, registry);
        wl_display_disconnect(p.display);
        return 1;
    }
    wl_surface* surface = wl_compositor_create_surface(p.compositor);
    xdg_surface* shellSurface = xdg_wm_base_get_xdg_surface(p.wmBase, surface);
    xdg_surface_add_listener(shellSurface, &surfaceListener, &p);
    xdg_toplevel* toplevel = xdg_surface_get_toplevel(shellSurface);
    xdg_toplevel_add_listener(toplevel, &toplevelListener, &p);
    xdg_toplevel_set_title(toplevel, "kalvora glass");
    // A null output leaves the choice of screen to the compositor.
    xdg_toplevel_set_fullscreen(toplevel, nullptr);
    // xdg-shell sends the first configure only after this commit without a buffer.
    wl_surface_commit(surface);
    int status = 1;
    dispatchUntil(p, monotonicMicros() + 10'000'000, [&] { return p.configured; });
    // The output mode may itself be 0x0 when no output was bound, which the check below then
    // reports.
    if (p.configured && p.width == 0) {
        p.width = p.outputWidth;
        p.height = p.outputHeight;
    }
    if (p.configured && p.width > 0)
        status = paintChanges(p, surface, changesMs);
    else if (running)
        std::fprintf(stderr,
                     "kalvora_wayland_glass_painter: the compositor gave the window no size\n");
    xdg_toplevel_destroy(toplevel);
    xdg_surface_destroy(shellSurface);
    wl_surface_destroy(surface);
    destroyGlobals(p, registry);
    wl_display_disconnect(p.display);
    // A run stopped by signal exits 0 whatever status it reached.
    return running ? status : 0;
}
