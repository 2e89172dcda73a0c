/*
 * Builds MachineControls callback sets that carry out teacher commands on this machine. They cover
 * logind power actions over the system bus, desktop launches over the session bus, screen
 * brightness and folder wiping. Each callback captures a shared controller object, so the
 * callbacks stay usable after the builder returns, and each turns that object's result into an
 * Outcome. systemMachineControls assembles the full set from the two partial builders plus
 * brightness and wipe.
 */
#include <variant>

#include "runtime/DiagLog.hpp"
#include "runtime/PeerText.hpp"
#include "student/BrightnessControl.hpp"
#include "student/DesktopEntryLauncher.hpp"
#include "student/FolderWiper.hpp"
#include "student/MachineControls.hpp"
#include "student/PowerControl.hpp"

namespace kalvora::student {

MachineControls logindPowerControls(std::shared_ptr<platform::DBusConnection> systemBus,
                                    std::function<std::string()> session) {
    // One PowerControl is shared by all three power callbacks through the captured shared_ptr.
    auto power = std::make_shared<PowerControl>(std::move(systemBus));
    MachineControls controls;
    controls.logOff = [power, session = std::move(session)] {
        // A missing session callback is treated like one that returns an empty id.
        const std::string id = session ? session() : std::string();
        // With no session id the request fails here, without any call to logind.
        if (id.empty())
            return MachineControls::Outcome{false, "登出學生帳號失敗：此電腦沒有人登入"};
        const auto result = power->terminateSession(id);
        return MachineControls::Outcome{result.ok(), result.describe(), result.detail()};
    };
    controls.powerOff = [power] {
        const auto result = power->powerOff();
        return MachineControls::Outcome{result.ok(), result.describe(), result.detail()};
    };
    controls.reboot = [power] {
        const auto result = power->reboot();
        return MachineControls::Outcome{result.ok(), result.describe(), result.detail()};
    };
    return controls;
}

MachineControls desktopLaunches(std::shared_ptr<platform::DBusConnection> sessionBus) {
    // The launcher reads this session's folders and environment when made: the program's own,
    // which the user unit (or the login) gives it from the graphical session. Its scopes keep
    // what it starts alive when this program restarts.
    auto launcher = std::make_shared<DesktopEntryLauncher>(std::move(sessionBus));
    // Success means the launcher's result holds the Launched alternative; any other alternative is
    // a failure, with its text from describe.
    const auto outcome = [](const DesktopEntryLauncher::Result& result) {
        return MachineControls::Outcome{
            std::holds_alternative<DesktopEntryLauncher::Launched>(result),
            DesktopEntryLauncher::describe(result)};
    };
    MachineControls controls;
    controls.launch = [launcher, outcome](const std::string& identifier) {
        return outcome(launcher->launch(identifier));
    };
    controls.openUrl = [launcher, outcome](const std::string& address) {
        return outcome(launcher->openAddress(address));
    };
    return controls;
}

MachineControls systemMachineControls(std::shared_ptr<platform::DBusConnection> systemBus,
                                      std::shared_ptr<platform::DBusConnection> sessionBus,
                                      std::string x11Display, std::filesystem::path home) {
    BrightnessControl::Options brightnessOptions;
    brightnessOptions.x11Display = std::move(x11Display);
    auto brightness = std::make_shared<BrightnessControl>(systemBus, brightnessOptions);
    // "auto": logind's name for the caller's own session, which a user may end.
    MachineControls controls = logindPowerControls(systemBus, [] { return std::string("auto"); });
    const auto launches = desktopLaunches(std::move(sessionBus));
    // Only the two launch callbacks are taken from this set; its other members stay empty.
    controls.launch = launches.launch;
    controls.openUrl = launches.openUrl;
    // The fraction goes to BrightnessControl::set unchanged.
    controls.setBrightness = [brightness](double fraction) {
        const auto result = brightness->set(fraction);
        return MachineControls::Outcome{result.ok(), result.describe(), result.detail()};
    };
    // home is copied into the callback; each wipe builds a fresh FolderWiper for the folders it is
    // handed.
    controls.wipe = [home](const std::vector<std::filesystem::path>& folders) {
        const auto report = FolderWiper(folders, home).wipe();
        // The teacher gets the summary; the log keeps every entry that stayed, for IT staff.
        for (const auto& skipped : report.skipped)
            runtime::DiagLog::log(runtime::PeerText::printable(
                "清空時略過 " + skipped.path.string() + "：" + skipped.reason,
                runtime::PeerText::maxLineBytes));
        // Any refused or skipped entry makes the outcome a failure even when the rest was wiped;
        // the summary still goes back as the text.
        const bool ok = report.refused.empty() && report.skipped.empty();
        return MachineControls::Outcome{ok, report.summary()};
    };
    return controls;
}

}  // namespace kalvora::student
