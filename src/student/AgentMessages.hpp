#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <vector>

#include "protocol/RemoteInput.hpp"
#include "protocol/ScreenWatch.hpp"
#include "protocol/StudentState.hpp"

namespace kalvora::student::agentwire {

// What the student service (root) and the session agent (the student's uid) say to each other
// over the service's SOCK_SEQPACKET socket: one small JSON object per packet, of a known type,
// with every field typed and bounded. The agent is the student's own process, so the service
// reads everything it sends as hostile input; the agent reads the service's packets the same way
// (it is older or newer after an upgrade).

inline constexpr std::string_view socketName = "agent.sock";
// Every packet fits; a larger one is cut by the kernel (MSG_TRUNC) and refused whole.
inline constexpr std::size_t maxPacketBytes = 8 * 1024;
// A text field: a web address the teacher opens (2048 bytes) is the longest.
inline constexpr std::size_t maxTextBytes = 2048;
inline constexpr int version = 1;

// --- service → agent ---

// Everything the agent shows, sent whole on every change: an agent that (re)connects is at once
// where the service is, and no message can be missed.
struct ScreenState {
    bool locked = false;
    std::string lockText;
    bool viewerOpen = false;
    std::string viewerStatus;  // empty: none
    bool teacherConnected = false;
    std::string teacherDetail;
    bool adminPasswordSet = false;
    // The teacher looks at this screen (the tray says so). Optional on the wire: an agent
    // older than watching sends no pictures and is never watched.
    bool watched = false;
    bool shownToClass = false;  // optional too: the teacher shows this screen to the class
    // When a lock for a while lifts by itself (Unix seconds); 0: it holds until unlocked.
    // Optional too.
    std::uint64_t lockEndsAt = 0;
    bool operator==(const ScreenState&) const = default;
};

struct Ping {
    std::uint64_t sequence = 0;
    bool operator==(const Ping&) const = default;
};

// A decoded picture of the broadcast; its I420 planes are in the memfd sent with the packet.
struct Picture {
    int width = 0;
    int height = 0;
    std::array<int, 3> strides{};
    std::array<std::uint32_t, 3> offsets{};
    std::uint64_t bytes = 0;  // the memfd's size: every plane lies inside it
    bool operator==(const Picture&) const = default;
};

// The teacher asked for an application: it starts in the student's session, as the student.
struct Launch {
    std::uint64_t request = 0;
    std::string identifier;  // the teacher's text, only used to select an installed entry
    // The identifier is a web address (checked by the service) for the default browser.
    // Optional on the wire.
    bool webAddress = false;
    bool operator==(const Launch&) const = default;
};

// The teacher's message to the class, shown in a window of its own in front of everything
// (the lock included), as plain text.
struct Notice {
    std::string from;
    std::string text;
    bool operator==(const Notice&) const = default;
};

struct UnlockAnswer {
    bool unlocked = false;
    std::string text;  // what the lock window says
    bool operator==(const UnlockAnswer&) const = default;
};

// The teacher's wish to see the screen, as the service has it now; sent again to every agent
// that (re)connects.
struct Watch {
    protocol::ScreenWatchRequest request;
    bool operator==(const Watch&) const = default;
};

// The teacher's pointer and keys for the screen in full view.
struct Input {
    std::vector<protocol::InputEvent> events;
    bool operator==(const Input&) const = default;
};

// --- agent → service ---

struct Hello {
    int version = 0;
    // The session's own variables the agent runs with, so that an agent the service starts
    // again finds the same X authority and session bus. Only these names are taken.
    std::string xauthority;
    std::string waylandDisplay;
    std::string sessionBus;
    bool operator==(const Hello&) const = default;
};

struct Pong {
    std::uint64_t sequence = 0;
    bool operator==(const Pong&) const = default;
};

// The administrator password typed on the lock window (Ctrl+Shift+U).
struct UnlockRequest {
    std::string password;
    bool operator==(const UnlockRequest&) const = default;
};

struct Launched {
    std::uint64_t request = 0;
    bool ok = false;
    std::string text;
    bool operator==(const Launched&) const = default;
};

// One KVSC message for the teacher; its bytes are in the memfd sent with the packet.
struct ScreenFrame {
    std::uint64_t bytes = 0;
    bool operator==(const ScreenFrame&) const = default;
};

// What became of the watch request (the words of StudentState's screen).
struct WatchState {
    protocol::StudentState::Screen screen = protocol::StudentState::Screen::idle;
    bool operator==(const WatchState&) const = default;
};

using ServiceMessage =
    std::variant<ScreenState, Ping, Picture, Launch, UnlockAnswer, Watch, Input, Notice>;
using AgentMessage = std::variant<Hello, Pong, UnlockRequest, Launched, ScreenFrame, WatchState>;

std::string encode(const ServiceMessage& message);
std::string encode(const AgentMessage& message);
// Nothing when the packet is not exactly one of the messages (unknown type, wrong or missing
// field, text over its bound, a picture whose planes leave its buffer).
std::optional<ServiceMessage> decodeServiceMessage(std::string_view packet);
std::optional<AgentMessage> decodeAgentMessage(std::string_view packet);

}  // namespace kalvora::student::agentwire
