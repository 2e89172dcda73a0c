#pragma once

#include <filesystem>

namespace kalvora::runtime::Paths {

// The user's home folder: $HOME, or the password database when it is unset.
std::filesystem::path home();
// $XDG_CONFIG_HOME/kalvora (default ~/.config/kalvora): the settings file.
std::filesystem::path configDir();
// $XDG_STATE_HOME/kalvora (default ~/.local/state/kalvora): diagnostic and stress-test logs.
std::filesystem::path stateDir();
// $XDG_DATA_HOME/kalvora (default ~/.local/share/kalvora): staged updates.
std::filesystem::path dataDir();

}  // namespace kalvora::runtime::Paths
