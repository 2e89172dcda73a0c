/*
 * Builds a systemd scope unit name for a started process, then asks the user's service manager
 * over the bus to start a transient scope holding that process. place() posts the request to the
 * bus connection's own thread, and that task fills a shared outcome record. The calling thread
 * then drains the connection and reads the record, so place() blocks for at most the bus time-out
 * plus one second.
 */
#include "platform/dbus/SystemdScope.hpp"

#include <systemd/sd-bus.h>

#include <cctype>
#include <cstdint>
#include <memory>

#include "platform/dbus/DBusConnection.hpp"

namespace kalvora::platform {

namespace {

// The connection's time-out in seconds, converted to the microseconds that sd_bus_call expects, so
// the call itself gives up before drain's longer wait does.
constexpr std::uint64_t callTimeoutMicroseconds =
    static_cast<std::uint64_t>(DBusConnection::defaultCallTimeout * 1'000'000);

}  // namespace

std::string SystemdScope::unitName(std::string_view id, pid_t pid) {
    std::string name = "app-kalvora-";
    for (const char c : id) {
        const auto byte = static_cast<unsigned char>(c);
        // Letters, digits and . _ : - are kept; any other byte becomes '_', so a multi-byte UTF-8
        // character becomes several underscores. Example: id "my app" with pid 42 gives
        // app-kalvora-my_app-42.scope.
        name += std::isalnum(byte) != 0 || c == '.' || c == '_' || c == ':' || c == '-' ? c : '_';
    }
    return name + "-" + std::to_string(pid) + ".scope";
}

std::optional<std::string> SystemdScope::place(DBusConnection& userBus, const std::string& unitName,
                                               pid_t pid, const std::string& description) {
    struct Outcome {
        std::string error;
    };
    // Shared so that both the posted task and this function hold it; an empty error after the
    // drain means success.
    auto outcome = std::make_shared<Outcome>();
    userBus.post([outcome, unitName, pid, description](sd_bus* bus) {
        if (bus == nullptr) {
            outcome->error = "no bus connection";
            return;
        }
        sd_bus_message* raw = nullptr;
        // StartTransientUnit takes the unit name, the job mode "fail", three properties (PIDs as
        // an array holding the one pid, Description and CollectMode) and zero auxiliary units, as
        // the appended signature spells out.
        int r = sd_bus_message_new_method_call(
            bus, &raw, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
            "org.freedesktop.systemd1.Manager", "StartTransientUnit");
        // The message is owned here so that every early return below releases it.
        std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> call(
            raw, &sd_bus_message_unref);
        // A scope whose application failed is dropped too, so none are left over a school day.
        if (r >= 0)
            r = sd_bus_message_append(call.get(), "ssa(sv)a(sa(sv))", unitName.c_str(), "fail", 3,
                                      "PIDs", "au", 1, static_cast<std::uint32_t>(pid),
                                      "Description", "s", description.c_str(), "CollectMode", "s",
                                      "inactive-or-failed", 0);
        if (r < 0) {
            outcome->error = "cannot build StartTransientUnit";
            return;
        }
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // Blocks the bus thread until the reply arrives; a failure is reported as "error name:
        // message" when the manager sends both.
        r = sd_bus_call(bus, call.get(), callTimeoutMicroseconds, &error, &reply);
        if (r < 0) {
            outcome->error = error.name != nullptr ? error.name : "StartTransientUnit failed";
            if (error.message != nullptr)
                outcome->error += std::string(": ") + error.message;
        }
        // Both are released on every path after the call; only success or failure matters, not the
        // reply's contents.
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
    });
    // The task writes `outcome` before drain's marker runs; a drain that times out leaves the
    // task writing into the copy it keeps alive, which is then not read.
    if (!userBus.drain(DBusConnection::defaultCallTimeout + 1.0))
        return std::string("no answer from the user's service manager");
    if (!outcome->error.empty())
        return outcome->error;
    return std::nullopt;
}

}  // namespace kalvora::platform
