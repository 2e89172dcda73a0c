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

std::shared_ptr<ScreenCaptureService> makeSystemScreenCapture(runtime::SettingsStore* settings) {
    const std::string forced = environment("KALVORA_CAPTURE");
    bool portal =
        environment("XDG_SESSION_TYPE") == "wayland" || !environment("WAYLAND_DISPLAY").empty();
    if (forced == "portal" || forced == "x11")
        portal = forced == "portal";
    else if (!forced.empty())
        runtime::DiagLog::log("KALVORA_CAPTURE 的值「" + forced +
                              "」無效（可用 x11 或 portal），依工作階段自動選擇");
    // Under Wayland an X server (Xwayland) shows only the X clients, not the desktop: grabbing its
    // root would broadcast a black or partial screen, so the portal is the only honest source.
    if (portal)
        return PortalScreenCapture::create(DBusConnection::openSession(), settings);
    // Without $DISPLAY every request fails with that reason; capture itself is not forbidden.
    return std::make_shared<X11ScreenCapture>(environment("DISPLAY"));
}

}  // namespace kalvora::platform
