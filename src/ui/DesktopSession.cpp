#include "ui/DesktopSession.hpp"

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

}  // namespace kalvora::ui
