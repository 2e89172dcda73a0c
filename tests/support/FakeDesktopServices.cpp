#include "support/FakeDesktopServices.hpp"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string_view>

namespace kalvora::testing {

using platform::DBusConnection;

namespace {

constexpr const char* logindName = "org.freedesktop.login1";
constexpr const char* logindPath = "/org/freedesktop/login1";
constexpr const char* logindManager = "org.freedesktop.login1.Manager";
constexpr const char* logindSession = "org.freedesktop.login1.Session";
constexpr const char* logindAutoSession = "/org/freedesktop/login1/session/auto";
constexpr const char* screenSaverName = "org.freedesktop.ScreenSaver";
constexpr const char* screenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* nmName = "org.freedesktop.NetworkManager";
constexpr const char* nmRoot = "/org/freedesktop/NetworkManager";
constexpr const char* wiredConnection = "/org/freedesktop/NetworkManager/ActiveConnection/1";
constexpr const char* wirelessConnection = "/org/freedesktop/NetworkManager/ActiveConnection/2";
constexpr const char* wiredDevice = "/org/freedesktop/NetworkManager/Devices/1";
constexpr const char* wirelessDevice = "/org/freedesktop/NetworkManager/Devices/2";

// Registers `handler` for `path` (and, as a fallback, every path below it) and takes `name`.
void serve(DBusConnection& bus, const char* name, const char* path, bool fallback,
           sd_bus_message_handler_t handler, void* userdata) {
    bool ok = false;
    bus.post([&](sd_bus* b) {
        if (b == nullptr)
            return;
        const int r = fallback ? sd_bus_add_fallback(b, nullptr, path, handler, userdata)
                               : sd_bus_add_object(b, nullptr, path, handler, userdata);
        ok = r >= 0 && sd_bus_request_name(b, name, 0) >= 0;
    });
    if (!bus.drain() || !ok)
        throw std::runtime_error(std::string("cannot serve ") + name);
}

void emitPropertyChanged(DBusConnection& bus, const std::string& path, const char* interface,
                         const char* property, char type, const std::string& value) {
    bus.post([=](sd_bus* b) {
        if (b == nullptr)
            return;
        sd_bus_message* m = nullptr;
        if (sd_bus_message_new_signal(b, &m, path.c_str(), "org.freedesktop.DBus.Properties",
                                      "PropertiesChanged") < 0)
            return;
        const char signature[2] = {type, '\0'};
        sd_bus_message_append(m, "s", interface);
        sd_bus_message_open_container(m, 'a', "{sv}");
        sd_bus_message_open_container(m, 'e', "sv");
        sd_bus_message_append(m, "s", property);
        sd_bus_message_open_container(m, 'v', signature);
        if (type == 'u') {
            const auto number = static_cast<std::uint32_t>(std::stoul(value));
            sd_bus_message_append_basic(m, 'u', &number);
        } else if (type == 'y') {
            const auto byte = static_cast<std::uint8_t>(std::stoul(value));
            sd_bus_message_append_basic(m, 'y', &byte);
        } else {
            sd_bus_message_append_basic(m, type, value.c_str());
        }
        sd_bus_message_close_container(m);
        sd_bus_message_close_container(m);
        sd_bus_message_close_container(m);
        sd_bus_message_append(m, "as", 0);
        sd_bus_send(b, m, nullptr);
        sd_bus_message_unref(m);
    });
    bus.drain();
}

}  // namespace

// --- logind ------------------------------------------------------------------------------------

FakeLogind::FakeLogind(const std::string& address) : bus_(DBusConnection::openAddress(address)) {
    serve(*bus_, logindName, logindPath, false, &FakeLogind::handle, this);
    bool ok = false;
    bus_->post([&](sd_bus* b) {
        ok = b != nullptr && sd_bus_add_object(b, nullptr, logindAutoSession,
                                               &FakeLogind::handleSession, this) >= 0;
    });
    if (!bus_->drain() || !ok)
        throw std::runtime_error("cannot serve logind's session");
}

FakeLogind::~FakeLogind() {
    bus_.reset();
}

int FakeLogind::handle(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<FakeLogind*>(userdata);
    const bool powerOff = sd_bus_message_is_method_call(m, logindManager, "PowerOff") > 0;
    if (powerOff || sd_bus_message_is_method_call(m, logindManager, "Reboot") > 0) {
        int interactive = 0;
        if (sd_bus_message_read(m, "b", &interactive) < 0)
            return -EINVAL;
        std::lock_guard lock(self->mutex_);
        ++(powerOff ? self->powerOffCalls_ : self->rebootCalls_);
        self->lastInteractive_ = interactive != 0;
        if (self->refuseWithAccessDenied_)
            return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Access denied");
        return sd_bus_reply_method_return(m, "");
    }
    if (!sd_bus_message_is_method_call(m, logindManager, "Inhibit"))
        return 0;
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0)
        return -EINVAL;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -errno;
    runtime::UniqueFd readEnd(fds[0]);
    runtime::UniqueFd writeEnd(fds[1]);
    {
        std::lock_guard lock(self->mutex_);
        ++self->inhibitCalls_;
        self->lastArguments_ = {what, who, why, mode};
        self->lastReadEnd_ = std::move(readEnd);
    }
    // The reply carries a copy; ours closes here, so the caller's copy is the last one.
    return sd_bus_reply_method_return(m, "h", writeEnd.get());
}

