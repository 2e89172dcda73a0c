#include "runtime/Paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace kalvora::runtime::Paths {

namespace {
// The XDG base-directory rule: a relative value is invalid and must be ignored.
std::filesystem::path xdg(const char* variable, const char* fallbackBelowHome) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') return std::filesystem::path(value) / "kalvora";
    return home() / fallbackBelowHome / "kalvora";
}
}  // namespace

std::filesystem::path home() {
    const char* value = std::getenv("HOME");
    if (value != nullptr && value[0] != '\0') return value;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return "/tmp";
}

std::filesystem::path configDir() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path stateDir() { return xdg("XDG_STATE_HOME", ".local/state"); }
std::filesystem::path dataDir() { return xdg("XDG_DATA_HOME", ".local/share"); }

}  // namespace kalvora::runtime::Paths
