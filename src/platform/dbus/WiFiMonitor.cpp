/*
 * Finds the name of the network the machine is on and keeps it cached behind a mutex, refreshed on
 * a thread of its own. The constructor starts run(), which waits for requested_ to pass finished_,
 * calls lookUp() outside the lock, then publishes the name and invokes the callback. refresh()
 * only raises requested_, so a burst of requests collapses into one lookup. A system-bus
 * subscription to NetworkManager's PropertiesChanged signals calls refresh() through a shared
 * hook, which the destructor clears before stopping the thread. lookUp() asks NetworkManager, then
 * iw, then checks the default route, and every SSID found passes through displayName.
 */
#include "platform/dbus/WiFiMonitor.hpp"

#include "platform/linux/NetworkInterfaces.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/dbus/DBusConnection.hpp"
#include "runtime/ThreadName.hpp"
#include "runtime/UniqueFd.hpp"

// Handed to posix_spawn so that iw inherits this process's environment.
extern char** environ;

namespace kalvora::platform {

namespace {

constexpr const char* nmService = "org.freedesktop.NetworkManager";
constexpr const char* nmPath = "/org/freedesktop/NetworkManager";
constexpr const char* nmInterface = "org.freedesktop.NetworkManager";
constexpr const char* nmActiveInterface = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* nmDeviceInterface = "org.freedesktop.NetworkManager.Device";
constexpr const char* nmWirelessInterface = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* nmAccessPointInterface = "org.freedesktop.NetworkManager.AccessPoint";
// fromNetworkManager compares each device's DeviceType with this and skips any device of another
// type.
constexpr std::uint32_t nmDeviceTypeWifi = 2;
// Each NetworkManager question waits at most this long; a lookup asks a handful.
constexpr double nmCallTimeout = 2.0;

// Every object NetworkManager announces changes on (root, devices, access points, active
// connections) lives under its path; the sender is checked by the bus.
constexpr const char* nmChangeRule =
    "type='signal',sender='org.freedesktop.NetworkManager',interface='org.freedesktop.DBus."
    "Properties',"
    "member='PropertiesChanged',path_namespace='/org/freedesktop/NetworkManager'";

// Properties whose change can change the name; access points also announce their signal
// strength every few seconds, which must not cost a lookup each time.
bool concernsName(const std::vector<std::string>& names) {
    // Example: a change that lists only Strength matches none of these and costs no lookup, while
    // one listing Strength and Ssid does.
    static const char* const relevant[] = {
        "PrimaryConnection", "ActiveConnections", "ActiveAccessPoint", "Ssid", "State", "Devices"};
    return std::any_of(names.begin(), names.end(), [](const std::string& n) {
        return std::any_of(std::begin(relevant), std::end(relevant),
                           [&](const char* r) { return n == r; });
    });
}

// Used on iw output lines; an input made only of spaces and tabs gives an empty view.
std::string_view trimSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Also strips CR, LF, FF and VT; it is applied to the already cleaned SSID text.
std::string_view trimWhite(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

// Length of the valid UTF-8 sequence at `i`, 0 when it is not one.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (c < 0x80)
        return 1;
    if ((c & 0xE0) == 0xC0) {
        length = 2;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string counts as invalid.
    if (i + length > s.size())
        return 0;
    // The lead byte keeps only its payload bits. Example: lead 0xE2 with length 3 keeps 0xE2 &
    // (0x7F >> 3) = 0xE2 & 0x0F = 0x02.
    std::uint32_t cp = c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, which is below the minimum of 0x80), values past
    // U+10FFFF, and UTF-16 surrogate halves.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return length;
}

// The first executable candidate wins; an empty path makes fromIw give nothing.
std::filesystem::path findIw() {
    for (const char* candidate : {"/usr/sbin/iw", "/sbin/iw", "/usr/bin/iw"}) {
        if (::access(candidate, X_OK) == 0)
            return candidate;
    }
    return {};
}

// Runs `program args...` without a shell and returns its standard output, nothing when it could
// not start, failed or took longer than `timeoutSeconds` (then it is killed).
std::optional<std::string> runCapturing(const std::filesystem::path& program,
                                        const std::vector<std::string>& args,
                                        double timeoutSeconds) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends from passing into the child, apart from the dup2 copy that
    // becomes its stdout.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    runtime::UniqueFd readEnd(fds[0]);
    runtime::UniqueFd writeEnd(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    // stderr and stdin point at /dev/null, so iw neither writes to the caller's terminal nor waits
    // for input.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argvStore;
    argvStore.push_back(program.string());
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must be closed here, or read would never see end-of-file
    // once the child exits.
    writeEnd.reset();
    if (spawned != 0)
        return std::nullopt;

    std::string output;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{readEnd.get(), POLLIN, 0};
        // A time-out or an interrupted poll loops back, recomputes the time left and sets timedOut
        // once the deadline has passed.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        // End-of-file (the child closed its stdout) or a read error ends the capture.
        if (n <= 0)
            break;
        // A link report is a few hundred bytes; anything far larger is not one.
        if (output.size() < 65536)
            output.append(buffer, static_cast<std::size_t>(n));
    }
    // Only a timed-out child is killed; the wait below reaps the child in either case.
    if (timedOut)
        ::kill(pid, SIGKILL);
    int status = 0;
    // Retries waitpid when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Example: iw exiting with status 1 gives nothing, even if it printed text first.
    if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return output;
}

}  // namespace

