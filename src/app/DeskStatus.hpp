#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/StudentState.hpp"

namespace kalvora::app {

// What the machine last said of itself, and when (main-loop seconds).
struct ReportedState {
    protocol::StudentState state;
    double at = 0;
};

// What a card and a sidebar row show of one machine: its own word when it reports, the
// console's intention otherwise (marked unconfirmed, as machines that follow only the formats
// send no reports).
struct DeskStatus {
    enum class Lock { unlocked, locked, refused };
    enum class Delivery {
        idle,         // no broadcast, or the machine is not one of its receivers
        watching,     // "收看中"
        waiting,      // "等待畫面"
        fallback,     // "單播備援": pictures by unicast, multicast does not reach it
        none,         // "沒有畫面"
        unconfirmed,  // a receiver that does not report: shown as it always was
    };

    bool confirmed = false;  // it reports
    Lock lock = Lock::unlocked;
    std::string lockText;    // "LOCKED", "READY", "未接受指令"
    std::string lockDetail;  // who locked it, or why it refused
    Delivery delivery = Delivery::idle;
    std::string deliveryText;    // the badge; empty while idle
    std::string deliveryDetail;  // fps and transport, or the reason
    int fps = 0;
    // The broadcast picture belongs on its card.
    bool showsPicture = false;

    bool operator==(const DeskStatus&) const = default;
};

// What the console knows that the machine's report is read against.
struct DeskContext {
    // Who this console is in a machine's report: its device ID, and its signing key (base64)
    // when it signs.
    std::string teacherID;
    std::string teacherKey;
    bool isThisConsole(const std::string& who) const {
        return who == teacherID || (!teacherKey.empty() && who == teacherKey);
    }
    bool consoleLocked = false;  // the console's own intention, for machines that do not report
    bool broadcasting = false;
    bool receiver = false;  // this machine is one of the broadcast's receivers
    bool fallbackGranted = false;
    double now = 0;
    // When it became a receiver: a machine gets `startGrace` to show its first picture.
    double receiverSince = 0;
    std::string multicastGroup;
    std::uint16_t multicastPort = 0;
    std::optional<std::uint16_t> studentPort;  // its listener: the link the unicast uses
    std::string relayName;                     // the relay that serves it, if any
    // Its messages fail our classroom PIN (and ours fail its): nothing it says can be read.
    bool pinMismatch = false;
};

// A receiver that shows nothing this long after it became one is "沒有畫面" (and logged once).
inline constexpr double startGrace = 5.0;
// A report older than this says nothing about now (a machine that stopped reporting): a
// watching machine repeats its report every 5 s, and at once when anything shown changes.
inline constexpr double reportStale = 6.5;

DeskStatus deskStatus(const std::optional<ReportedState>& reported, const DeskContext& context);

// The line that says why a machine refused a command, or shows nothing.
std::string refusalText(protocol::StudentState::Refusal refusal);
std::string noPictureText(const protocol::StudentState& state, const DeskContext& context);

}  // namespace kalvora::app
