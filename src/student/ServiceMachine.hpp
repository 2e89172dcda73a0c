#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dbus/LoginSessions.hpp"
#include "platform/linux/UserProcess.hpp"
#include "student/AgentHub.hpp"
#include "student/MachineControls.hpp"

namespace kalvora::platform {
class DBusConnection;
}

namespace kalvora::student {

// What the student service (root) does to the machine and in users' sessions: power and
// brightness as root, the wipe and the agents as the session's user.

// The hidden mode of kalvora-studentd the wipe runs in, after the service has dropped to the
// session user: `kalvora-studentd --wipe-as-user HOME FOLDER...` prints the summary on its first
// line and each entry it skipped on the lines after.
inline constexpr std::string_view wipeChildFlag = "--wipe-as-user";
int runWipeChild(const std::filesystem::path& home,
                 const std::vector<std::filesystem::path>& folders);

// The login session a process belongs to, from its control group (".../session-ID.scope");
// nothing for a process outside every session.
std::optional<std::string> sessionOfProcess(pid_t pid);

// The session's variables for an agent started in it: the user's own, the display logind names
// (an agent's X authority and session bus when one told us), the runtime folder. `passThrough`
// names variables of the service's own environment the agent also gets (locale, test knobs).
std::vector<std::string> agentEnvironment(const platform::LoginSession& session,
                                          const platform::UserIdentity& user,
                                          const AgentHub::SessionEnvironment& known,
                                          const std::vector<std::string>& passThrough);

struct ServiceMachineOptions {
    std::shared_ptr<platform::DBusConnection> systemBus;
    // This program, re-run as the session user for the wipe.
    std::filesystem::path self;
    // The desk session now, and the one that was there when a command came (any thread).
    std::function<std::optional<platform::LoginSession>()> desk;
    // Asks the agent to start an application; blocking until it answers (worker thread).
    std::function<MachineControls::Outcome(const std::string& identifier)> launch;
    // Asks the agent to open a checked web address in the default browser; blocking.
    std::function<MachineControls::Outcome(const std::string& address)> openUrl;
    std::filesystem::path backlightRoot = "/sys/class/backlight";
};
MachineControls serviceMachineControls(ServiceMachineOptions options);

}  // namespace kalvora::student
