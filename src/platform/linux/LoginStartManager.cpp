#include "platform/linux/LoginStartManager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "runtime/Paths.hpp"
#include "runtime/UniqueFd.hpp"

namespace kalvora::platform {

namespace fs = std::filesystem;

namespace {

std::string errnoText() {
    return std::strerror(errno);
}

bool writeFully(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

constexpr std::string_view deletedSuffix = " (deleted)";

// Replaces `target` with `text` in one step (temporary file, fsync, rename): a crash never leaves
// half a file for the service manager or the desktop to read. The failure's text, or nothing.
std::optional<std::string> writeAtomically(const fs::path& target, const std::string& text) {
    std::error_code ec;
    fs::path temp = target;
    temp += ".tmp-" + std::to_string(::getpid());
    {
        runtime::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd.valid())
            return "無法寫入 " + temp.string() + "：" + errnoText();
        std::string failure;
        if (!writeFully(fd.get(), text))
            failure = errnoText();
        if (failure.empty() && ::fsync(fd.get()) != 0)
            failure = errnoText();
        if (failure.empty() && ::close(fd.release()) != 0)
            failure = errnoText();
        if (!failure.empty()) {
            fs::remove(temp, ec);
            return "無法寫入 " + temp.string() + "：" + failure;
        }
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const std::string failure = errnoText();
        fs::remove(temp, ec);
        return "無法寫入 " + target.string() + "：" + failure;
    }
    return std::nullopt;
}

// Whether the desktop's autostart settings turned the entry off: they keep the user's file and
// add one of these keys (the freedesktop Hidden, GNOME's and Xfce's own switch).
bool turnedOffByTheDesktop(const fs::path& entry) {
    std::ifstream in(entry);
    if (!in)
        return true;
    bool inMainGroup = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup)
            continue;
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false")
            return true;
    }
    return false;
}

}  // namespace

LoginStartManager::LoginStartManager()
    : LoginStartManager(userUnitFolder(), &LoginStartManager::runningExecutable) {
    finalExitStatus_ = approvedQuitExitStatus;
    autostartFolder_ = userAutostartFolder();
}

LoginStartManager::LoginStartManager(fs::path unitFolder,
                                     std::function<std::optional<fs::path>()> executable,
                                     std::string label, std::string description)
    : unitFolder_(std::move(unitFolder)),
      executable_(std::move(executable)),
      label_(label.empty() ? std::string(fallbackLabel) : std::move(label)),
      description_(std::move(description)) {}

fs::path LoginStartManager::userUnitFolder() {
    return runtime::Paths::configHome() / "systemd" / "user";
}

fs::path LoginStartManager::userAutostartFolder() {
    return runtime::Paths::configHome() / "autostart";
}

std::optional<fs::path> LoginStartManager::runningExecutable() {
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty())
        return std::nullopt;
    // An executable replaced on disk (an update) reads "PATH (deleted)"; the new file at PATH is
    // what the next login should start.
    std::string text = path.string();
    if (text.size() > deletedSuffix.size() &&
        text.compare(text.size() - deletedSuffix.size(), deletedSuffix.size(), deletedSuffix) ==
            0) {
        path = text.substr(0, text.size() - deletedSuffix.size());
    }
    if (!fs::is_regular_file(path, ec))
        return std::nullopt;
    return path;
}

std::string LoginStartManager::quotedForExecStart(const std::string& argument) {
    // Inside double quotes systemd still expands specifiers (%) and variables ($) and reads C
    // escapes; a path holding any of them must come back unchanged.
    std::string out = "\"";
    for (const char ch : argument) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '%':
                out += "%%";
                break;
            case '$':
                out += "$$";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char escaped[5];
                    std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
                    out += escaped;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::optional<std::string> LoginStartManager::quotedForDesktopExec(const std::string& argument) {
    // The Exec key's own quoting: inside double quotes, these four are escaped with a backslash;
    // a percent sign is a field code unless doubled.
    std::string quoted = "\"";
    for (const char ch : argument) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F)
            return std::nullopt;
        if (ch == '"' || ch == '`' || ch == '$' || ch == '\\')
            quoted += '\\';
        if (ch == '%')
            quoted += '%';
        quoted += ch;
    }
    quoted += '"';
    // Then the value is a string of the entry, whose reader turns "\\" into one backslash first.
    std::string out;
    for (const char ch : quoted) {
        if (ch == '\\')
            out += '\\';
        out += ch;
    }
    return out;
}

