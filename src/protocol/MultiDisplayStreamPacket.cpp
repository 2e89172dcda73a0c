/*
 * Converts one display's encoded video to and from its APVD wire form: a 24-byte big-endian header
 * (magic, display ID, index, keyframe flag, timestamp, width, height, two reserved bytes) followed
 * by the video bytes unchanged.
 */
#include "protocol/MultiDisplayStreamPacket.hpp"

namespace kalvora::protocol {

using runtime::ByteReader;
using runtime::Bytes;
using runtime::ByteView;

namespace {
constexpr std::size_t reservedBytes = 2;
}

Bytes MultiDisplayStreamPacket::pack() const {
    Bytes out;
    out.reserve(headerSize + videoData.size());
    // Byte by byte: GCC 12 at -O3 reports a range insert into an empty vector as an overflow.
    for (const std::uint8_t byte : runtime::asBytes(magic))
        runtime::appendU8(out, byte);
    runtime::appendU32BE(out, displayID);
    runtime::appendU8(out, displayIndex);
    runtime::appendU8(out, isKeyframe ? 1 : 0);
    runtime::appendU64BE(out, ptsNanoseconds);
    runtime::appendU16BE(out, width);
    runtime::appendU16BE(out, height);
    // The two reserved bytes go out as zero; unpack skips them without looking.
    out.resize(out.size() + reservedBytes, 0);
    runtime::appendBytes(out, videoData);
    return out;
}

std::optional<MultiDisplayStreamPacket> MultiDisplayStreamPacket::unpack(ByteView message) {
    // Once the 24 header bytes are known to be there, each read below finds its bytes.
    if (message.size() < headerSize || !runtime::startsWith(message, magic))
        return std::nullopt;
    ByteReader reader(message);
    reader.skip(magic.size());
    MultiDisplayStreamPacket packet;
    packet.displayID = *reader.u32BE();
    packet.displayIndex = *reader.u8();
    // Only the byte 1 means keyframe; 2 or any other nonzero value reads as false.
    packet.isKeyframe = *reader.u8() == 1;
    packet.ptsNanoseconds = *reader.u64BE();
    packet.width = *reader.u16BE();
    packet.height = *reader.u16BE();
    reader.skip(reservedBytes);
    const ByteView video = reader.rest();
    packet.videoData.assign(video.begin(), video.end());
    return packet;
}

}  // namespace kalvora::protocol