int FakeLogind::handleSession(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<FakeLogind*>(userdata);
    if (!sd_bus_message_is_method_call(m, logindSession, "SetBrightness"))
        return 0;
    const char *subsystem = nullptr, *device = nullptr;
    std::uint32_t value = 0;
    if (sd_bus_message_read(m, "ssu", &subsystem, &device, &value) < 0)
        return -EINVAL;
    std::lock_guard lock(self->mutex_);
    if (self->refuseWithAccessDenied_)
        return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Access denied");
    self->brightnessCalls_.push_back({subsystem, device, value});
    return sd_bus_reply_method_return(m, "");
}

void FakeLogind::refuseWithAccessDenied(bool refuse) {
    std::lock_guard lock(mutex_);
    refuseWithAccessDenied_ = refuse;
}

int FakeLogind::powerOffCalls() const {
    std::lock_guard lock(mutex_);
    return powerOffCalls_;
}

int FakeLogind::rebootCalls() const {
    std::lock_guard lock(mutex_);
    return rebootCalls_;
}

bool FakeLogind::lastInteractive() const {
    std::lock_guard lock(mutex_);
    return lastInteractive_;
}

std::vector<FakeLogind::BrightnessCall> FakeLogind::brightnessCalls() const {
    std::lock_guard lock(mutex_);
    return brightnessCalls_;
}

int FakeLogind::inhibitCalls() const {
    std::lock_guard lock(mutex_);
    return inhibitCalls_;
}

std::vector<std::string> FakeLogind::lastInhibitArguments() const {
    std::lock_guard lock(mutex_);
    return lastArguments_;
}

bool FakeLogind::lastInhibitorClosed(double timeoutSeconds) const {
    int fd = -1;
    {
        std::lock_guard lock(mutex_);
        fd = lastReadEnd_.get();
    }
    if (fd < 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeoutSeconds * 1000)) <= 0)
        return false;
    char byte = 0;
    return ::read(fd, &byte, 1) == 0;
}

void FakeLogind::emitPrepareForShutdown(bool active) {
    emitPrepareForShutdownFrom(*bus_, active);
}

void FakeLogind::emitPrepareForShutdownFrom(DBusConnection& from, bool active) {
    from.post([active](sd_bus* b) {
        if (b != nullptr)
            sd_bus_emit_signal(b, logindPath, logindManager, "PrepareForShutdown", "b",
                               active ? 1 : 0);
    });
    from.drain();
}

// --- user service manager ----------------------------------------------------------------------

FakeServiceManager::FakeServiceManager(const std::string& address)
    : bus_(DBusConnection::openAddress(address)) {
    serve(*bus_, "org.freedesktop.systemd1", "/org/freedesktop/systemd1", false,
          &FakeServiceManager::handle, this);
}

FakeServiceManager::~FakeServiceManager() {
    bus_.reset();
}

int FakeServiceManager::handle(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeServiceManager*>(userdata);
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.systemd1.Manager",
                                       "StartTransientUnit"))
        return 0;
    const char *name = nullptr, *mode = nullptr;
    if (sd_bus_message_read(m, "ss", &name, &mode) < 0 ||
        sd_bus_message_enter_container(m, 'a', "(sv)") < 0)
        return -EINVAL;
    Scope scope{name, mode, {}};
    while (sd_bus_message_enter_container(m, 'r', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0)
            return -EINVAL;
        if (std::string_view(key) == "PIDs") {
            if (sd_bus_message_enter_container(m, 'v', "au") < 0 ||
                sd_bus_message_enter_container(m, 'a', "u") < 0)
                return -EINVAL;
            std::uint32_t pid = 0;
            while (sd_bus_message_read(m, "u", &pid) > 0)
                scope.pids.push_back(pid);
            sd_bus_message_exit_container(m);
            sd_bus_message_exit_container(m);
        } else if (sd_bus_message_skip(m, "v") < 0) {
            return -EINVAL;
        }
        sd_bus_message_exit_container(m);
    }
    {
        std::lock_guard lock(self->mutex_);
        self->scopes_.push_back(std::move(scope));
    }
    return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/1");
}

std::vector<FakeServiceManager::Scope> FakeServiceManager::scopes() const {
    std::lock_guard lock(mutex_);
    return scopes_;
}

// --- screen saver ----------------------------------------------------------------------------

FakeScreenSaver::FakeScreenSaver(const std::string& address)
    : bus_(DBusConnection::openAddress(address)) {
    serve(*bus_, screenSaverName, screenSaverPath, false, &FakeScreenSaver::handle, this);
}

FakeScreenSaver::~FakeScreenSaver() {
    bus_.reset();
}

