#include "student/DesktopEntryLauncher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/dbus/DBusConnection.hpp"
#include "platform/dbus/SystemdScope.hpp"
#include "runtime/NumberText.hpp"
#include "runtime/Paths.hpp"

extern char** environ;

namespace kalvora::student {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view desktopSuffix = ".desktop";
constexpr const char* defaultPath = "/usr/local/bin:/usr/bin:/bin";
// Entries with Terminal=true run inside the desktop's chosen terminal (Debian's alternative).
constexpr const char* terminalProgram = "x-terminal-emulator";

std::vector<std::string> splitColons(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find(':', start), text.size());
        if (end > start)
            parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string environmentValue(const std::vector<std::string>& environment, std::string_view name) {
    for (const auto& entry : environment) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
            entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    }
    return {};
}

bool isExecutableFile(const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(file.c_str(), X_OK) == 0;
}

// Every .desktop file under the folders with its ID, the first file of each ID only, in lookup
// order. Links to files are followed (packages install entries that way); links to folders are
// not, so a loop of links cannot keep the walk going.
std::vector<std::pair<std::string, fs::path>> entryFiles(const std::vector<fs::path>& folders) {
    std::vector<std::pair<std::string, fs::path>> files;
    std::map<std::string, bool> seen;
    for (const auto& folder : folders) {
        std::error_code ec;
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied,
                                            ec);
        std::vector<std::pair<std::string, fs::path>> found;
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const fs::path& file = it->path();
            const std::string name = file.filename().string();
            if (name.size() <= desktopSuffix.size() || !name.ends_with(desktopSuffix) ||
                !it->is_regular_file(ec))
                continue;
            std::string id = file.lexically_relative(folder).generic_string();
            for (auto& c : id)
                c = c == '/' ? '-' : c;
            found.emplace_back(std::move(id), file);
        }
        // Directory order is the file system's; sorting makes the choice among several entries
        // that match by class or name the same on every machine.
        std::sort(found.begin(), found.end());
        for (auto& [id, file] : found) {
            if (seen.emplace(id, true).second)
                files.emplace_back(std::move(id), std::move(file));
        }
    }
    return files;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && runtime::lowercasedASCII(a) == runtime::lowercasedASCII(b);
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (auto& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Owns the spawn attributes and file actions for one start.
struct SpawnSetup {
    posix_spawnattr_t attributes{};
    posix_spawn_file_actions_t actions{};
    SpawnSetup() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

DesktopEntryLauncher::DesktopEntryLauncher(std::shared_ptr<platform::DBusConnection> sessionBus)
    : folders_(defaultApplicationFolders()), sessionBus_(std::move(sessionBus)) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        environment_.emplace_back(*e);
}

DesktopEntryLauncher::DesktopEntryLauncher(std::vector<fs::path> applicationFolders,
                                           std::vector<std::string> environment,
                                           std::shared_ptr<platform::DBusConnection> sessionBus)
    : folders_(std::move(applicationFolders)),
      environment_(std::move(environment)),
      sessionBus_(std::move(sessionBus)) {}

std::vector<fs::path> DesktopEntryLauncher::defaultApplicationFolders() {
    std::vector<fs::path> folders;
    // Relative paths in these variables are invalid and ignored, as the base-directory rules say.
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && dataHome[0] == '/')
        folders.push_back(fs::path(dataHome) / "applications");
    else
        folders.push_back(runtime::Paths::home() / ".local/share/applications");
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    const std::string dirs =
        dataDirs != nullptr && dataDirs[0] != '\0' ? dataDirs : "/usr/local/share:/usr/share";
    for (const auto& dir : splitColons(dirs)) {
        if (dir.front() == '/')
            folders.push_back(fs::path(dir) / "applications");
    }
    return folders;
}

std::optional<std::string> DesktopEntryLauncher::identifierProblem(std::string_view identifier) {
    if (identifier.empty())
        return std::string("識別碼是空的");
    if (identifier.size() > maxIdentifierBytes)
        return "識別碼超過 " + std::to_string(maxIdentifierBytes) + " 個位元組";
    if (identifier.find('/') != std::string_view::npos)
        return std::string("識別碼含有路徑分隔符號");
    if (identifier.find("..") != std::string_view::npos)
        return std::string("識別碼含有「..」");
    for (const char c : identifier) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return std::string("識別碼含有控制字元");
    }
    return std::nullopt;
}

std::optional<std::string> DesktopEntryLauncher::whichProgram(const std::string& program) const {
    if (program.find('/') != std::string::npos) {
        if (isExecutableFile(program))
            return program;
        return std::nullopt;
    }
    std::string path = environmentValue(environment_, "PATH");
    if (path.empty())
        path = defaultPath;
    for (const auto& dir : splitColons(path)) {
        const fs::path candidate = fs::path(dir) / program;
        if (isExecutableFile(candidate))
            return candidate.string();
    }
    return std::nullopt;
}

