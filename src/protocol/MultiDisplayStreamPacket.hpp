#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime/Bytes.hpp"

namespace kalvora::protocol {

// Encoded video of one display among several (APVD).
struct MultiDisplayStreamPacket {
    static constexpr std::string_view magic = "APVD";
    // Up to and including the two reserved bytes.
    static constexpr std::size_t headerSize = 24;

    std::uint32_t displayID = 0;
    std::uint8_t displayIndex = 0;
    bool isKeyframe = false;
    std::uint64_t ptsNanoseconds = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    runtime::Bytes videoData;

    runtime::Bytes pack() const;
    // Nothing for a message shorter than the header or with another magic; videoData may be
    // empty.
    static std::optional<MultiDisplayStreamPacket> unpack(runtime::ByteView message);

    bool operator==(const MultiDisplayStreamPacket&) const = default;
};

}  // namespace kalvora::protocol
