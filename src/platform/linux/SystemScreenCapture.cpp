// Which screen-capture service this session gets.
#include <cstdlib>
#include <string>

#include "platform/dbus/DBusConnection.hpp"
#include "platform/wayland/PortalScreenCapture.hpp"
#include "platform/ScreenCapture.hpp"
#include "platform/x11/X11ScreenCapture.hpp"
#include "runtime/DiagLog.hpp"

namespace kalvora::platform {

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

bool sessionUsesPortalCapture() {
    const std::string forced = environment("KALVORA_CAPTURE");
    if (forced == "portal" || forced == "x11")
        return forced == "portal";
    if (!forced.empty())
        runtime::DiagLog::log("KALVORA_CAPTURE 的值「" + forced +
                              "」無效（可用 x11 或 portal），依工作階段自動選擇");
    return environment("XDG_SESSION_TYPE") == "wayland" || !environment("WAYLAND_DISPLAY").empty();
}

std::shared_ptr<ScreenCaptureService> makeSystemScreenCapture(runtime::SettingsStore* settings) {
    // Under Wayland an X server (Xwayland) shows only the X clients, not the desktop: grabbing its
    // root would broadcast a black or partial screen, so the portal is the only honest source.
    if (sessionUsesPortalCapture())
        return PortalScreenCapture::create(DBusConnection::openSession(), settings);
    // Without $DISPLAY every request fails with that reason; capture itself is not forbidden.
    return std::make_shared<X11ScreenCapture>(environment("DISPLAY"));
}

}  // namespace kalvora::platform
