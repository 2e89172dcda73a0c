/*
 * Decides at start whether this console may run, by claiming a single-instance name in the runtime
 * folder. The name is per display when the console has a window, and one fixed name when it is
 * headless. The claim has three outcomes (another console runs, the check failed, or the name was
 * claimed), and each becomes a ConsoleClaim whose line and exit status the caller acts on.
 */
#include "app/ConsoleClaim.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/linux/LoginStartManager.hpp"
#include "runtime/DiagLog.hpp"
#include "runtime/Paths.hpp"

namespace kalvora::app {

namespace {
// An unset variable reads as empty, so a missing DISPLAY or WAYLAND_DISPLAY reaches displayKey as
// an empty view.
std::string_view environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string_view() : std::string_view(value);
}
}  // namespace

ConsoleClaim ConsoleClaim::make(bool withWindow) {
    using platform::SingleInstance;
    const std::string name =
        withWindow
            ? std::string(windowNamePrefix) +
                  SingleInstance::displayKey(environment("DISPLAY"), environment("WAYLAND_DISPLAY"))
            : std::string(headlessName);
    SingleInstance::Options options;
    options.channel = withWindow;
    auto claim = SingleInstance::claim(runtime::Paths::runtimeDir(), name, options);

    ConsoleClaim out;
    if (auto* running = std::get_if<SingleInstance::AlreadyRunning>(&claim)) {
        out.anotherRuns = true;
        // The login unit counts as this process's starter only when systemd's recorded PID equals
        // this process's own.
        if (environment("SYSTEMD_EXEC_PID") == std::to_string(::getpid()))
            out.exitStatus = platform::LoginStartManager::approvedQuitExitStatus;
        out.line = std::string(!withWindow      ? headlessRunningLine
                               : running->asked ? shownLine
                                                : unansweredLine);
    } else if (auto* failure = std::get_if<SingleInstance::Failure>(&claim)) {
        out.line = "kalvora-teacher: 無法確認是否已有教師端在執行（" + failure->description +
                   "），照常啟動。";
        runtime::DiagLog::log(out.line);
    } else {
        out.instance.emplace(std::move(std::get<SingleInstance>(claim)));
        if (const auto& problem = out.instance->channelProblem()) {
            out.line = "kalvora-teacher: 無法接收顯示視窗的要求（" + *problem + "）。";
            runtime::DiagLog::log(out.line);
        }
    }
    return out;
}

}  // namespace kalvora::app