std::variant<DesktopEntry, DesktopEntryLauncher::Failure> DesktopEntryLauncher::find(
    std::string_view identifier) const {
    if (auto problem = identifierProblem(identifier))
        return Failure{Failure::Kind::badIdentifier, *problem};
    std::string id(identifier);
    if (!id.ends_with(desktopSuffix))
        id += desktopSuffix;

    // Why the first entry that matched could not be used, for the report.
    std::string whyNot;
    const auto usable = [&](const DesktopEntry& entry) {
        std::string problem;
        if (entry.type != "Application")
            problem = entry.id + " 不是應用程式";
        else if (entry.hidden)
            problem = entry.id + " 已隱藏（Hidden）";
        else if (entry.exec.empty())
            problem = entry.id + " 沒有 Exec";
        else if (!entry.tryExec.empty() && !whichProgram(entry.tryExec))
            problem = entry.id + " 的程式 " + entry.tryExec + " 未安裝";
        if (whyNot.empty())
            whyNot = problem;
        return problem.empty();
    };

    const auto files = entryFiles(folders_);
    std::vector<DesktopEntry> entries;
    entries.reserve(files.size());
    for (const auto& [fileId, file] : files) {
        auto entry = DesktopEntry::read(file, fileId);
        if (!entry)
            continue;
        if (fileId == id && usable(*entry))
            return *entry;
        entries.push_back(std::move(*entry));
    }
    // Names and classes are a help for identifiers typed by hand; the ID stays the sure way.
    for (const auto& entry : entries) {
        if (!entry.startupWMClass.empty() && equalsIgnoringCase(entry.startupWMClass, identifier) &&
            usable(entry))
            return entry;
    }
    for (const auto& entry : entries) {
        bool named = equalsIgnoringCase(entry.name, identifier);
        for (const auto& localeName : entry.localeNames)
            named = named || equalsIgnoringCase(localeName, identifier);
        if (named && usable(entry))
            return entry;
    }
    return Failure{Failure::Kind::notFound, whyNot};
}

DesktopEntryLauncher::Result DesktopEntryLauncher::launch(std::string_view identifier) const {
    auto found = find(identifier);
    if (auto* failure = std::get_if<Failure>(&found))
        return *failure;
    auto& entry = std::get<DesktopEntry>(found);

    auto arguments = execArguments(entry);
    if (!arguments)
        return Failure{Failure::Kind::execFailed, entry.id + " 的 Exec 無法解讀"};
    if (entry.terminal) {
        auto terminal = whichProgram(terminalProgram);
        if (!terminal)
            return Failure{Failure::Kind::execFailed, entry.id + " 需要終端機，但沒有安裝終端機"};
        arguments->insert(arguments->begin(), {*terminal, "-e"});
    }
    return spawn(std::move(entry), std::move(*arguments));
}

DesktopEntryLauncher::Result DesktopEntryLauncher::openAddress(std::string_view address) const {
    // The user's default browser, as their desktop would open a link: xdg-open asks the
    // desktop's own opener. The address is one argument of its own, never a shell's text.
    DesktopEntry opener;
    opener.id = "xdg-open" + std::string(desktopSuffix);
    opener.name = "網頁 " + std::string(address);
    return spawn(std::move(opener), {"xdg-open", std::string(address)});
}

DesktopEntryLauncher::Result DesktopEntryLauncher::spawn(DesktopEntry entry,
                                                         std::vector<std::string> arguments) const {
    auto program = whichProgram(arguments.front());
    if (!program)
        return Failure{Failure::Kind::execFailed,
                       entry.id + " 的程式 " + arguments.front() + " 找不到"};

    SpawnSetup setup;
    // A session of its own, so signals meant for the student program's group (a terminal's
    // Ctrl+C in a test, the unit's stop) do not reach the application, and a clean signal
    // state: the caller's threads may block signals the application expects to receive.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setflags(&setup.attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Descriptors the student program holds (its sockets, the bus) stay with it.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    std::string folder = entry.path;
    if (folder.empty())
        folder = environmentValue(environment_, "HOME");
    if (!folder.empty())
        posix_spawn_file_actions_addchdir_np(&setup.actions, folder.c_str());

    std::vector<std::string> environment = environment_;
    auto argv = pointers(arguments);
    auto envp = pointers(environment);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attributes,
                                  argv.data(), envp.data());
    if (error != 0)
        return Failure{Failure::Kind::execFailed, entry.id + "：" + std::strerror(error)};
    // The application outlives this call; a small thread waits for it so it is not left as a
    // zombie, and ends with it.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    Launched launched{std::move(entry), pid, {}, {}};
    if (sessionBus_) {
        const std::string id =
            launched.entry.id.substr(0, launched.entry.id.size() - desktopSuffix.size());
        const std::string unit = platform::SystemdScope::unitName(id, pid);
        const std::string& name = launched.entry.name.empty() ? id : launched.entry.name;
        if (auto problem = platform::SystemdScope::place(*sessionBus_, unit, pid, name))
            launched.scopeProblem = *problem;
        else
            launched.scope = unit;
    }
    return launched;
}

std::string DesktopEntryLauncher::describe(const Result& result) {
    if (const auto* launched = std::get_if<Launched>(&result)) {
        const std::string& name =
            launched->entry.name.empty() ? launched->entry.id : launched->entry.name;
        std::string text = "已開啟「" + name + "」（" + launched->entry.id + "）";
        // Still open, only not separated from the student program: worth a note for IT staff.
        if (!launched->scopeProblem.empty())
            text += "；未能獨立於學生端程式（" + launched->scopeProblem + "）";
        return text;
    }
    const auto& failure = std::get<Failure>(result);
    switch (failure.kind) {
        case Failure::Kind::badIdentifier:
            return "應用程式識別碼無效：" + failure.detail;
        case Failure::Kind::notFound:
            return failure.detail.empty() ? std::string("找不到符合的應用程式")
                                          : "找不到符合的應用程式（" + failure.detail + "）";
        case Failure::Kind::execFailed:
            break;
    }
    return "無法開啟應用程式：" + failure.detail;
}

}  // namespace kalvora::student
