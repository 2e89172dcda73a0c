#pragma once

#include <filesystem>
#include <string>

namespace kalvora::runtime::Paths {

// The folder name below each XDG base folder: "kalvora" unless a program of the system with
// state of its own (the student program: "kalvora-student") names another. Call it first in
// main, before anything has read a path (the settings store and the log keep theirs).
void setApplicationFolder(const std::string& name);

// The user's home folder: $HOME, or the password database when it is unset.
std::filesystem::path home();
// $XDG_CONFIG_HOME/kalvora (default ~/.config/kalvora): the settings file.
std::filesystem::path configDir();
// $XDG_STATE_HOME/kalvora (default ~/.local/state/kalvora): diagnostic and stress-test logs.
std::filesystem::path stateDir();
// $XDG_DATA_HOME/kalvora (default ~/.local/share/kalvora): staged updates.
std::filesystem::path dataDir();
// $XDG_CONFIG_HOME (default ~/.config) itself: where other programs' configuration of ours goes
// (the user's systemd units, the desktop's autostart entries).
std::filesystem::path configHome();
// $XDG_RUNTIME_DIR/kalvora: what lives as long as the user's login (locks, local sockets). Without
// a runtime folder (a script or a server started outside a login session) the state folder
// stands in, which is just as private to the user.
std::filesystem::path runtimeDir();

// Creates `folder` and its missing parents; `folder` itself is made (or, when it exists and is
// ours, set to) owner-only 0700: it holds the classroom key, peer names and addresses. False
// when it is not a folder afterwards.
bool ensurePrivateDirectory(const std::filesystem::path& folder);

}  // namespace kalvora::runtime::Paths
