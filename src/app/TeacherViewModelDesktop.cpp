// The controller's side of the desktop it runs on: the Wi-Fi name in the window's status line
// and the display keep-alive a running broadcast holds.
#include "app/TeacherViewModel.hpp"
#include "platform/dbus/DisplayKeepAlive.hpp"
#include "platform/dbus/WiFiMonitor.hpp"

namespace kalvora::app {

void TeacherViewModel::startWiFiMonitoring() {
    currentWiFiName_ =
        wifi_ ? wifi_->getCurrentSSID() : std::string(platform::WiFiMonitor::defaultName);
    if (!wifi_)
        return;
    // The monitor calls back on its own thread. The loop outlives the controller; the controller
    // clears the callback when it goes, and a name already on its way finds no controller.
    std::weak_ptr<TeacherViewModel> weak = weak_from_this();
    runtime::MainLoop* loop = &loop_;
    wifi_->setOnWiFiChange([weak, loop](const std::string& name) {
        loop->post([weak, name] {
            if (auto self = weak.lock())
                self->setWiFiName(name);
        });
    });
    wifiTimer_.cancel();
    // Events can be missed (no NetworkManager, only `iw`): the name is also asked for regularly.
    wifiTimer_ = loop_.repeatEvery(wifiRefreshInterval, [weak] {
        if (auto self = weak.lock())
            self->refreshWiFiName();
    });
}

void TeacherViewModel::stopDesktopIntegration() {
    wifiTimer_.cancel();
    if (wifi_)
        wifi_->setOnWiFiChange(nullptr);
    releaseBroadcastKeepAlive();
}

void TeacherViewModel::refreshWiFiName() {
    if (!wifi_)
        return;
    wifi_->refresh();
    setWiFiName(wifi_->getCurrentSSID());
}

void TeacherViewModel::setWiFiName(const std::string& name) {
    if (name == currentWiFiName_)
        return;
    currentWiFiName_ = name;
    wifiNameChanged.emit();
}

void TeacherViewModel::engageBroadcastKeepAlive() {
    // One hold per running broadcast, however often a start is attempted.
    if (broadcastKeepAliveEngaged_)
        return;
    broadcastKeepAliveEngaged_ = true;
    if (keepAlive_)
        keepAlive_->engage();
}

void TeacherViewModel::releaseBroadcastKeepAlive() {
    if (!broadcastKeepAliveEngaged_)
        return;
    broadcastKeepAliveEngaged_ = false;
    if (keepAlive_)
        keepAlive_->release();
}

}  // namespace kalvora::app
