#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kalvora::protocol {

enum class PeerNodeRole : std::uint8_t { teacher, relay, student };

std::string_view rawValue(PeerNodeRole role);
// Exact raw text ("teacher", "relay", "student").
std::optional<PeerNodeRole> peerNodeRoleFromRaw(std::string_view raw);

// The stream a relay forwards: primary is the full stream (1080p or more), secondary the 720p one.
enum class StreamTier : std::uint8_t { primary = 0, secondary = 1 };

std::string_view label(StreamTier tier);
// Raw byte 0 or 1; any other byte is no tier.
std::optional<StreamTier> streamTierFromRaw(std::uint8_t raw);
// Lenient reading of text: trimmed, case-insensitive "0"/"primary" and "1"/"secondary".
std::optional<StreamTier> streamTierFromFlexibleString(std::string_view text);

}  // namespace kalvora::protocol
