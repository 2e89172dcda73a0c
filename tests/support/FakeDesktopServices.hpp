#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/dbus/DBusConnection.hpp"
#include "platform/dbus/DisplayKeepAlive.hpp"
#include "runtime/UniqueFd.hpp"

namespace kalvora::testing {

// Small stand-ins for the desktop's D-Bus services, each on its own connection to a private bus
// (support/PrivateBus.hpp), answering only what the console asks.

// logind: Manager.Inhibit hands out the write end of a pipe (the test watches the read end for
// the moment every copy is closed) and PrepareForShutdown is sent on demand. Manager.PowerOff and
// Reboot and the automatic session's SetBrightness are recorded and answered, or refused the way
// polkit refuses a caller without the right (AccessDenied) after
// refuseWithAccessDenied(true).
class FakeLogind {
  public:
    struct BrightnessCall {
        std::string subsystem;
        std::string device;
        std::uint32_t value = 0;
    };

    explicit FakeLogind(const std::string& address);
    ~FakeLogind();

    void refuseWithAccessDenied(bool refuse);
    int powerOffCalls() const;
    int rebootCalls() const;
    // The `interactive` argument of the last PowerOff or Reboot.
    bool lastInteractive() const;
    std::vector<BrightnessCall> brightnessCalls() const;

    int inhibitCalls() const;
    // what, who, why, mode of the last Inhibit call.
    std::vector<std::string> lastInhibitArguments() const;
    // Whether the last inhibitor handed out has been closed by every holder, waiting up to
    // `timeoutSeconds` for it.
    bool lastInhibitorClosed(double timeoutSeconds) const;
    void emitPrepareForShutdown(bool active);
    // The same signal from a connection that does not own logind's name (a forgery).
    static void emitPrepareForShutdownFrom(platform::DBusConnection& impostor, bool active);

  private:
    static int handle(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int handleSession(sd_bus_message* m, void* userdata, sd_bus_error* error);
    mutable std::mutex mutex_;  // guards the fields below
    bool refuseWithAccessDenied_ = false;
    int powerOffCalls_ = 0;
    int rebootCalls_ = 0;
    bool lastInteractive_ = false;
    std::vector<BrightnessCall> brightnessCalls_;
    int inhibitCalls_ = 0;
    std::vector<std::string> lastArguments_;
    runtime::UniqueFd lastReadEnd_;
    std::shared_ptr<platform::DBusConnection> bus_;  // last: its thread calls handle()
};

// org.freedesktop.ScreenSaver: Inhibit returns increasing cookies, UnInhibit forgets one.
class FakeScreenSaver {
  public:
    explicit FakeScreenSaver(const std::string& address);
    ~FakeScreenSaver();

    int inhibitCalls() const;
    int unInhibitCalls() const;
    std::set<std::uint32_t> activeCookies() const;
    std::string lastReason() const;

  private:
    static int handle(sd_bus_message* m, void* userdata, sd_bus_error* error);
    mutable std::mutex mutex_;
    int inhibitCalls_ = 0;
    int unInhibitCalls_ = 0;
    std::uint32_t nextCookie_ = 1;
    std::set<std::uint32_t> active_;
    std::string lastReason_;
    std::shared_ptr<platform::DBusConnection> bus_;
};

// NetworkManager with a wired primary connection and a second, wireless one whose device is on
// an access point. setSsid() moves the device to a new access point with that name and announces
// it the way NetworkManager does (PropertiesChanged of ActiveAccessPoint).
class FakeNetworkManager {
  public:
    FakeNetworkManager(const std::string& address, std::string ssid);
    ~FakeNetworkManager();

    void setSsid(std::string ssidBytes);
    // A change of no interest to the name (an access point's signal strength).
    void emitStrengthChange();
    // Properties.Get calls answered so far.
    int propertyReads() const;

  private:
    static int handle(sd_bus_message* m, void* userdata, sd_bus_error* error);
    std::string accessPointPath() const;  // caller holds mutex_
    mutable std::mutex mutex_;
    std::string ssid_;
    int accessPoint_ = 1;
    int propertyReads_ = 0;
    std::shared_ptr<platform::DBusConnection> bus_;
};

// The user's service manager (systemd --user): StartTransientUnit records each scope asked for.
class FakeServiceManager {
  public:
    struct Scope {
        std::string name;
        std::string mode;
        std::vector<std::uint32_t> pids;
    };
    explicit FakeServiceManager(const std::string& address);
    ~FakeServiceManager();
    std::vector<Scope> scopes() const;

  private:
    static int handle(sd_bus_message* m, void* userdata, sd_bus_error* error);
    mutable std::mutex mutex_;
    std::vector<Scope> scopes_;
    std::shared_ptr<platform::DBusConnection> bus_;
};

// A keep-alive without a desktop: counts what the hold asks of it.
class CountingKeepAliveBackend final : public platform::KeepAliveBackend {
  public:
    void begin() override { ++begun; }
    void end() override { ++ended; }
    int begun = 0;
    int ended = 0;
};

}  // namespace kalvora::testing
