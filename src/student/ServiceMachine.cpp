#include "student/ServiceMachine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include "runtime/DiagLog.hpp"
#include "runtime/PeerText.hpp"
#include "student/BrightnessControl.hpp"
#include "student/FolderWiper.hpp"

namespace kalvora::student {

namespace {

// What a wipe child may print: the summary and a report line per skipped entry.
constexpr std::size_t maxWipeOutputBytes = 256 * 1024;

MachineControls::Outcome wipeAsSessionUser(const ServiceMachineOptions& options,
                                           const std::vector<std::filesystem::path>& folders) {
    const auto desk = options.desk ? options.desk() : std::nullopt;
    if (!desk)
        return {false, "沒有使用者登入桌面，未清空任何資料夾"};
    const auto user = platform::UserIdentity::lookup(desk->uid);
    if (!user)
        return {false,
                "找不到登入使用者（uid " + std::to_string(desk->uid) + "），未清空任何資料夾"};
    platform::SpawnRequest request;
    request.program = options.self;
    request.arguments = {std::string(wipeChildFlag), user->home.string()};
    for (const auto& folder : folders)
        request.arguments.push_back(folder.string());
    request.environment = {"HOME=" + user->home.string(), "USER=" + user->name,
                           "LOGNAME=" + user->name, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    request.workingDirectory = user->home;
    request.captureOutput = true;
    std::string error;
    auto child = platform::spawnAsUser(*user, request, &error);
    if (!child)
        return {false, "無法以 " + user->name + " 的身分清空資料夾：" + error};
    const auto finished = platform::waitForOutput(*child, maxWipeOutputBytes);
    std::istringstream lines(finished.output);
    std::string summary;
    std::getline(lines, summary);
    for (std::string line; std::getline(lines, line);)
        runtime::DiagLog::log(runtime::PeerText::printable(line, runtime::PeerText::maxLineBytes));
    if (finished.exitStatus == 127)
        return {false, "無法以 " + user->name + " 的身分執行清空資料夾的程序（" +
                           options.self.string() + "）：未清空任何資料夾"};
    if (finished.exitStatus != 0 && finished.exitStatus != 1)
        return {false, "清空資料夾的程序異常結束（" + user->name + "）"};
    return {finished.exitStatus == 0, summary.empty() ? "清空資料夾沒有結果" : summary};
}

// Root writes the backlight itself when logind cannot (no session, or no logind).
std::optional<std::string> writeBacklight(const std::filesystem::path& root, double fraction) {
    const auto backlight = BrightnessControl::findBacklight(root);
    if (!backlight)
        return std::nullopt;
    const auto value = static_cast<std::uint32_t>(std::lround(fraction * backlight->maxBrightness));
    std::ofstream out(root / backlight->device / "brightness");
    out << value << "\n";
    out.flush();
    if (!out)
        return std::nullopt;
    return backlight->device;
}

}  // namespace

int runWipeChild(const std::filesystem::path& home,
                 const std::vector<std::filesystem::path>& folders) {
    // Here the process is already the session's user: the wipe can do nothing the student could
    // not do in a terminal, whatever the folders' links and mounts point at.
    const auto chosen = folders.empty() ? FolderWiper::defaultFolders(home) : folders;
    const auto report = FolderWiper(chosen, home).wipe();
    std::cout << report.summary() << "\n";
    for (const auto& skipped : report.refused)
        std::cout << "未清空 " << skipped.path.string() << "：" << skipped.reason << "\n";
    for (const auto& skipped : report.skipped)
        std::cout << "清空時略過 " << skipped.path.string() << "：" << skipped.reason << "\n";
    std::cout.flush();
    return report.refused.empty() && report.skipped.empty() ? 0 : 1;
}

std::optional<std::string> sessionOfProcess(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
    static const std::regex scope(R"(/session-([A-Za-z0-9_]+)\.scope(/|$))");
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (std::regex_search(line, match, scope))
            return match[1].str();
    }
    return std::nullopt;
}

std::vector<std::string> agentEnvironment(const platform::LoginSession& session,
                                          const platform::UserIdentity& user,
                                          const AgentHub::SessionEnvironment& known,
                                          const std::vector<std::string>& passThrough) {
    const std::string runtimeDir = "/run/user/" + std::to_string(user.uid);
    std::vector<std::string> env = {
        "HOME=" + user.home.string(),
        "USER=" + user.name,
        "LOGNAME=" + user.name,
        "SHELL=" + (user.shell.empty() ? std::string("/bin/sh") : user.shell),
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "XDG_RUNTIME_DIR=" + runtimeDir,
        "XDG_SESSION_ID=" + session.id,
        "XDG_SESSION_TYPE=" + session.type,
        "XDG_SESSION_CLASS=" + session.sessionClass,
        "DBUS_SESSION_BUS_ADDRESS=" +
            (known.sessionBus.empty() ? "unix:path=" + runtimeDir + "/bus" : known.sessionBus),
    };
    // The display is logind's word, never the agent's: an agent may not send its successor to
    // a screen of its own choosing.
    if (!session.display.empty())
        env.push_back("DISPLAY=" + session.display);
    if (!known.xauthority.empty())
        env.push_back("XAUTHORITY=" + known.xauthority);
    if (session.type == "wayland")
        env.push_back("WAYLAND_DISPLAY=" + (known.waylandDisplay.empty() ? std::string("wayland-0")
                                                                         : known.waylandDisplay));
    for (const auto& name : passThrough)
        if (const char* value = std::getenv(name.c_str()))
            env.push_back(name + "=" + value);
    return env;
}

MachineControls serviceMachineControls(ServiceMachineOptions options) {
    auto shared = std::make_shared<ServiceMachineOptions>(std::move(options));
    // As root logind asks nobody: no polkit prompt stands between the teacher and the machine.
    // Logging off ends the desk session, whoever's it is; root needs nobody's consent.
    MachineControls controls = logindPowerControls(shared->systemBus, [shared] {
        const auto desk = shared->desk ? shared->desk() : std::nullopt;
        return desk ? desk->id : std::string();
    });
    controls.launch = [shared](const std::string& identifier) {
        if (!shared->launch)
            return MachineControls::Outcome{false, "此電腦無法開啟應用程式"};
        return shared->launch(identifier);
    };
    controls.openUrl = [shared](const std::string& address) {
        if (!shared->openUrl)
            return MachineControls::Outcome{false, "此電腦無法開啟網頁"};
        return shared->openUrl(address);
    };
    controls.setBrightness = [shared](double requested) {
        const auto fraction =
            BrightnessControl::limited(requested).value_or(BrightnessControl::minimumFraction);
        const auto desk = shared->desk ? shared->desk() : std::nullopt;
        if (desk) {
            BrightnessControl::Options o;
            o.backlightRoot = shared->backlightRoot;
            o.sessionPath = desk->path;
            const auto result = BrightnessControl(shared->systemBus, o).set(fraction);
            if (result.ok())
                return MachineControls::Outcome{true, result.describe()};
        }
        if (const auto device = writeBacklight(shared->backlightRoot, fraction))
            return MachineControls::Outcome{
                true, "亮度已設為 " +
                          std::to_string(static_cast<int>(std::lround(fraction * 100))) +
                          "%（背光 " + *device + "）"};
        return MachineControls::Outcome{false, "無法調整亮度：沒有可調整的背光"};
    };
    controls.wipe = [shared](const std::vector<std::filesystem::path>& folders) {
        return wipeAsSessionUser(*shared, folders);
    };
    return controls;
}

}  // namespace kalvora::student
