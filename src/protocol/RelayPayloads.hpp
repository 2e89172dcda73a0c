#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/NodeRoles.hpp"

namespace kalvora::protocol {

// Structured payloads travel as JSON text inside the envelope's "payload" string. Keys are the
// field names; optional fields are left out when absent.

// A node's self-description (relay to upstream; teacher to a relay).
struct RelayRegisterPayload {
    PeerNodeRole role = PeerNodeRole::student;
    std::string nodeID;
    std::string nodeName;
    std::optional<std::uint16_t> listenPort;
    std::optional<std::int64_t> relaySlot;
    std::optional<bool> supportsDualDisplay;

    bool operator==(const RelayRegisterPayload&) const = default;

    // Lenient reader: the JSON document, or a bare role word (any case, blanks trimmed) which
    // takes the fallback sender's identity.
    static std::optional<RelayRegisterPayload> decode(const std::optional<std::string>& text,
                                                      std::string_view fallbackSenderID,
                                                      std::string_view fallbackSenderName);
};

// One student a relay must serve.
struct RelayDownstreamTarget {
    std::string peerID;
    std::string peerName;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;

    bool operator==(const RelayDownstreamTarget&) const = default;
};

// The teacher's order to a relay. Slot 1 is the primary relay, 2 the secondary, 3 and 4 further.
struct RelayAssignPayload {
    std::string relayID;
    std::int64_t relaySlot = 0;
    std::vector<RelayDownstreamTarget> targets;
    bool replaceExisting = true;

    bool operator==(const RelayAssignPayload&) const = default;
};

// A relay's periodic report; the counters are cumulative.
struct RelayTelemetryPayload {
    std::string relayID;
    std::optional<std::int64_t> relaySlot;
    bool upstreamConnected = false;
    std::int64_t downstreamCount = 0;
    std::uint64_t forwardedVideoFrames = 0;
    std::uint64_t forwardedAudioPackets = 0;
    std::uint64_t controlMessagesForwarded = 0;
    std::uint64_t droppedVideoFrames = 0;
    std::uint64_t cachedIDRsServed = 0;
    std::uint64_t congestedEvents = 0;
    std::uint64_t timestampMs = 0;  // milliseconds since the Unix epoch

    bool operator==(const RelayTelemetryPayload&) const = default;
};

// The teacher's order to change the tier a relay forwards.
struct RelayDegradePayload {
    StreamTier targetTier = StreamTier::primary;
    std::optional<std::string> targetPeerID;
    std::optional<std::string> reason;

    bool operator==(const RelayDegradePayload&) const = default;

    // Lenient reader: the JSON document, or a bare tier ("0", "1", "primary", "secondary").
    static std::optional<RelayDegradePayload> decode(const std::optional<std::string>& text);
};

// One capturable display of the teacher's machine.
struct DisplayDescriptor {
    std::uint32_t id = 0;
    std::int64_t index = 0;
    std::string name;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool isPrimary = false;
    double scaleFactor = 1.0;

    bool operator==(const DisplayDescriptor&) const = default;

    // name [WxH], and " (主螢幕)" for the main display.
    std::string displayTitle() const;
};

// JSON text of a payload; nothing when it cannot be encoded (text that is not UTF-8).
std::optional<std::string> encodeJSONPayload(const RelayRegisterPayload& payload);
std::optional<std::string> encodeJSONPayload(const RelayAssignPayload& payload);
std::optional<std::string> encodeJSONPayload(const RelayTelemetryPayload& payload);
std::optional<std::string> encodeJSONPayload(const RelayDegradePayload& payload);
std::optional<std::string> encodeJSONPayload(const DisplayDescriptor& payload);

// The payload read strictly from its JSON text; nothing when the text is absent or not valid
// JSON of that structure. Defined for the five payload types above.
template <typename Payload>
std::optional<Payload> decodeJSONPayload(const std::optional<std::string>& text);

}  // namespace kalvora::protocol
