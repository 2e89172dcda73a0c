#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kalvora::protocol {

// The closed list of control-message types, in their declaration order. The raw value sent in
// JSON is the case name.
enum class CommandType : std::uint8_t {
    hello,
    helloAck,
    lock,
    unlock,
    shutdown,
    restart,
    launchApp,
    deleteAllFiles,
    wipeResult,
    setAdminPassword,
    setBrightness,
    streamStart,
    streamFrame,
    streamStop,
    switchDisplay,
    requestKeyframe,
    relayRegister,
    relayAssign,
    relayTelemetry,
    relayDegrade,
    multicastProbeStart,
    multicastProbeReport,
    multicastProbeStop,
    ping,
    pong,
    // Extensions that consoles and machines reading only the formats ignore: a machine's own
    // word on its lock and broadcast, the multicast group and port a broadcast is sent to (ahead
    // of its streamStart), and a machine that hears no multicast asking for its picture by
    // unicast.
    studentState,
    multicastGroup,
    requestUnicast,
    // The teacher's wish to see a machine's screen (off, small pictures, or one machine at
    // broadcast quality), answered with KVSC messages.
    watchScreen,
    // The teacher's pointer and keyboard on the screen it views (remote help).
    remoteInput,
    // The classroom tools beyond the formats: end the student's desktop session, show the class
    // a message (ClassMessage), open a web page (an http or https address).
    logOff,
    showMessage,
    openUrl,
    // A machine's outcome of one of the teacher's machine commands (CommandResult), so that the
    // console can count the machines that carried it out and that failed.
    commandResult,
};

inline constexpr std::size_t commandTypeCount = 34;

std::string_view rawValue(CommandType type);
std::optional<CommandType> commandTypeFromRaw(std::string_view raw);
const std::array<CommandType, commandTypeCount>& allCommandTypes();

// The high-risk commands: refused on receipt while no classroom PIN is configured.
constexpr bool requiresClassroomPIN(CommandType type) {
    return type == CommandType::deleteAllFiles || type == CommandType::setAdminPassword;
}

}  // namespace kalvora::protocol
