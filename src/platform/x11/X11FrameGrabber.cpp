#include "platform/x11/X11FrameGrabber.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/x11/XcbReply.hpp"

namespace kalvora::platform {

namespace {

template <typename T>
using Reply = XcbReply<T>;

const xcb_visualtype_t* rootVisual(const xcb_screen_t& screen) {
    for (auto depth = xcb_screen_allowed_depths_iterator(&screen); depth.rem > 0;
         xcb_depth_next(&depth))
        for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem > 0;
             xcb_visualtype_next(&visual))
            if (visual.data->visual_id == screen.root_visual)
                return visual.data;
    return nullptr;
}

}  // namespace

// One SysV shared-memory segment attached to the X server. The id is removed as soon as the
// server holds it, so the segment cannot outlive both of us even if this process is killed.
struct X11FrameGrabber::ShmSegment {
    xcb_connection_t* connection = nullptr;
    xcb_shm_seg_t id = 0;
    void* memory = nullptr;
    std::size_t size = 0;
    bool attached = false;

    ~ShmSegment() {
        if (attached) {
            xcb_shm_detach(connection, id);
            xcb_flush(connection);
        }
        if (memory != nullptr)
            shmdt(memory);
    }

    static std::variant<std::unique_ptr<ShmSegment>, CaptureError> make(
        xcb_connection_t* connection, std::size_t size) {
        auto segment = std::make_unique<ShmSegment>();
        segment->connection = connection;
        segment->size = size;
        const int shmId = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (shmId < 0)
            return CaptureError{"無法配置螢幕擷取所需的共享記憶體（" +
                                std::string(std::strerror(errno)) + "）"};
        segment->memory = shmat(shmId, nullptr, 0);
        if (segment->memory == reinterpret_cast<void*>(-1)) {
            segment->memory = nullptr;
            shmctl(shmId, IPC_RMID, nullptr);
            return CaptureError{"無法配置螢幕擷取所需的共享記憶體（" +
                                std::string(std::strerror(errno)) + "）"};
        }
        segment->id = xcb_generate_id(connection);
        xcb_generic_error_t* error = xcb_request_check(
            connection,
            xcb_shm_attach_checked(connection, segment->id, static_cast<std::uint32_t>(shmId), 0));
        shmctl(shmId, IPC_RMID, nullptr);
        if (error != nullptr) {
            std::free(error);
            // The server cannot reach our memory: it runs on another machine or in another IPC
            // namespace.
            return CaptureError{
                "X 顯示伺服器無法使用共享記憶體（MIT-SHM）；螢幕擷取只支援本機的 X 顯示伺服器"};
        }
        if (xcb_connection_has_error(connection) != 0)
            return CaptureError{X11Connection::connectionLostText};
        segment->attached = true;
        return segment;
    }
};

std::variant<std::unique_ptr<X11FrameGrabber>, CaptureError> X11FrameGrabber::create(
    X11Connection& connection) {
    const xcb_setup_t* setup = xcb_get_setup(connection.get());
    const xcb_screen_t& screen = connection.screen();
    int bitsPerPixel = 0;
    for (auto format = xcb_setup_pixmap_formats_iterator(setup); format.rem > 0;
         xcb_format_next(&format))
        if (format.data->depth == screen.root_depth)
            bitsPerPixel = format.data->bits_per_pixel;
    const xcb_visualtype_t* visual = rootVisual(screen);
    const bool bgrx = bitsPerPixel == 32 && setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST &&
                      visual != nullptr && visual->red_mask == 0xff0000 &&
                      visual->green_mask == 0x00ff00 && visual->blue_mask == 0x0000ff;
    if (!bgrx)
        return CaptureError{"不支援此 X 顯示伺服器的色彩格式（色深 " +
                            std::to_string(screen.root_depth) + "）；請使用 24 位元色彩"};
    std::unique_ptr<X11FrameGrabber> grabber(new X11FrameGrabber(connection));
    grabber->refreshCursor();
    return grabber;
}

X11FrameGrabber::X11FrameGrabber(X11Connection& connection) : connection_(connection) {}

X11FrameGrabber::~X11FrameGrabber() = default;

