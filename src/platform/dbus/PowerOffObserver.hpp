#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace kalvora::platform {

class DBusConnection;

// Tells the console that the machine is about to shut down or restart, so that the quit guard
// lets the termination that follows pass without the password.
//
// Source: logind's PrepareForShutdown(true) on the system bus (shut-down and restart). Log-out
// needs no source of its own: ending the session ends the console with SIGTERM or SIGHUP, which
// quit without asking; registering as a client of a desktop's session manager to hear the
// end-of-session query first is left out (it is desktop-specific and adds nothing here).
class PowerOffObserver {
  public:
    static constexpr std::string_view matchRule =
        "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
        "interface='org.freedesktop.login1.Manager',member='PrepareForShutdown'";

    explicit PowerOffObserver(std::shared_ptr<DBusConnection> systemBus);
    ~PowerOffObserver();
    PowerOffObserver(const PowerOffObserver&) = delete;
    PowerOffObserver& operator=(const PowerOffObserver&) = delete;

    // Starts observing (once; later calls replace the callback). `onPowerOff` runs on the bus
    // thread each time a shut-down or restart is announced; the owner posts it to its main loop.
    void start(std::function<void()> onPowerOff);
    // Waits until the subscription has been made (tests).
    bool waitReady(double timeoutSeconds = 10.0);

  private:
    struct Hook;
    std::shared_ptr<DBusConnection> systemBus_;
    std::shared_ptr<Hook> hook_;
    struct Subscription;
    std::unique_ptr<Subscription> subscription_;
    std::mutex mutex_;  // guards subscription_
};

}  // namespace kalvora::platform
