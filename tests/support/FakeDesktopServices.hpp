#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
// Reboot and SetBrightness (on the automatic session's path and on each session's own) are
// recorded and answered, or refused the way polkit refuses a caller without the right
// (AccessDenied) after refuseWithAccessDenied(true). The automatic session's path takes nothing
// else: the fake cannot tell which session a caller belongs to.
//
// Login sessions are the test's to add, activate and remove. They are served the way logind
// serves them: Manager.ListSessions, each session's object with Properties.Get and GetAll, and
// the signals a session tracker listens to (Manager.SessionNew and SessionRemoved, and
// PropertiesChanged of Active and State on the session's path). Each change returns once its
// signals are on the bus.
class FakeLogind {
  public:
    struct BrightnessCall {
        std::string subsystem;
        std::string device;
        std::uint32_t value = 0;
        // The id of the session whose path was called, or "auto".
        std::string session;
    };

    // A login session as logind describes it. Its State is not kept: logind derives it, "active"
    // while the session is the active one of its seat, "online" otherwise.
    struct Session {
        std::string id{};
        std::uint32_t uid = 0;
        std::string userName{};
        std::string seat = "seat0";         // "" for a session without a seat (ssh, cron)
        std::string type = "x11";           // "x11", "wayland", "tty"
        std::string sessionClass = "user";  // or "greeter"
        std::string display{};              // ":5", or "" outside X
        bool remote = false;
        // Logind counts a session without a seat as always active; addSession() does too.
        bool active = false;
        std::uint32_t leader = 0;  // pid of the session's first process
        std::string service{};     // the PAM service that opened it
    };

    explicit FakeLogind(const std::string& address);
    ~FakeLogind();

    void refuseWithAccessDenied(bool refuse);
    int powerOffCalls() const;
    int rebootCalls() const;
    // The `interactive` argument of the last PowerOff or Reboot.
    bool lastInteractive() const;
    // The effective uid of the last PowerOff or Reboot caller, as the bus vouches for it; nothing
    // before the first call or when the bus could not say.
    std::optional<uid_t> lastCallerUid() const;
    // Manager.TerminateSession calls: the session id asked for (logind's, or "auto" for the
    // caller's own) and the caller's uid. An id that names no session is answered the way logind
    // answers it (NoSuchSession).
    struct Termination {
        std::string session;
        std::optional<uid_t> uid;
    };
    std::vector<Termination> terminations() const;
    // Runs on the bus thread after each PowerOff, Reboot or TerminateSession ("TerminateSession
    // session=ID") has been recorded, with "PowerOff" or
    // "Reboot" and the caller's uid. Set it before the calls it should see.
    void onPowerCall(std::function<void(const std::string& method, std::optional<uid_t> uid)> call);
    std::vector<BrightnessCall> brightnessCalls() const;

    // False when the id is empty, taken, or one of logind's own names for the caller's session
    // ("auto", "self"). SessionNew goes out first; an active session then takes its seat as
    // activateSession() does.
    bool addSession(Session session);
    // False for an unknown id.
    bool removeSession(const std::string& id);
    // Makes the session the active one of its seat, as a switch of virtual terminal does.
    bool activateSession(const std::string& id);
    std::vector<Session> sessions() const;
    // The session's object path, with logind's escaping (a leading digit, for one, is escaped:
    // "2" lives at /org/freedesktop/login1/session/_32).
    static std::string sessionPath(const std::string& id);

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
    using Signal = std::function<void(sd_bus*)>;
    // Makes `id` the active session of its seat and returns a PropertiesChanged for each session
    // that changed, the ones that lost the seat first; caller holds mutex_.
    std::vector<Signal> activateLocked(const std::string& id);
    // Sends the signals from the bus thread and returns once they are out. Called without
    // mutex_: the handlers that take it run on the thread this waits for.
    void emit(std::vector<Signal> signals);
    mutable std::mutex mutex_;  // guards the fields below
    bool refuseWithAccessDenied_ = false;
    int powerOffCalls_ = 0;
    int rebootCalls_ = 0;
    bool lastInteractive_ = false;
    std::optional<uid_t> lastCallerUid_;
    std::function<void(const std::string&, std::optional<uid_t>)> onPowerCall_;
    std::vector<Session> sessions_;  // in the order they were added, as ListSessions lists them
    std::vector<BrightnessCall> brightnessCalls_;
    std::vector<Termination> terminated_;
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