// The change handler runs on the bus thread; the hook lets the monitor go away while one waits.
struct WiFiMonitor::Subscriptions {
    // The subscription's handler holds this mutex while it calls refresh(), and the destructor
    // takes the same mutex to null monitor. A handler already running is therefore waited out, and
    // later handlers see null.
    struct Hook {
        std::mutex mutex;
        WiFiMonitor* monitor = nullptr;  // guarded by mutex; null once the monitor is gone
    };
    std::shared_ptr<Hook> hook = std::make_shared<Hook>();
    DBusConnection::Subscription changes;
};

std::shared_ptr<WiFiMonitor> WiFiMonitor::createSystem(std::shared_ptr<DBusConnection> systemBus) {
    Options options;
    options.systemBus = std::move(systemBus);
    return std::make_shared<WiFiMonitor>(std::move(options));
}

WiFiMonitor::WiFiMonitor(Options options)
    : options_(std::move(options)), subscriptions_(std::make_unique<Subscriptions>()) {
    if (options_.iwProgram.empty())
        options_.iwProgram = findIw();
    // Set before subscribe() so that the very first signal can reach refresh().
    subscriptions_->hook->monitor = this;
    // requested_ starts above finished_ (0), so run() makes a lookup as soon as it starts, with no
    // signal needed.
    requested_ = 1;  // the first lookup
    thread_ = std::thread([this] { run(); });
    subscribe();
}

WiFiMonitor::~WiFiMonitor() {
    {
        // Clearing the hook first, under its mutex, blocks until any handler inside refresh()
        // returns, and stops later handlers from touching this.
        std::lock_guard lock(subscriptions_->hook->mutex);
        subscriptions_->hook->monitor = nullptr;
    }
    // Dropping the subscription ends signal delivery before the thread is stopped.
    subscriptions_->changes.reset();
    {
        std::lock_guard lock(mutex_);
        // stopping_ lets run() leave its wait. A lookup already under way still finishes,
        // publishes its name and calls the callback before join returns.
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void WiFiMonitor::subscribe() {
    if (!options_.systemBus)
        return;
    subscriptions_->changes = options_.systemBus->subscribe(
        nmChangeRule, [hook = subscriptions_->hook](sd_bus_message* signal) {
            // PropertiesChanged(s interface, a{sv} changed, as invalidated)
            if (!DBusConnection::readString(signal))
                return;
            const auto names = DBusConnection::readChangedPropertyNames(signal);
            if (!names || !concernsName(*names))
                return;
            std::lock_guard lock(hook->mutex);
            if (hook->monitor != nullptr)
                hook->monitor->refresh();
        });
}

void WiFiMonitor::setOnWiFiChange(std::function<void(const std::string&)> callback) {
    std::lock_guard lock(mutex_);
    onWiFiChange_ = std::move(callback);
}

std::string WiFiMonitor::getCurrentSSID() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void WiFiMonitor::refresh() {
    {
        std::lock_guard lock(mutex_);
        // Several calls before the thread wakes are answered by one lookup. Example: requested_
        // rising from 3 to 5 while finished_ is 3 leads to a single lookup that sets finished_ to
        // 5.
        ++requested_;
    }
    wake_.notify_all();
}

bool WiFiMonitor::waitIdle(double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    // Requests made after this call are not waited for; shutting down also ends the wait, and the
    // result is then true.
    const std::uint64_t target = requested_;
    return idle_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                          [&] { return finished_ >= target || stopping_; });
}

void WiFiMonitor::run() {
    runtime::setCurrentThreadName("kalvora.wifi");
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || requested_ > finished_; });
        if (stopping_)
            break;
        // Every request made so far is answered by this one lookup.
        const std::uint64_t answering = requested_;
        // The lock is released during lookUp, which may take several bus calls and iw runs, so
        // getCurrentSSID and refresh never wait on it.
        lock.unlock();
        std::string name = lookUp();
        lock.lock();
        current_ = name;
        finished_ = answering;
        // The callback is copied and then called without the lock held, so it may call
        // setOnWiFiChange or refresh without deadlocking.
        auto callback = onWiFiChange_;
        lock.unlock();
        if (callback)
            callback(name);
        lock.lock();
        idle_.notify_all();
    }
    // A final notify after stopping releases any waitIdle still blocked.
    idle_.notify_all();
}

