#include "app/DesktopServices.hpp"

#include "platform/dbus/DBusConnection.hpp"
#include "platform/dbus/DisplayKeepAlive.hpp"
#include "platform/dbus/PowerOffObserver.hpp"
#include "platform/dbus/WiFiMonitor.hpp"

namespace kalvora::app {

DesktopServices makeDesktopServices() {
    // One system bus connection for the Wi-Fi name and power-off; the keep-alive has its own
    // (process-wide), so that a slow NetworkManager never delays taking an inhibitor.
    auto systemBus = platform::DBusConnection::openSystem();
    DesktopServices services;
    services.wifi = platform::WiFiMonitor::createSystem(systemBus);
    services.keepAlive = platform::DisplayKeepAlive::shared();
    services.powerOff = std::make_shared<platform::PowerOffObserver>(systemBus);
    return services;
}

}  // namespace kalvora::app