std::optional<fs::path> LoginStartManager::autostartFile() const {
    if (!autostartFolder_)
        return std::nullopt;
    return *autostartFolder_ / (label_ + ".desktop");
}

std::optional<std::string> LoginStartManager::autostartText(const fs::path& executable) const {
    const auto program = quotedForDesktopExec(executable.string());
    if (!program)
        return std::nullopt;
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=" + description_ + "\n";
    text += "Comment=登入時啟動 " + description_ + "\n";
    text += "Exec=" + *program + " " + std::string(loginStartFlag) + "\n";
    text += "Icon=" + label_ + "\n";
    text += "Terminal=false\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    return text;
}

fs::path LoginStartManager::unitFile() const {
    return unitFolder_ / (label_ + ".service");
}

fs::path LoginStartManager::wantsLink() const {
    return unitFolder_ / (std::string(wantedBy) + ".wants") / (label_ + ".service");
}

std::string LoginStartManager::unitText(const fs::path& executable) const {
    std::string text;
    text += "[Unit]\n";
    text += "Description=" + description_ + "\n";
    // Started with the desktop and stopped with it, so that it has a display to open.
    text += "PartOf=" + std::string(wantedBy) + "\n";
    text += "After=" + std::string(wantedBy) + "\n";
    text += "\n[Service]\n";
    text += "ExecStart=" + quotedForExecStart(executable.string()) + "\n";
    text += "Restart=always\n";
    text += "RestartSec=" + std::to_string(restartSeconds) + "\n";
    if (finalExitStatus_)
        text += "RestartPreventExitStatus=" + std::to_string(*finalExitStatus_) + "\n";
    text += "\n[Install]\n";
    text += "WantedBy=" + std::string(wantedBy) + "\n";
    return text;
}

bool LoginStartManager::isEnabled() const {
    std::error_code ec;
    if (!fs::exists(unitFile(), ec))
        return false;
    const auto entry = autostartFile();
    return !entry || !turnedOffByTheDesktop(*entry);
}

std::optional<LoginStartManager::Error> LoginStartManager::enable() const {
    using Kind = Error::Kind;
    std::error_code ec;
    const fs::path wantsFolder = wantsLink().parent_path();
    fs::create_directories(wantsFolder, ec);
    if (ec)
        return Error{Kind::folder, "無法建立資料夾 " + wantsFolder.string() + "：" + ec.message()};

    const auto executable = executable_ ? executable_() : std::nullopt;
    if (!executable)
        return Error{Kind::noExecutable, std::string(noExecutableDescription)};

    std::optional<std::string> entryText;
    if (autostartFolder_) {
        entryText = autostartText(*executable);
        if (!entryText)
            return Error{Kind::write, "無法寫入 " + autostartFile()->string() +
                                          "：程式路徑含有控制字元 " + executable->string()};
        fs::create_directories(*autostartFolder_, ec);
        if (ec)
            return Error{Kind::folder,
                         "無法建立資料夾 " + autostartFolder_->string() + "：" + ec.message()};
    }

    const fs::path target = unitFile();
    if (auto failure = writeAtomically(target, unitText(*executable)))
        return Error{Kind::write, std::move(*failure)};

    // The link is replaced the same way, so an earlier one pointing elsewhere never lingers.
    const fs::path link = wantsLink();
    fs::path tempLink = link;
    tempLink += ".tmp-" + std::to_string(::getpid());
    fs::remove(tempLink, ec);
    if (::symlink(target.c_str(), tempLink.c_str()) != 0 ||
        ::rename(tempLink.c_str(), link.c_str()) != 0) {
        const std::string failure = errnoText();
        fs::remove(tempLink, ec);
        return Error{Kind::write, "無法建立連結 " + link.string() + "：" + failure};
    }
    // Last: the entry is what turns the start on for desktops without the target.
    if (entryText) {
        if (auto failure = writeAtomically(*autostartFile(), *entryText)) {
            disable();  // half on would start on some desktops and read "off"
            return Error{Kind::write, std::move(*failure)};
        }
    }
    return std::nullopt;
}

void LoginStartManager::disable() const {
    std::error_code ignored;
    if (const auto entry = autostartFile())
        fs::remove(*entry, ignored);
    fs::remove(wantsLink(), ignored);
    fs::remove(unitFile(), ignored);
}

}  // namespace kalvora::platform
