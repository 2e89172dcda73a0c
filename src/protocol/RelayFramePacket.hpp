#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/NodeRoles.hpp"
#include "runtime/Bytes.hpp"

namespace kalvora::protocol {

// One access unit of one tier on its way through the relay tree (KVT2).
struct RelayFramePacket {
    static constexpr std::string_view magic = "KVT2";
    // magic, tier, seq, timestampUs.
    static constexpr std::size_t headerSize = 17;
    // The untiered wrapper that asKVFRWireData() produces, for receivers that take only it.
    static constexpr std::string_view unicastFrameMagic = "KVFR";

    StreamTier tier = StreamTier::primary;
    std::uint32_t seq = 0;
    std::uint64_t timestampUs = 0;
    runtime::Bytes innerKVHV;

    runtime::Bytes pack() const;
    // Wraps a KVHV message held elsewhere (a frame shared by many targets) with one copy.
    static runtime::Bytes pack(StreamTier tier, std::uint32_t seq, std::uint64_t timestampUs,
                               runtime::ByteView innerKVHV);
    // Nothing for a message without payload, with another magic or an unknown tier.
    static std::optional<RelayFramePacket> unpack(runtime::ByteView message);

    bool isKeyframe() const;
    // "KVFR" followed by innerKVHV.
    runtime::Bytes asKVFRWireData() const;
    // The monotonic media clock in microseconds.
    static std::uint64_t nowMicros();

    bool operator==(const RelayFramePacket&) const = default;
};

}  // namespace kalvora::protocol
