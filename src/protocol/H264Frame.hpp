#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime/Bytes.hpp"

namespace kalvora::protocol {

// One encoded access unit as it travels inside KVFR, KVT2 and the multicast chunks (KVHV).
struct H264Frame {
    static constexpr std::string_view magic = "KVHV";
    // magic, key flag, SPS length, PPS length.
    static constexpr std::size_t headerSize = 9;
    // The length fields have 16 bits.
    static constexpr std::size_t maxParameterSetSize = 65535;

    // The access unit exactly as the encoder gave it, whatever its form: despite the name, our
    // encoder gives length-prefixed (AVCC) units.
    runtime::Bytes annexB;
    bool key = false;
    std::optional<runtime::Bytes> sps;
    std::optional<runtime::Bytes> pps;

    bool operator==(const H264Frame&) const = default;
};

struct ParameterSets {
    std::optional<runtime::Bytes> sps;
    std::optional<runtime::Bytes> pps;

    bool operator==(const ParameterSets&) const = default;
};

// Writes a KVHV message. An absent or empty parameter set is written with length 0. Yields
// nothing when a parameter set is longer than its 16-bit length field can describe, rather than
// sending a message whose lengths disagree with its bytes.
std::optional<runtime::Bytes> packH264Frame(runtime::ByteView payload, bool key,
                                            std::optional<runtime::ByteView> sps,
                                            std::optional<runtime::ByteView> pps);

// The same for an encoder's output, whose parameter sets come as bytes of their own.
std::optional<runtime::Bytes> packEncodedFrame(runtime::ByteView payload, bool key,
                                               const std::optional<runtime::Bytes>& sps,
                                               const std::optional<runtime::Bytes>& pps);

// Reads a KVHV message; nothing for a message that is too short, has another magic or carries
// no payload. A parameter set whose length runs past the end is treated as absent.
std::optional<H264Frame> unpackH264Frame(runtime::ByteView message);

// The first SPS (type 7) and PPS (type 8) NAL units of an Annex B stream, without start codes.
ParameterSets extractParameterSetsFromAnnexB(runtime::ByteView annexB);

// The first SPS and PPS of a run of units each preceded by a 4-byte big-endian length.
ParameterSets extractParameterSetsFromAVCC(runtime::ByteView avcc);

// True for a non-empty NAL unit (without start code or length) of type 7 or 8.
bool isParameterSetNAL(runtime::ByteView unit);

}  // namespace kalvora::protocol
