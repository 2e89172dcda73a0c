// Which screen-capture service this session gets.
#include <cstdlib>
#include <string>

#include "platform/ScreenCapture.hpp"
#include "platform/X11ScreenCapture.hpp"

namespace kalvora::platform {

namespace {

constexpr const char* waylandProblemText =
    "Wayland 工作階段尚不支援螢幕擷取，請改用 X11（Xorg）工作階段登入。";

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

class RefusedCaptureStream final : public CaptureStream {
  public:
    explicit RefusedCaptureStream(std::string reason) : reason_(std::move(reason)) {}
    std::optional<CaptureError> startCapture() override { return CaptureError{reason_}; }
    void stopCapture() override {}
    std::optional<CaptureError> updateConfiguration(const CaptureConfiguration&) override {
        return std::nullopt;
    }
    std::optional<CaptureError> updateFilter(const CaptureFilter&) override { return std::nullopt; }

  private:
    std::string reason_;
};

// Under Wayland an X server (Xwayland) shows only the X clients, not the desktop: grabbing its
// root would broadcast a black or partial screen. Until a portal backend exists, capture is
// reported as not permitted, with the way out in the message.
class WaylandScreenCapture final : public ScreenCaptureService {
  public:
    bool preflightPermission() override { return false; }
    std::string permissionProblem() override { return waylandProblemText; }
    std::variant<ShareableContent, CaptureError> shareableContent() override {
        return CaptureError{waylandProblemText};
    }
    std::optional<std::pair<int, int>> displayMode(std::uint32_t) override { return std::nullopt; }
    std::unique_ptr<CaptureStream> makeStream(const CaptureFilter&, const CaptureConfiguration&,
                                              runtime::Executor, CaptureFrameHandler,
                                              CaptureFailureHandler) override {
        return std::make_unique<RefusedCaptureStream>(waylandProblemText);
    }
};

}  // namespace

std::shared_ptr<ScreenCaptureService> makeSystemScreenCapture() {
    if (environment("XDG_SESSION_TYPE") == "wayland" || !environment("WAYLAND_DISPLAY").empty())
        return std::make_shared<WaylandScreenCapture>();
    // Without $DISPLAY every request fails with that reason; capture itself is not forbidden.
    return std::make_shared<X11ScreenCapture>(environment("DISPLAY"));
}

}  // namespace kalvora::platform
