#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/SingleInstance.hpp"

namespace kalvora::app {

// The console's claim to be the only one: one window per user and display, one headless console
// per user. Two consoles of one user would both command the class and contradict each other.
struct ConsoleClaim {
    static constexpr std::string_view headlessName = "teacher-headless";
    static constexpr std::string_view windowNamePrefix = "teacher-";

    static constexpr std::string_view shownLine =
        "kalvora-teacher: 此桌面已有教師端在執行，已顯示它的視窗。";
    static constexpr std::string_view unansweredLine =
        "kalvora-teacher: 此桌面已有教師端在執行（它沒有回應顯示視窗的要求）。";
    static constexpr std::string_view headlessRunningLine =
        "kalvora-teacher: 已有一個無視窗教師端以此使用者執行，不再啟動第二個。";

    // Claims the console's place in the runtime folder ($XDG_RUNTIME_DIR/kalvora): with a window,
    // for the display named by $DISPLAY or $WAYLAND_DISPLAY.
    static ConsoleClaim make(bool withWindow);

    // Held for the process's life; nothing when another console runs or the claim failed.
    std::optional<platform::SingleInstance> instance;
    // Another console runs: the program prints `line` and ends with `exitStatus`: 0, except when
    // the login unit itself started this one (systemd's $SYSTEMD_EXEC_PID names this process):
    // then LoginStartManager::approvedQuitExitStatus, so that the unit does not start it again
    // every 5 seconds beside a console that runs on its own (one the updater restarted, or one
    // started by hand before the unit).
    bool anotherRuns = false;
    int exitStatus = 0;
    // One line for standard error, or empty: why another start ends, or why this one runs without
    // the guarantee (it still runs: a console that cannot lock must not keep a lesson from
    // starting).
    std::string line;
};

}  // namespace kalvora::app
