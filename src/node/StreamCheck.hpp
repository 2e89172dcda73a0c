#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/NodeRoles.hpp"
#include "runtime/Bytes.hpp"

namespace kalvora::node {

// One video message as a receiving machine gets it, taken apart: a KVT2 tiered frame, a KVFR
// frame (with or without its magic, as PeerConnection hands it over) or a bare KVHV access unit.
struct ReceivedFrame {
    protocol::StreamTier tier = protocol::StreamTier::primary;
    std::optional<std::uint64_t> timestampUs;  // KVT2 only
    bool isKeyframe = false;
    runtime::ByteView avcc;  // borrowed from the message
    std::optional<runtime::ByteView> sps;
    std::optional<runtime::ByteView> pps;
};

// Nothing when the message is none of the three or its KVHV does not read; `why` then says why.
std::optional<ReceivedFrame> readVideoMessage(runtime::ByteView message, std::string& why);

// Which access unit a video message carries, the same whichever wrapper brought it: a relay
// forwards the teacher's KVT2 unchanged, a machine served directly gets KVFR, and the relay's own
// player the bare KVHV. Lets a benchmark match one frame's arrival at different machines.
struct FrameIdentity {
    std::uint64_t hash = 0;                 // FNV-1a 64 of the KVHV access unit
    std::optional<std::uint32_t> sequence;  // KVT2 only
    protocol::StreamTier tier = protocol::StreamTier::primary;
};
std::optional<FrameIdentity> frameIdentity(runtime::ByteView message);

// Whether the AVCC lengths add up: every unit has a non-zero 4-byte length and the last one ends
// exactly at the end of the payload.
bool avccLengthsAddUp(runtime::ByteView avcc);

struct PictureSize {
    int width = 0;
    int height = 0;
    bool operator==(const PictureSize&) const = default;
};

// The picture size a sequence parameter set announces (cropping applied); nothing when the unit
// is not an SPS or ends early.
std::optional<PictureSize> pictureSizeFromSPS(runtime::ByteView sps);

}  // namespace kalvora::node