void X11FrameGrabber::refreshCursor() {
    auto image = xcbReply(xcb_xfixes_get_cursor_image_reply(
        connection_.get(), xcb_xfixes_get_cursor_image(connection_.get()), nullptr));
    if (!image) {
        cursor_.argb.clear();
        cursor_.width = cursor_.height = 0;
        return;
    }
    cursor_.x = image->x;
    cursor_.y = image->y;
    cursor_.hotX = image->xhot;
    cursor_.hotY = image->yhot;
    cursor_.width = image->width;
    cursor_.height = image->height;
    const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(image.get());
    const int count = xcb_xfixes_get_cursor_image_cursor_image_length(image.get());
    if (count < cursor_.width * cursor_.height) {
        cursor_.width = cursor_.height = 0;
        cursor_.argb.clear();
        return;
    }
    cursor_.argb.assign(pixels,
                        pixels + static_cast<std::ptrdiff_t>(cursor_.width) * cursor_.height);
}

void X11FrameGrabber::setPointerPosition(int x, int y) {
    cursor_.x = x;
    cursor_.y = y;
}

std::optional<CaptureError> X11FrameGrabber::ensureSegment(std::size_t bytes) {
    if (segment_ && segment_->size >= bytes)
        return std::nullopt;
    segment_.reset();
    auto made = ShmSegment::make(connection_.get(), bytes);
    if (auto* error = std::get_if<CaptureError>(&made))
        return *error;
    segment_ = std::move(std::get<std::unique_ptr<ShmSegment>>(made));
    return std::nullopt;
}

void X11FrameGrabber::drawCursor(std::uint8_t* bgrx, const X11Rect& area) const {
    const int left = cursor_.x - cursor_.hotX - area.x;
    const int top = cursor_.y - cursor_.hotY - area.y;
    for (int row = 0; row < cursor_.height; ++row) {
        const int y = top + row;
        if (y < 0 || y >= area.height)
            continue;
        for (int column = 0; column < cursor_.width; ++column) {
            const int x = left + column;
            if (x < 0 || x >= area.width)
                continue;
            const std::uint32_t pixel =
                cursor_.argb[static_cast<std::size_t>(row * cursor_.width + column)];
            const std::uint32_t alpha = pixel >> 24;
            if (alpha == 0)
                continue;
            std::uint8_t* target = bgrx + (static_cast<std::ptrdiff_t>(y) * area.width + x) * 4;
            const std::uint32_t keep = 255 - alpha;
            // Premultiplied: source + destination × (1 − alpha).
            for (int channel = 0; channel < 3; ++channel) {
                const std::uint32_t source = (pixel >> (8 * channel)) & 0xff;
                target[channel] =
                    static_cast<std::uint8_t>(source + (target[channel] * keep + 127) / 255);
            }
        }
    }
}

std::variant<SharedPixelBuffer, CaptureError> X11FrameGrabber::grab(
    const X11Rect& area, const CaptureConfiguration& configuration) {
    if (area.empty())
        return CaptureError{"要擷取的顯示器不在螢幕範圍內"};
    const std::size_t bytes =
        static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height) * 4;
    if (auto error = ensureSegment(bytes))
        return *error;

    xcb_generic_error_t* error = nullptr;
    auto image = xcbReply(xcb_shm_get_image_reply(
        connection_.get(),
        xcb_shm_get_image(connection_.get(), connection_.root(), static_cast<std::int16_t>(area.x),
                          static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                          static_cast<std::uint16_t>(area.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                          segment_->id, 0),
        &error));
    if (!image) {
        std::free(error);
        if (connection_.broken())
            return CaptureError{X11Connection::connectionLostText};
        return CaptureError{"X 顯示伺服器拒絕了螢幕擷取（區域 " + std::to_string(area.width) + "x" +
                            std::to_string(area.height) + "+" + std::to_string(area.x) + "+" +
                            std::to_string(area.y) + "）"};
    }
    auto* pixels = static_cast<std::uint8_t*>(segment_->memory);
    if (exclusion_ != nullptr)
        exclusion_->paint(pixels, area);
    if (configuration.showsCursor && !cursor_.argb.empty())
        drawCursor(pixels, area);

    return converter_.convert(pixels, area.width * 4, area.width, area.height,
                              configuration.width, configuration.height);
}

}  // namespace kalvora::platform
