/*
 * Maps each command type to the word sent in JSON and back, using one table ordered like the enum.
 * rawValue indexes the table by the enum's value, commandTypeFromRaw searches it, and
 * allCommandTypes returns every type in declaration order.
 */
#include "protocol/CommandType.hpp"

namespace kalvora::protocol {

namespace {
// Position i holds the word for the enum value i, so this order must match the enum's declaration
// order exactly.
constexpr std::array<std::string_view, commandTypeCount> rawValues = {
    "hello",          "helloAck",      "lock",           "unlock",
    "shutdown",       "restart",       "launchApp",      "deleteAllFiles",
    "wipeResult",     "setAdminPassword", "setBrightness", "streamStart",
    "streamFrame",    "streamStop",    "switchDisplay",  "requestKeyframe",
    "relayRegister",  "relayAssign",   "relayTelemetry", "relayDegrade",
    "multicastProbeStart", "multicastProbeReport", "multicastProbeStop", "ping",
    "pong",           "studentState",  "multicastGroup", "requestUnicast",
    "watchScreen",    "remoteInput",   "logOff",         "showMessage",
    "openUrl",        "commandResult",
};

constexpr std::array<CommandType, commandTypeCount> makeAll() {
    std::array<CommandType, commandTypeCount> all{};
    // Fills the array at compile time with the values 0 to commandTypeCount - 1.
    for (std::size_t i = 0; i < commandTypeCount; ++i) all[i] = static_cast<CommandType>(i);
    return all;
}
constexpr auto allTypes = makeAll();
}  // namespace

// For example, ping has the value 23 and yields rawValues[23], which is "ping".
std::string_view rawValue(CommandType type) { return rawValues[static_cast<std::size_t>(type)]; }

std::optional<CommandType> commandTypeFromRaw(std::string_view raw) {
    for (std::size_t i = 0; i < commandTypeCount; ++i) {
        // The match is exact and case-sensitive, so an unknown word or a word in the wrong case
        // yields nothing.
        if (rawValues[i] == raw) return static_cast<CommandType>(i);
    }
    return std::nullopt;
}

const std::array<CommandType, commandTypeCount>& allCommandTypes() { return allTypes; }

}  // namespace kalvora::protocol
