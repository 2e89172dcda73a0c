#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/PeerEndpoint.hpp"
#include "protocol/NetworkCards.hpp"
#include "protocol/NodeRoles.hpp"
#include "protocol/TeacherSignature.hpp"

namespace kalvora::app {

// One roster entry: a student or relay machine the console has found. Entries are marked
// offline, never removed.
struct StudentPeer {
    std::string id;  // chosen by the console when the entry is made (a UUID); keys every per-peer map
    std::string name;
    net::PeerEndpoint endpoint;
    bool isSelected = false;
    bool isOnline = false;
    protocol::PeerNodeRole role = protocol::PeerNodeRole::student;
    std::optional<std::string> hostAddress;
    std::optional<std::uint16_t> listenPort;
    std::optional<std::string> assignedRelayID;
    std::int64_t downstreamCount = 0;
    protocol::StreamTier activeTier = protocol::StreamTier::primary;
    // A lab machine's own word on who is logged in at its desk ("" nobody); nothing from
    // machines that do not say.
    std::optional<std::string> deskUser;
    // What the machine's helloAck said of the console's link to it: its own node ID and its
    // challenge. Signed copies for it are bound to both; nothing: a machine that reads only
    // the formats (it gets the class's messages as they are, through its relay if it has one).
    std::optional<protocol::TeacherSignature::Recipient> signedFor;
    // Its link is up and it has answered nothing (no pong, no report) for
    // TeacherViewModel::unresponsiveAfter: shown as such and not counted online.
    bool unresponsive = false;
    // Met in an earlier lesson and not yet in this one: switched off, shown as "離線".
    bool remembered = false;
    // The network cards it told us of, in this lesson or an earlier one: what waking it needs.
    std::vector<protocol::NetworkCard> networkCards;

    bool operator==(const StudentPeer&) const = default;
};

}  // namespace kalvora::app
