#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/dbus/DBusConnection.hpp"

namespace kalvora::student {

// Why logind did not do what was asked. `refused` is polkit saying no (the student's account
// may not shut the machine down without asking, or someone else is logged in).
struct LogindFailure {
    enum class Kind { refused, noLogind, failed };
    Kind kind;
    std::string detail;  // the bus error as received

    // Classifies a bus error text ("org.freedesktop.DBus.Error.AccessDenied: …").
    static LogindFailure fromBusError(const std::string& error);
};

// Shutting down, restarting and logging off through logind's Manager (PowerOff / Reboot, without
// interactive authorisation: nobody is there to answer a password prompt). Each call waits for
// logind's answer (at most the bus time-out), so call it from a worker thread, never from a main
// loop or the bus's own thread. Calls may come from several threads.
class PowerControl {
  public:
    enum class Action { powerOff, reboot, logOff };
    struct Result {
        Action action;
        std::optional<LogindFailure> failure;  // nothing: logind accepted it
        bool ok() const { return !failure.has_value(); }
        // One short line for the teacher, e.g. "關機失敗：系統不允許".
        std::string describe() const;
        // The bus's own words on a failure (for the diagnostic log); empty on success.
        std::string detail() const { return failure ? failure->detail : std::string(); }
    };

    explicit PowerControl(std::shared_ptr<platform::DBusConnection> systemBus);

    Result powerOff();
    Result reboot();
    Result request(Action action);
    // Ends a login session (Manager.TerminateSession): logind's id, or "auto" for the caller's
    // own. A user may end their own session; ending another's takes root.
    Result terminateSession(const std::string& sessionId);

  private:
    Result send(Action action, platform::DBusConnection::MethodCall call);

    std::shared_ptr<platform::DBusConnection> bus_;
};

}  // namespace kalvora::student
