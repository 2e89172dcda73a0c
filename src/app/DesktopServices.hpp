#pragma once

#include <memory>

namespace kalvora::platform {
class WiFiMonitor;
class DisplayKeepAlive;
class PowerOffObserver;
}  // namespace kalvora::platform

namespace kalvora::app {

// The desktop's services for a console process: the Wi-Fi name, the display keep-alive and the
// power-off observer. Connecting to the buses happens in the background; a desktop without
// them still gets working objects ("Wi-Fi", a count without an inhibitor, no power-off events).
struct DesktopServices {
    std::shared_ptr<platform::WiFiMonitor> wifi;
    std::shared_ptr<platform::DisplayKeepAlive> keepAlive;  // DisplayKeepAlive::shared()
    std::shared_ptr<platform::PowerOffObserver> powerOff;   // not started
};

DesktopServices makeDesktopServices();

}  // namespace kalvora::app