int FakeScreenSaver::handle(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeScreenSaver*>(userdata);
    if (sd_bus_message_is_method_call(m, screenSaverName, "Inhibit")) {
        const char *who = nullptr, *why = nullptr;
        if (sd_bus_message_read(m, "ss", &who, &why) < 0)
            return -EINVAL;
        std::uint32_t cookie = 0;
        {
            std::lock_guard lock(self->mutex_);
            ++self->inhibitCalls_;
            cookie = self->nextCookie_++;
            self->active_.insert(cookie);
            self->lastReason_ = why;
        }
        return sd_bus_reply_method_return(m, "u", cookie);
    }
    if (sd_bus_message_is_method_call(m, screenSaverName, "UnInhibit")) {
        std::uint32_t cookie = 0;
        if (sd_bus_message_read(m, "u", &cookie) < 0)
            return -EINVAL;
        {
            std::lock_guard lock(self->mutex_);
            ++self->unInhibitCalls_;
            self->active_.erase(cookie);
        }
        return sd_bus_reply_method_return(m, "");
    }
    return 0;
}

int FakeScreenSaver::inhibitCalls() const {
    std::lock_guard lock(mutex_);
    return inhibitCalls_;
}

int FakeScreenSaver::unInhibitCalls() const {
    std::lock_guard lock(mutex_);
    return unInhibitCalls_;
}

std::set<std::uint32_t> FakeScreenSaver::activeCookies() const {
    std::lock_guard lock(mutex_);
    return active_;
}

std::string FakeScreenSaver::lastReason() const {
    std::lock_guard lock(mutex_);
    return lastReason_;
}

// --- NetworkManager --------------------------------------------------------------------------

FakeNetworkManager::FakeNetworkManager(const std::string& address, std::string ssid)
    : ssid_(std::move(ssid)), bus_(DBusConnection::openAddress(address)) {
    serve(*bus_, nmName, nmRoot, true, &FakeNetworkManager::handle, this);
}

FakeNetworkManager::~FakeNetworkManager() {
    bus_.reset();
}

std::string FakeNetworkManager::accessPointPath() const {
    return "/org/freedesktop/NetworkManager/AccessPoint/" + std::to_string(accessPoint_);
}

int FakeNetworkManager::handle(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeNetworkManager*>(userdata);
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get"))
        return 0;
    const char *interface = nullptr, *property = nullptr;
    if (sd_bus_message_read(m, "ss", &interface, &property) < 0)
        return -EINVAL;
    const std::string path = sd_bus_message_get_path(m);
    const std::string iface = interface, prop = property;
    std::lock_guard lock(self->mutex_);
    ++self->propertyReads_;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0)
        return r;
    auto objectPaths = [&](std::vector<std::string> paths) {
        sd_bus_message_open_container(reply, 'v', "ao");
        sd_bus_message_open_container(reply, 'a', "o");
        for (const auto& p : paths)
            sd_bus_message_append_basic(reply, 'o', p.c_str());
        sd_bus_message_close_container(reply);
        sd_bus_message_close_container(reply);
    };
    bool known = true;
    if (path == nmRoot && iface == nmName && prop == "PrimaryConnection") {
        sd_bus_message_append(reply, "v", "o", wiredConnection);
    } else if (path == nmRoot && iface == nmName && prop == "ActiveConnections") {
        objectPaths({wiredConnection, wirelessConnection});
    } else if (path == wiredConnection && prop == "Devices") {
        objectPaths({wiredDevice});
    } else if (path == wirelessConnection && prop == "Devices") {
        objectPaths({wirelessDevice});
    } else if ((path == wiredDevice || path == wirelessDevice) && prop == "DeviceType") {
        sd_bus_message_append(reply, "v", "u", path == wirelessDevice ? 2u : 1u);
    } else if (path == wirelessDevice && prop == "ActiveAccessPoint") {
        const std::string ap = self->accessPointPath();
        sd_bus_message_append(reply, "v", "o", ap.c_str());
    } else if (path == self->accessPointPath() && prop == "Ssid") {
        sd_bus_message_open_container(reply, 'v', "ay");
        sd_bus_message_append_array(reply, 'y', self->ssid_.data(), self->ssid_.size());
        sd_bus_message_close_container(reply);
    } else {
        known = false;
    }
    if (!known) {
        sd_bus_message_unref(reply);
        return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownProperty", "no %s",
                                          property);
    }
    r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

void FakeNetworkManager::setSsid(std::string ssidBytes) {
    std::string ap;
    {
        std::lock_guard lock(mutex_);
        ssid_ = std::move(ssidBytes);
        ++accessPoint_;
        ap = accessPointPath();
    }
    emitPropertyChanged(*bus_, wirelessDevice, "org.freedesktop.NetworkManager.Device.Wireless",
                        "ActiveAccessPoint", 'o', ap);
}

void FakeNetworkManager::emitStrengthChange() {
    std::string ap;
    {
        std::lock_guard lock(mutex_);
        ap = accessPointPath();
    }
    emitPropertyChanged(*bus_, ap, "org.freedesktop.NetworkManager.AccessPoint", "Strength", 'y',
                        "40");
}

int FakeNetworkManager::propertyReads() const {
    std::lock_guard lock(mutex_);
    return propertyReads_;
}

}  // namespace kalvora::testing
