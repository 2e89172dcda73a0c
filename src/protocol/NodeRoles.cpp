/*
 * Maps node roles and stream tiers to and from their text and byte forms; the readers return
 * nothing for any value they do not know.
 */
#include "protocol/NodeRoles.hpp"

#include "runtime/NumberText.hpp"

namespace kalvora::protocol {

std::string_view rawValue(PeerNodeRole role) {
    switch (role) {
        case PeerNodeRole::teacher: return "teacher";
        case PeerNodeRole::relay: return "relay";
        case PeerNodeRole::student: return "student";
    }
    // Reached only for a value outside the three enumerators, which is then written as student.
    return "student";
}

std::optional<PeerNodeRole> peerNodeRoleFromRaw(std::string_view raw) {
    if (raw == "teacher") return PeerNodeRole::teacher;
    if (raw == "relay") return PeerNodeRole::relay;
    if (raw == "student") return PeerNodeRole::student;
    return std::nullopt;
}

std::string_view label(StreamTier tier) { return tier == StreamTier::primary ? "primary" : "secondary"; }

std::optional<StreamTier> streamTierFromRaw(std::uint8_t raw) {
    if (raw == 0) return StreamTier::primary;
    if (raw == 1) return StreamTier::secondary;
    return std::nullopt;
}

std::optional<StreamTier> streamTierFromFlexibleString(std::string_view text) {
    // Trimmed, then lower-cased: " Secondary " matches, while "2" or "tertiary" gives nothing.
    const std::string lowered = runtime::lowercasedASCII(runtime::trimmed(text));
    if (lowered == "0" || lowered == "primary") return StreamTier::primary;
    if (lowered == "1" || lowered == "secondary") return StreamTier::secondary;
    return std::nullopt;
}

}  // namespace kalvora::protocol
