#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace kalvora::platform {

class DBusConnection;

// Moves a started application into a transient scope unit of the user's service manager
// (systemd --user, on the session bus), the way desktop shells place the applications they
// open. Without it the application stays in the cgroup of the program that started it and is
// killed with it when that program's unit stops or restarts.
class SystemdScope {
  public:
    // "app-kalvora-<id>-<pid>.scope", with every character a unit name cannot hold in `id`
    // written as "_".
    static std::string unitName(std::string_view id, pid_t pid);

    // Starts the scope holding `pid` and waits for the manager's answer (at most the bus
    // time-out; never call it on the bus's thread). Nothing on success, else the bus error.
    static std::optional<std::string> place(DBusConnection& userBus, const std::string& unitName,
                                            pid_t pid, const std::string& description);
};

}  // namespace kalvora::platform
