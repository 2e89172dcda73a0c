/*
 * Resolves the per-user folders from the XDG environment variables, falling back to folders below
 * the home folder, and appends one application folder name to the config, state, data and runtime
 * folders. That name lives in a function-local static, so setApplicationFolder changes what every
 * later call returns. ensurePrivateDirectory creates a folder, makes it owner-only and checks the
 * result with lstat.
 */
#include "runtime/Paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace kalvora::runtime::Paths {

namespace {
std::string& applicationFolder() {
    static std::string name = "kalvora";
    return name;
}

// The XDG base-directory rule: a relative value is invalid and must be ignored.
std::filesystem::path xdgBase(const char* variable, const char* fallbackBelowHome) {
    // Only an absolute value is used; an unset, empty or relative variable falls back to home()
    // plus the given folder, e.g. unset XDG_STATE_HOME with HOME=/home/a gives
    // /home/a/.local/state.
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/')
        return std::filesystem::path(value);
    return home() / fallbackBelowHome;
}
std::filesystem::path xdg(const char* variable, const char* fallbackBelowHome) {
    return xdgBase(variable, fallbackBelowHome) / applicationFolder();
}
}  // namespace

void setApplicationFolder(const std::string& name) {
    applicationFolder() = name;
}

std::filesystem::path home() {
    const char* value = std::getenv("HOME");
    if (value != nullptr && value[0] != '\0')
        return value;
    // An empty HOME counts as unset; the password entry of the real user id comes next, then /tmp
    // when both fail.
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
        return pw->pw_dir;
    return "/tmp";
}

std::filesystem::path configDir() {
    return xdg("XDG_CONFIG_HOME", ".config");
}
std::filesystem::path stateDir() {
    return xdg("XDG_STATE_HOME", ".local/state");
}
std::filesystem::path dataDir() {
    return xdg("XDG_DATA_HOME", ".local/share");
}
std::filesystem::path configHome() {
    return xdgBase("XDG_CONFIG_HOME", ".config");
}
std::filesystem::path runtimeDir() {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (value != nullptr && value[0] == '/')
        return std::filesystem::path(value) / applicationFolder();
    return stateDir();
}

bool ensurePrivateDirectory(const std::filesystem::path& folder) {
    std::error_code ec;
    if (folder.has_parent_path())
        std::filesystem::create_directories(folder.parent_path(), ec);
    ::mkdir(folder.c_str(), 0700);
    struct stat st {};
    // lstat: a link planted where our folder belongs is not followed and not accepted.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // Folders made by earlier versions were 0755.
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700)
        ::chmod(folder.c_str(), 0700);
    return true;
}

}  // namespace kalvora::runtime::Paths
