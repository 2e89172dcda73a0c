#include "protocol/RelayFramePacket.hpp"

#include "protocol/H264Frame.hpp"
#include "runtime/Clocks.hpp"

namespace kalvora::protocol {

using runtime::ByteReader;
using runtime::Bytes;
using runtime::ByteView;

Bytes RelayFramePacket::pack() const {
    return pack(tier, seq, timestampUs, innerKVHV);
}

Bytes RelayFramePacket::pack(StreamTier tier, std::uint32_t seq, std::uint64_t timestampUs,
                             ByteView innerKVHV) {
    Bytes out;
    out.reserve(headerSize + innerKVHV.size());
    // Byte by byte: GCC 12 at -O3 reports a range insert into an empty vector as an overflow.
    for (const std::uint8_t byte : runtime::asBytes(magic))
        runtime::appendU8(out, byte);
    runtime::appendU8(out, static_cast<std::uint8_t>(tier));
    runtime::appendU32BE(out, seq);
    runtime::appendU64BE(out, timestampUs);
    runtime::appendBytes(out, innerKVHV);
    return out;
}

std::optional<RelayFramePacket> RelayFramePacket::unpack(ByteView message) {
    // A header alone carries no frame.
    if (message.size() <= headerSize || !runtime::startsWith(message, magic))
        return std::nullopt;
    ByteReader reader(message);
    reader.skip(magic.size());
    const std::optional<StreamTier> tier = streamTierFromRaw(*reader.u8());
    if (!tier)
        return std::nullopt;
    RelayFramePacket packet;
    packet.tier = *tier;
    packet.seq = *reader.u32BE();
    packet.timestampUs = *reader.u64BE();
    const ByteView inner = reader.rest();
    packet.innerKVHV.assign(inner.begin(), inner.end());
    return packet;
}

bool RelayFramePacket::isKeyframe() const {
    return innerKVHV.size() >= H264Frame::magic.size() + 1 &&
           runtime::startsWith(innerKVHV, H264Frame::magic) &&
           innerKVHV[H264Frame::magic.size()] == 1;
}

Bytes RelayFramePacket::asKVFRWireData() const {
    Bytes out;
    out.reserve(unicastFrameMagic.size() + innerKVHV.size());
    // Byte by byte: GCC 12 at -O3 reports a range insert into an empty vector as an overflow.
    for (const std::uint8_t byte : runtime::asBytes(unicastFrameMagic))
        runtime::appendU8(out, byte);
    runtime::appendBytes(out, innerKVHV);
    return out;
}

std::uint64_t RelayFramePacket::nowMicros() {
    return runtime::Clocks::mediaNanoseconds() / 1000;
}

}  // namespace kalvora::protocol
