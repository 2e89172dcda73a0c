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

// Creates `folder` and its missing parents; `folder` itself is made (or, when it exists and is
// ours, set to) owner-only 0700: it holds the classroom key, peer names and addresses. False
// when it is not a folder afterwards.
bool ensurePrivateDirectory(const std::filesystem::path& folder);

}  // namespace kalvora::runtime::Paths
