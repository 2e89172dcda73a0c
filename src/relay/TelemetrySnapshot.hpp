#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kalvora::relay {

// The relay's own view of its work, handed to the host application on every telemetry tick (the
// teacher receives the RelayTelemetryPayload built from the same figures). Counters are
// cumulative for the life of the engine.
struct TelemetrySnapshot {
    std::string relayID;
    std::string relayName;
    bool upstreamConnected = false;
    std::int64_t downstreamCount = 0;
    std::uint64_t videoFramesForwarded = 0;
    std::uint64_t audioPacketsForwarded = 0;
    std::uint64_t controlMessagesForwarded = 0;
    std::uint64_t cachedIDRsServed = 0;
    std::uint64_t congestedEvents = 0;

    bool operator==(const TelemetrySnapshot&) const = default;

    // Compact JSON with exactly the field names as keys: one line a node can print or log.
    std::string toJSON() const;
    // Strict: every key present with its JSON type and range; nothing otherwise.
    static std::optional<TelemetrySnapshot> fromJSON(std::string_view text);
};

// One registered student as the host application sees it.
struct DownstreamInfo {
    std::string id;
    std::string name;
    bool isConnected = false;  // the connection is not closed
    std::uint64_t congestionCount = 0;

    bool operator==(const DownstreamInfo&) const = default;
};

}  // namespace kalvora::relay
