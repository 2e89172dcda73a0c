#include "ui/DesktopSession.hpp"

#include <xcb/xcb.h>

#include <QDir>
#include <QLibraryInfo>
#include <QString>
#include <QStringList>
#include <cstdlib>

namespace kalvora::ui {

bool displayAvailable() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (x11 != nullptr && *x11 != '\0')
        return true;
    if (wayland == nullptr || *wayland == '\0')
        return false;
    // A Wayland session without Xwayland needs Qt's Wayland platform plugin; without it Qt
    // would abort at start, so the program runs headless instead.
    const QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) +
                         QStringLiteral("/platforms"));
    return !platforms.entryList({QStringLiteral("libqwayland*.so")}, QDir::Files).isEmpty();
}

std::optional<std::string> x11DisplayProblem() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (display == nullptr || *display == '\0' || (wayland != nullptr && *wayland != '\0'))
        return std::nullopt;
    xcb_connection_t* connection = xcb_connect(display, nullptr);
    const int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    if (error == 0)
        return std::nullopt;
    return std::string("無法連線到顯示伺服器 DISPLAY=") + display;
}

}  // namespace kalvora::ui
