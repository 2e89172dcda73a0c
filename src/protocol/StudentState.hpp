#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/CommandType.hpp"

namespace kalvora::protocol {

// A machine's own word on its lock and on the broadcast it is meant to show, sent to its
// teachers in a studentState message: at once on every change, and once a second while a
// broadcast runs. The console shows what machines say rather than what it asked for.
//
// The payload is compact JSON of at most maxBytes; the reader takes unknown words of a newer
// machine as "not said" and refuses anything larger or of the wrong shape.
struct StudentState {
    static constexpr std::size_t maxBytes = 512;
    // Names carried (a console's ID, a relay's name) are cut to this many bytes.
    static constexpr std::size_t maxNameBytes = 64;

    enum class Lock : std::uint8_t { unlocked, locked };
    // How the picture reaches the machine; fallback: by unicast after multicast stayed silent.
    enum class Via : std::uint8_t { none, unicast, multicast, relay, fallback };
    // Why nothing is shown while a broadcast is meant to be.
    enum class Why : std::uint8_t {
        none,
        noStreamStart,     // no broadcast was started on this machine
        nothingArriving,   // started, but no frame arrives by unicast
        multicastSilent,   // started by multicast, and no datagram of it arrives
        waitingKeyframe,   // frames arrive; the picture starts at the next keyframe
        decoderError,      // frames arrive and do not decode
        wrongMediaKey,     // frames arrive without the broadcast's tag (not this teacher's)
        viewerNotRunning,  // nobody's desktop shows it (no desktop agent)
        relayLost,         // the relay that carries the picture is gone
    };
    // Why a teacher's command was not carried out.
    enum class Refusal : std::uint8_t {
        none,
        untrustedTeacher,  // not signed by a teacher this machine obeys
        badSignature,      // signed, but stale, replayed or for another machine or link
        missingPIN,        // a high-risk command on a machine without a classroom PIN
        wrongPIN,          // its classroom PIN tag does not match this machine's PIN
        notAllowed,        // the machine's own policy refuses it
    };

    Lock lock = Lock::unlocked;
    // The sender ID of the console whose lock holds; nothing when unknown.
    std::optional<std::string> lockedBy;
    // The lock was in force when the machine's program last ended and was put back at start.
    bool lockRestored = false;

    // The last command refused, why, and who sent it.
    std::optional<CommandType> refusedCommand;
    Refusal refusal = Refusal::none;
    std::optional<std::string> refusedFrom;

    // A broadcast was started on this machine and not stopped.
    bool streaming = false;
    Via via = Via::none;
    std::optional<std::string> relayName;  // via relay
    int picturesLastSecond = 0;
    std::optional<std::int64_t> lastPictureAgeMs;
    std::uint64_t datagramsLost = 0;      // multicast, this broadcast
    std::uint64_t datagramsRepaired = 0;  // of them rebuilt from parity
    Why why = Why::none;

    // What the machine does with the teacher's wish to see its screen. notSaid: a machine that
    // predates watching (its card says so); idle: it could, nobody asked.
    enum class Screen : std::uint8_t {
        notSaid,
        idle,
        thumbnail,  // sends small pictures of its screen
        view,       // sends its screen at broadcast quality
        forbidden,  // the lab's configuration does not allow it
        wayland,    // its desktop cannot be captured yet
        noDesktop,  // nobody is logged in at the desk, or no desktop agent runs
        failed,     // the capture or its encoder failed
    };
    Screen screen = Screen::notSaid;

    // A relay's summary: how many machines it serves now.
    std::optional<std::int64_t> desks;

    bool operator==(const StudentState&) const = default;

    // Compact JSON, never longer than maxBytes; nothing when a name is not UTF-8.
    std::optional<std::string> encoded() const;
    static std::optional<StudentState> decode(const std::optional<std::string>& payload);
};

std::string_view word(StudentState::Via via);
std::string_view word(StudentState::Why why);
std::string_view word(StudentState::Refusal refusal);
std::string_view word(StudentState::Screen screen);

}  // namespace kalvora::protocol
