#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kalvora::platform {

// Starting the console at login and keeping it running: a systemd user unit
// `$XDG_CONFIG_HOME/systemd/user/org.kalvora.teacher.service` (default ~/.config) and its link in
// `graphical-session.target.wants`. The unit is only written, not loaded: the user's service
// manager picks it up at the next login, starts the console then and restarts it whenever it
// exits, at most once every 5 seconds, except after a final exit status.
//
// Only some desktops (GNOME, KDE) start graphical-session.target; Xfce, MATE, LXQt and plain X
// sessions do not, but every desktop runs the XDG autostart entries. So the console also writes
// `$XDG_CONFIG_HOME/autostart/org.kalvora.teacher.desktop`, which runs the program with
// loginStartFlag: the program hands the start to the unit when a user service manager runs (so
// the console is supervised, and a second trigger finds the unit already started), and runs
// itself otherwise. The single-instance lock keeps the two triggers from ever giving two
// consoles. Login start is on while the unit exists and the entry exists and is not turned off in
// the desktop's own autostart settings.
class LoginStartManager {
  public:
    static constexpr std::string_view applicationIdentifier = "org.kalvora.teacher";
    // Used when there is no application identifier to name the unit after.
    static constexpr std::string_view fallbackLabel = "org.kalvora.teacher";
    static constexpr std::string_view wantedBy = "graphical-session.target";
    static constexpr int restartSeconds = 5;
    static constexpr std::string_view defaultDescription = "Kalvora 教師端";
    static constexpr std::string_view noExecutableDescription = "無法定位 App 可執行檔";
    // The exit status of a quit the administrator's password allowed, in the console and the
    // student program alike: the unit leaves the program stopped after it
    // (RestartPreventExitStatus), while a crash, a kill or any other exit restarts it.
    static constexpr int approvedQuitExitStatus = 10;
    // The argument the autostart entry starts the program with.
    static constexpr std::string_view loginStartFlag = "--login-start";

    struct Error {
        enum class Kind { noExecutable, folder, write };
        Kind kind;
        // Shown after "自動啟動設定失敗："; names the path concerned.
        std::string description;
    };

    // The console's: the running executable (/proc/self/exe), the user's unit folder, and
    // approvedQuitExitStatus as the final exit status.
    LoginStartManager();
    // `executable` gives the program to start, nothing when it cannot be located. Without an
    // autostart folder (setAutostartFolder) only the unit is written.
    LoginStartManager(std::filesystem::path unitFolder,
                      std::function<std::optional<std::filesystem::path>()> executable,
                      std::string label = std::string(applicationIdentifier),
                      std::string description = std::string(defaultDescription));

    // $XDG_CONFIG_HOME/systemd/user, or ~/.config/systemd/user.
    static std::filesystem::path userUnitFolder();
    // $XDG_CONFIG_HOME/autostart, or ~/.config/autostart.
    static std::filesystem::path userAutostartFolder();
    // The running executable, nothing when the link cannot be read or the file is gone.
    static std::optional<std::filesystem::path> runningExecutable();
    // One argument of ExecStart= as systemd reads it back (quotes, escapes, specifiers).
    static std::string quotedForExecStart(const std::string& argument);
    // One argument of a desktop entry's Exec= as the desktop reads it back (the entry's string
    // escapes, then the quoting of the Exec key, field codes); nothing for an argument with a
    // control character, which the format cannot carry.
    static std::optional<std::string> quotedForDesktopExec(const std::string& argument);

    std::filesystem::path unitFile() const;
    std::filesystem::path wantsLink() const;
    // The unit text `enable()` writes for this executable.
    std::string unitText(const std::filesystem::path& executable) const;
    void setAutostartFolder(std::filesystem::path folder) { autostartFolder_ = std::move(folder); }
    // The autostart entry, when there is an autostart folder.
    std::optional<std::filesystem::path> autostartFile() const;
    // The entry's text for this executable (nothing when the path cannot be written in it).
    std::optional<std::string> autostartText(const std::filesystem::path& executable) const;

    // An exit status after which the service manager leaves the program stopped (a quit the
    // user was allowed to make); without one every exit, clean or not, restarts it.
    void setFinalExitStatus(int status) { finalExitStatus_ = status; }

    bool isEnabled() const;
    // Writes the unit (atomically, replacing an earlier one), its wants link and the autostart
    // entry.
    [[nodiscard]] std::optional<Error> enable() const;
    // Removes them; errors (such as files already gone) are ignored.
    void disable() const;

  private:
    std::filesystem::path unitFolder_;
    std::function<std::optional<std::filesystem::path>()> executable_;
    std::string label_;
    std::string description_;
    std::optional<int> finalExitStatus_;
    std::optional<std::filesystem::path> autostartFolder_;
};

}  // namespace kalvora::platform