std::string WiFiMonitor::lookUp() const {
    if (auto name = fromNetworkManager())
        return *name;
    if (auto name = fromIw())
        return *name;
    // When no SSID is found, a default-route interface without a wireless entry is shown as wired:
    // enp3s0 gives 有線網路（enp3s0）. A wireless one falls through to the default name.
    if (const auto primary = primaryIPv4Interface(options_.procNetRoute)) {
        std::error_code error;
        if (!std::filesystem::exists(options_.sysClassNet / *primary / "wireless", error))
            return std::string(wiredPrefix) + *primary + "）";
    }
    return std::string(defaultName);
}

std::optional<std::string> WiFiMonitor::fromNetworkManager() const {
    const auto& bus = options_.systemBus;
    if (!bus)
        return std::nullopt;
    // Every property read is capped at nmCallTimeout, so a stalled NetworkManager costs at most
    // that much per question.
    auto get = [&](const std::string& path, const char* interface, const char* property) {
        auto call = DBusConnection::propertyGet(nmService, path, interface, property);
        call.timeoutSeconds = nmCallTimeout;
        return call;
    };
    using Reply = DBusConnection::Reply;
    auto objectPath = [](const Reply& r) {
        return r.ok() ? DBusConnection::readVariantObjectPath(r.message) : std::nullopt;
    };
    auto objectPaths = [](const Reply& r) {
        return r.ok() ? DBusConnection::readVariantObjectPaths(r.message) : std::nullopt;
    };

    // The primary connection is tried first, then the other active ones with duplicates removed,
    // so the primary's Wi-Fi name wins when several connections are up.
    std::vector<std::string> connections;
    if (auto primary = bus->callAndWait<std::string>(get(nmPath, nmInterface, "PrimaryConnection"),
                                                     objectPath)) {
        connections.push_back(*primary);
    }
    if (auto active = bus->callAndWait<std::vector<std::string>>(
            get(nmPath, nmInterface, "ActiveConnections"), objectPaths)) {
        for (const auto& c : *active) {
            if (std::find(connections.begin(), connections.end(), c) == connections.end())
                connections.push_back(c);
        }
    }
    for (const auto& connection : connections) {
        // "/" is the object path NetworkManager reports when no such object exists.
        if (connection.empty() || connection == "/")
            continue;
        const auto devices = bus->callAndWait<std::vector<std::string>>(
            get(connection, nmActiveInterface, "Devices"), objectPaths);
        if (!devices)
            continue;
        for (const auto& device : *devices) {
            const auto type = bus->callAndWait<std::uint32_t>(
                get(device, nmDeviceInterface, "DeviceType"), [](const Reply& r) {
                    return r.ok() ? DBusConnection::readVariantUint32(r.message) : std::nullopt;
                });
            // A failed read gives nullopt, which does not equal the Wi-Fi type, so that device is
            // skipped.
            if (type != nmDeviceTypeWifi)
                continue;
            const auto accessPoint = bus->callAndWait<std::string>(
                get(device, nmWirelessInterface, "ActiveAccessPoint"), objectPath);
            if (!accessPoint || accessPoint->empty() || *accessPoint == "/")
                continue;
            const auto ssid = bus->callAndWait<std::string>(
                get(*accessPoint, nmAccessPointInterface, "Ssid"), [](const Reply& r) {
                    return r.ok() ? DBusConnection::readVariantBytes(r.message) : std::nullopt;
                });
            if (!ssid)
                continue;
            // An SSID that is empty or withheld after cleaning does not end the search; the next
            // device or connection is tried.
            if (auto name = displayName(*ssid))
                return name;
        }
    }
    return std::nullopt;
}

