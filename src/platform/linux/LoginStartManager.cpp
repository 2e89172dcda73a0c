#include "platform/linux/LoginStartManager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

}  // namespace

LoginStartManager::LoginStartManager()
    : LoginStartManager(userUnitFolder(), &LoginStartManager::runningExecutable) {
    finalExitStatus_ = approvedQuitExitStatus;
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
    return fs::exists(unitFile(), ec);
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

    const fs::path target = unitFile();
    fs::path temp = target;
    temp += ".tmp-" + std::to_string(::getpid());
    {
        runtime::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd.valid())
            return Error{Kind::write, "無法寫入 " + temp.string() + "：" + errnoText()};
        std::string failure;
        if (!writeFully(fd.get(), unitText(*executable)))
            failure = errnoText();
        if (failure.empty() && ::fsync(fd.get()) != 0)
            failure = errnoText();
        if (failure.empty() && ::close(fd.release()) != 0)
            failure = errnoText();
        if (!failure.empty()) {
            fs::remove(temp, ec);
            return Error{Kind::write, "無法寫入 " + temp.string() + "：" + failure};
        }
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const std::string failure = errnoText();
        fs::remove(temp, ec);
        return Error{Kind::write, "無法寫入 " + target.string() + "：" + failure};
    }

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
    return std::nullopt;
}

void LoginStartManager::disable() const {
    std::error_code ignored;
    fs::remove(wantsLink(), ignored);
    fs::remove(unitFile(), ignored);
}

}  // namespace kalvora::platform
