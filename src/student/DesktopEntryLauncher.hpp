#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "student/DesktopEntry.hpp"

namespace kalvora::platform {
class DBusConnection;
}

namespace kalvora::student {

// Opens an installed application the teacher names by an identifier: a desktop-file ID as in
// the console's presets ("firefox-esr", "org.gnome.Terminal", with or without ".desktop"), else
// an entry whose StartupWMClass or Name matches it without regard to case. The identifier only
// selects an entry; what runs is always the entry's own Exec line, started without a shell, in
// a session of its own, with the environment given here (the student's desktop session).
//
// Lookup follows the desktop-entry rules: $XDG_DATA_HOME/applications first, then each
// $XDG_DATA_DIRS folder's applications; a file in a subfolder has the folder's name and "-" in
// front of its ID; the first file with an ID wins, so a user's Hidden=true copy hides the
// system's entry. Only Type=Application entries whose TryExec (when given) is installed count;
// NoDisplay entries do.
//
// Given the session bus, each started application is moved into a scope unit of its own under
// the user's service manager, as desktop shells do: otherwise it would live in the student
// program's unit and be killed whenever that unit stops or restarts.
//
// Every member is const and keeps no state between calls: usable from any thread. launch()
// reads folders and starts a process, so callers keep it off a main loop that must not wait.
class DesktopEntryLauncher {
  public:
    static constexpr std::size_t maxIdentifierBytes = 255;

    struct Launched {
        DesktopEntry entry;
        pid_t pid = -1;
        std::string scope;         // the scope unit it was placed in, when it was
        std::string scopeProblem;  // why not, when a session bus was given
    };
    struct Failure {
        enum class Kind { badIdentifier, notFound, execFailed };
        Kind kind;
        std::string detail;  // what was wrong, for the log
    };
    using Result = std::variant<Launched, Failure>;

    // The folders and environment of this process (the student's session). `sessionBus`, when
    // given, reaches the user's service manager for the scopes.
    explicit DesktopEntryLauncher(std::shared_ptr<platform::DBusConnection> sessionBus = nullptr);
    // `applicationFolders` in lookup order; `environment` as "NAME=value" entries (its PATH
    // finds programs named without a folder).
    DesktopEntryLauncher(std::vector<std::filesystem::path> applicationFolders,
                         std::vector<std::string> environment,
                         std::shared_ptr<platform::DBusConnection> sessionBus = nullptr);

    // $XDG_DATA_HOME/applications (default ~/.local/share) and then each of $XDG_DATA_DIRS
    // (default /usr/local/share:/usr/share) with /applications.
    static std::vector<std::filesystem::path> defaultApplicationFolders();

    // Why `identifier` cannot name an entry (empty, too long, a path separator, "..", a control
    // character); nothing when it can.
    static std::optional<std::string> identifierProblem(std::string_view identifier);

    // The entry that `identifier` selects, or why there is none.
    std::variant<DesktopEntry, Failure> find(std::string_view identifier) const;

    // Finds the entry and starts it. The started program is reaped when it exits, so none is
    // left behind as a zombie.
    Result launch(std::string_view identifier) const;
    // Opens a web address (checked by the caller) in the user's default browser, in a scope of
    // its own like an application.
    Result openAddress(std::string_view address) const;

    // One line for the diagnostic log and the teacher, in the console's language.
    static std::string describe(const Result& result);

  private:
    // Starts `arguments` for `entry` without a shell, reaps it and places it in its scope.
    Result spawn(DesktopEntry entry, std::vector<std::string> arguments) const;
    std::optional<std::string> whichProgram(const std::string& program) const;
    std::vector<std::filesystem::path> folders_;
    std::vector<std::string> environment_;
    std::shared_ptr<platform::DBusConnection> sessionBus_;
};

}  // namespace kalvora::student
