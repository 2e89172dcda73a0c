#include "platform/x11/X11ScreenCapture.hpp"

#include <algorithm>

#include "platform/x11/X11CaptureStream.hpp"
#include "platform/x11/X11Connection.hpp"
#include "platform/x11/X11FrameGrabber.hpp"

namespace kalvora::platform {

X11ScreenCapture::X11ScreenCapture(std::string displayName)
    : displayName_(std::move(displayName)) {}

X11ScreenCapture::~X11ScreenCapture() = default;

std::variant<X11Connection*, CaptureError> X11ScreenCapture::connection() {
    if (connection_ && connection_->broken()) {
        grabber_.reset();
        connection_.reset();
    }
    if (!connection_) {
        auto opened = X11Connection::open(displayName_);
        if (auto* error = std::get_if<CaptureError>(&opened))
            return *error;
        connection_ = std::move(std::get<std::unique_ptr<X11Connection>>(opened));
    }
    return connection_.get();
}

std::variant<ShareableContent, CaptureError> X11ScreenCapture::shareableContent() {
    std::lock_guard lock(mutex_);
    // A server restarted since the last request breaks the kept connection: try a fresh one once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto connected = connection();
        if (auto* error = std::get_if<CaptureError>(&connected))
            return *error;
        if (auto content = std::get<X11Connection*>(connected)->content())
            return std::move(*content);
    }
    return CaptureError{X11Connection::connectionLostText};
}

std::optional<std::pair<int, int>> X11ScreenCapture::displayMode(std::uint32_t displayID) {
    std::lock_guard lock(mutex_);
    auto connected = connection();
    if (std::holds_alternative<CaptureError>(connected))
        return std::nullopt;
    auto monitors = std::get<X11Connection*>(connected)->monitors();
    if (!monitors)
        return std::nullopt;
    const auto found =
        std::find_if(monitors->begin(), monitors->end(),
                     [displayID](const CaptureDisplay& d) { return d.id == displayID; });
    if (found == monitors->end() || found->width <= 0 || found->height <= 0)
        return std::nullopt;
    return std::make_pair(found->width, found->height);
}

std::unique_ptr<CaptureStream> X11ScreenCapture::makeStream(
    const CaptureFilter& filter, const CaptureConfiguration& configuration, runtime::Executor queue,
    CaptureFrameHandler frames, CaptureFailureHandler failed) {
    return std::make_unique<X11CaptureStream>(displayName_, filter, configuration, std::move(queue),
                                              std::move(frames), std::move(failed));
}

std::variant<SharedPixelBuffer, CaptureError> X11ScreenCapture::grabFrame(
    std::uint32_t displayID, const CaptureConfiguration& configuration) {
    if (auto error = X11CaptureStream::validate(configuration))
        return *error;
    std::lock_guard lock(mutex_);
    auto connected = connection();
    if (auto* error = std::get_if<CaptureError>(&connected))
        return *error;
    X11Connection& x = *std::get<X11Connection*>(connected);
    if (!grabber_) {
        auto made = X11FrameGrabber::create(x);
        if (auto* error = std::get_if<CaptureError>(&made))
            return *error;
        grabber_ = std::move(std::get<std::unique_ptr<X11FrameGrabber>>(made));
    }
    auto monitors = x.monitors();
    auto rootSize = x.rootSize();
    if (!monitors || !rootSize)
        return CaptureError{X11Connection::connectionLostText};
    const auto found =
        std::find_if(monitors->begin(), monitors->end(),
                     [displayID](const CaptureDisplay& d) { return d.id == displayID; });
    if (found == monitors->end())
        return CaptureError{"找不到要擷取的顯示器（ID " + std::to_string(displayID) + "）"};
    if (configuration.showsCursor)
        grabber_->refreshCursor();
    return grabber_->grab(rectOf(*found, *rootSize), configuration);
}

}  // namespace kalvora::platform