std::optional<std::string> WiFiMonitor::fromIw() const {
    if (options_.iwProgram.empty())
        return std::nullopt;
    // Interfaces are tried in sorted order; an iw run that fails or times out moves on to the next
    // interface.
    for (const auto& interface : wirelessInterfaces(options_.sysClassNet)) {
        const auto output =
            runCapturing(options_.iwProgram, {"dev", interface, "link"}, iwTimeoutSeconds);
        if (!output)
            continue;
        if (auto name = parseIwLinkOutput(*output))
            return name;
    }
    return std::nullopt;
}

std::optional<std::string> WiFiMonitor::parseIwLinkOutput(std::string_view output) {
    std::size_t start = 0;
    // Testing start <= size means the text after the last newline is still examined.
    while (start <= output.size()) {
        const auto end = output.find('\n', start);
        const auto line = trimSpacesAndTabs(output.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start));
        // Example: a tab followed by "SSID: Room 204" trims to "SSID: Room 204" and yields "Room
        // 204".
        if (line.substr(0, iwSSIDPrefix.size()) == iwSSIDPrefix) {
            if (auto name = displayName(line.substr(iwSSIDPrefix.size())))
                return name;
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> WiFiMonitor::displayName(std::string_view ssidBytes) {
    // A network name comes from the air: anything may be in it. Shown in the window and written
    // to logs, so it must be valid UTF-8 and may not carry line breaks or terminal controls.
    std::string text;
    for (std::size_t i = 0; i < ssidBytes.size();) {
        const std::size_t length = utf8SequenceLength(ssidBytes, i);
        if (length == 0) {
            // Each invalid byte becomes one U+FFFD, and decoding resumes at the next byte.
            // Example: bytes 41 FF 42 give A, U+FFFD, B.
            text += "\xEF\xBF\xBD";  // U+FFFD
            ++i;
            continue;
        }
        const auto c = static_cast<unsigned char>(ssidBytes[i]);
        // C0 controls and DEL are single bytes; the C1 controls U+0080 to U+009F are encoded as C2
        // 80 to C2 9F.
        const bool control = length == 1 && (c < 0x20 || c == 0x7F);
        const bool c1Control =
            length == 2 && c == 0xC2 && static_cast<unsigned char>(ssidBytes[i + 1]) < 0xA0;
        // A tab becomes a space, and every other control character is dropped. Example: A, LF, B
        // gives AB.
        if (control && (c == '\t' || c == ' ')) {
            text += ' ';
        } else if (!control && !c1Control) {
            text.append(ssidBytes.substr(i, length));
        }
        i += length;
    }
    // Trimming comes after cleaning, so an SSID made only of tabs and controls ends up empty and
    // gives nothing.
    const auto shown = trimWhite(text);
    if (shown.empty() || shown == withheldName)
        return std::nullopt;
    return std::string(shown);
}

std::vector<std::string> WiFiMonitor::wirelessInterfaces(const std::filesystem::path& sysClassNet) {
    std::vector<std::string> names;
    std::error_code ec;
    // An unreadable directory sets ec and leaves the loop with nothing to visit, so no interfaces
    // are returned.
    for (const auto& entry : std::filesystem::directory_iterator(sysClassNet, ec)) {
        std::error_code exists;
        if (std::filesystem::exists(entry.path() / "wireless", exists))
            names.push_back(entry.path().filename().string());
    }
    // Sorted because directory order is unspecified; this way the same interface is tried first
    // every time.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kalvora::platform
