/*
 * Reads a KVHV access unit's header: a key flag, then two big-endian 16-bit lengths for SPS and
 * PPS, then the sets and the AVCC payload. Data lacking the magic, or no longer than the header,
 * returns the default: a non-H.264 keyframe. A delta stops after the flag. For a keyframe, sets
 * missing from the header are looked for in the payload.
 */
#include "relay/RelayFrameParsing.hpp"

#include <cstddef>
#include <cstdint>

#include "protocol/H264Frame.hpp"

namespace kalvora::relay {

namespace {

constexpr std::size_t keyFlagOffset = 4;
constexpr std::size_t spsLengthOffset = 5;
constexpr std::size_t ppsLengthOffset = 7;

// Big-endian: bytes 0x01 0x02 give 258.
std::size_t readU16BE(runtime::ByteView data, std::size_t offset) {
    return (static_cast<std::size_t>(data[offset]) << 8) | data[offset + 1];
}

}  // namespace

ParsedKVHVMetadata parseKVHVMetadata(runtime::ByteView data) {
    ParsedKVHVMetadata parsed;
    if (data.size() <= protocol::H264Frame::headerSize ||
        !runtime::startsWith(data, protocol::H264Frame::magic))
        return parsed;
    if (data[keyFlagOffset] != 1) {
        parsed.isH264 = true;
        parsed.isKeyframe = false;
        return parsed;
    }

    const std::size_t spsLength = readU16BE(data, spsLengthOffset);
    const std::size_t ppsLength = readU16BE(data, ppsLengthOffset);
    std::size_t offset = protocol::H264Frame::headerSize;
    // A set whose declared length runs past the end is left out without moving on: the bytes
    // are then read as what follows, and a student's decoder judges them.
    if (spsLength > 0 && offset + spsLength <= data.size()) {
        const auto part = data.subspan(offset, spsLength);
        parsed.sps = runtime::Bytes(part.begin(), part.end());
        offset += spsLength;
    }
    if (ppsLength > 0 && offset + ppsLength <= data.size()) {
        const auto part = data.subspan(offset, ppsLength);
        parsed.pps = runtime::Bytes(part.begin(), part.end());
        offset += ppsLength;
    }
    // A keyframe that holds nothing beyond its sets has no payload, so the callers never attempt a
    // repair on it.
    if (offset < data.size()) {
        const auto rest = data.subspan(offset);
        parsed.avccPayload = runtime::Bytes(rest.begin(), rest.end());
    }
    if ((!parsed.sps || !parsed.pps) && parsed.avccPayload) {
        auto found = protocol::extractParameterSetsFromAVCC(*parsed.avccPayload);
        if (!parsed.sps)
            parsed.sps = std::move(found.sps);
        if (!parsed.pps)
            parsed.pps = std::move(found.pps);
    }
    // Depends on the declared lengths, not on what was found, so a set recovered only from the
    // payload still marks the frame for injection.
    parsed.needsParamInjection = spsLength == 0 || ppsLength == 0;
    parsed.isH264 = true;
    parsed.isKeyframe = true;
    return parsed;
}

}  // namespace kalvora::relay
