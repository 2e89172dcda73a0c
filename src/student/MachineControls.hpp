#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kalvora::platform {
class DBusConnection;
}

namespace kalvora::student {

// What the agent asks of the machine itself. Each call blocks (the system bus, the file system,
// starting a process), so the agent makes them on its worker, never on its main loop. A test
// gives its own functions to make a refusal happen; the program gives systemMachineControls().
struct MachineControls {
    struct Outcome {
        bool ok = false;
        std::string text;  // one short line in Chinese for the log and, on failure, the teacher
        // What the system said exactly (a bus error), for the diagnostic log only: a teacher
        // reads "系統不允許", IT staff find the polkit answer in the log.
        std::string detail{};
    };
    std::function<Outcome()> powerOff;
    std::function<Outcome()> reboot;
    // `identifier` is the teacher's text: it only selects an installed desktop entry.
    std::function<Outcome(const std::string& identifier)> launch;
    std::function<Outcome(double fraction)> setBrightness;
    // Empties the folders; the text says what was removed and what was skipped.
    std::function<Outcome(const std::vector<std::filesystem::path>& folders)> wipe;
    // Ends the desktop session of whoever works at the machine.
    std::function<Outcome()> logOff;
    // `address` is checked (protocol::webAddressProblem): opened in the default browser.
    std::function<Outcome(const std::string& address)> openUrl;
};

// Power off, restart and log off (`session`: logind's id of the session to end, "auto" for the
// caller's own) through logind on `systemBus` (from a worker: each call waits for logind); the
// other members are left empty.
MachineControls logindPowerControls(std::shared_ptr<platform::DBusConnection> systemBus,
                                    std::function<std::string()> session);
// Starts the installed desktop entry the teacher names (launch), or the default browser on an
// address (openUrl), in this program's session.
MachineControls desktopLaunches(std::shared_ptr<platform::DBusConnection> sessionBus);

// The real machine: logind on `systemBus` (nothing: power and backlight report that logind is
// unreachable, brightness still tries the X server's gamma on `x11Display`), desktop entries of
// this session, each launched application in a scope of the user's service manager reached on
// `sessionBus` (nothing, or no manager there: it still starts, and the report says it is not
// separate from this program), folders below `home` never wiped.
MachineControls systemMachineControls(std::shared_ptr<platform::DBusConnection> systemBus,
                                      std::shared_ptr<platform::DBusConnection> sessionBus,
                                      std::string x11Display, std::filesystem::path home);

}  // namespace kalvora::student
