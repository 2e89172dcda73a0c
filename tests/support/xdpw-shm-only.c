/* Lets the desktop portal's wlroots backend (xdg-desktop-portal-wlr 0.7) share a screen from a
 * compositor without a GPU, as the Wayland tests run it: that version refuses to start a cast
 * unless the compositor names a DMA-BUF format, which a pixman-rendered headless sway never does,
 * although it only ever needs one when it has a GPU to allocate buffers with. Loaded with
 * LD_PRELOAD into the portal backend only (scripts/wayland-session), it repeats the shared-memory
 * format as a DMA-BUF one just before each `buffer_done`. With no GPU device the backend still
 * offers only shared memory to PipeWire, so every picture takes the path a real desktop without
 * DMA-BUF takes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

struct wl_proxy;
const char* wl_proxy_get_class(struct wl_proxy* proxy);

/* zwlr_screencopy_frame_v1's events, in protocol order. */
struct frame_listener {
    void (*buffer)(void*, struct wl_proxy*, uint32_t, uint32_t, uint32_t, uint32_t);
    void (*flags)(void*, struct wl_proxy*, uint32_t);
    void (*ready)(void*, struct wl_proxy*, uint32_t, uint32_t, uint32_t);
    void (*failed)(void*, struct wl_proxy*);
    void (*damage)(void*, struct wl_proxy*, uint32_t, uint32_t, uint32_t, uint32_t);
    void (*linux_dmabuf)(void*, struct wl_proxy*, uint32_t, uint32_t, uint32_t);
    void (*buffer_done)(void*, struct wl_proxy*);
};

static const struct frame_listener* original;
static uint32_t shm_fourcc, shm_width, shm_height;

static void on_buffer(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width,
                      uint32_t height, uint32_t stride) {
    /* wl_shm names its two oldest formats 0 and 1; the rest are DRM fourcc codes already. */
    shm_fourcc = format == 0   ? 0x34325241u /* AR24 */
                 : format == 1 ? 0x34325258u /* XR24 */
                               : format;
    shm_width = width;
    shm_height = height;
    original->buffer(data, frame, format, width, height, stride);
}

static void on_flags(void* data, struct wl_proxy* frame, uint32_t flags) {
    original->flags(data, frame, flags);
}

static void on_ready(void* data, struct wl_proxy* frame, uint32_t hi, uint32_t lo, uint32_t ns) {
    original->ready(data, frame, hi, lo, ns);
}

static void on_failed(void* data, struct wl_proxy* frame) {
    original->failed(data, frame);
}

static void on_damage(void* data, struct wl_proxy* frame, uint32_t x, uint32_t y, uint32_t w,
                      uint32_t h) {
    original->damage(data, frame, x, y, w, h);
}

static void on_linux_dmabuf(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width,
                            uint32_t height) {
    original->linux_dmabuf(data, frame, format, width, height);
}

static void on_buffer_done(void* data, struct wl_proxy* frame) {
    if (shm_fourcc != 0)
        original->linux_dmabuf(data, frame, shm_fourcc, shm_width, shm_height);
    original->buffer_done(data, frame);
}

static const struct frame_listener wrapped = {on_buffer, on_flags,        on_ready,      on_failed,
                                              on_damage, on_linux_dmabuf, on_buffer_done};

int wl_proxy_add_listener(struct wl_proxy* proxy, void (**implementation)(void), void* data) {
    static int (*real)(struct wl_proxy*, void (**)(void), void*);
    if (real == NULL)
        *(void**)&real = dlsym(RTLD_NEXT, "wl_proxy_add_listener");
    if (strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") == 0) {
        original = (const struct frame_listener*)(const void*)implementation;
        return real(proxy, (void (**)(void))(void*)&wrapped, data);
    }
    return real(proxy, implementation, data);
}
