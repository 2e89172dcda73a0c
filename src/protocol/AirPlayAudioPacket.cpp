#include "protocol/AirPlayAudioPacket.hpp"

#include <algorithm>
#include <chrono>

#include "runtime/Clocks.hpp"

namespace kalvora::protocol {

using runtime::ByteReader;
using runtime::Bytes;
using runtime::ByteView;

namespace AirPlayClock {

std::uint64_t nowNanoseconds() {
    return runtime::Clocks::mediaNanoseconds();
}

std::uint64_t toNanoseconds(std::uint64_t ticks) {
    // The tick ratio is the clock's compile-time period (1 ns on Linux), fixed for the life of
    // the process.
    using Clock = std::chrono::steady_clock;
    const Clock::duration duration(static_cast<Clock::rep>(ticks));
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count());
}

}  // namespace AirPlayClock

namespace {
constexpr std::size_t reservedBytes = 1;
}

std::optional<Bytes> AirPlayAudioPacket::pack() const {
    const std::optional<std::uint32_t> rate = wireSampleRate(sampleRate);
    if (!rate)
        return std::nullopt;
    Bytes out;
    out.reserve(headerSize + pcm.size());
    // Byte by byte: GCC 12 at -O3 reports a range insert into an empty vector as an overflow.
    for (const std::uint8_t byte : runtime::asBytes(magic))
        runtime::appendU8(out, byte);
    runtime::appendU8(out, version);
    runtime::appendU8(out, flags);
    runtime::appendU16BE(out, sequenceNumber);
    runtime::appendU64BE(out, ptsNanoseconds);
    runtime::appendU32BE(out, clockID);
    runtime::appendU32LE(out, *rate);
    runtime::appendU8(out, static_cast<std::uint8_t>(std::min(channels, maxChannels)));
    runtime::appendU8(out, bits);
    runtime::appendU8(out, static_cast<std::uint8_t>((isFloat ? formatFlagFloat : 0) |
                                                     (isInterleaved ? formatFlagInterleaved : 0)));
    out.resize(out.size() + reservedBytes, 0);
    runtime::appendBytes(out, pcm);
    return out;
}

std::optional<AirPlayAudioPacket> AirPlayAudioPacket::unpack(ByteView message) {
    if (message.size() < headerSize || !runtime::startsWith(message, magic))
        return std::nullopt;
    ByteReader reader(message);
    reader.skip(magic.size());
    AirPlayAudioPacket packet;
    packet.version = *reader.u8();
    packet.flags = *reader.u8();
    packet.sequenceNumber = *reader.u16BE();
    packet.ptsNanoseconds = *reader.u64BE();
    packet.clockID = *reader.u32BE();
    const std::uint32_t rate = *reader.u32LE();
    const std::uint8_t channelByte = *reader.u8();
    packet.bits = *reader.u8();
    if (rate == 0 || channelByte == 0 || packet.bits == 0)
        return std::nullopt;
    packet.sampleRate = rate;
    packet.channels = channelByte;
    const std::uint8_t formatFlags = *reader.u8();
    packet.isFloat = (formatFlags & formatFlagFloat) != 0;
    packet.isInterleaved = (formatFlags & formatFlagInterleaved) != 0;
    reader.skip(reservedBytes);
    const ByteView samples = reader.rest();
    packet.pcm.assign(samples.begin(), samples.end());
    return packet;
}

AudioFormatInfo AirPlayAudioPacket::legacyFormatInfo() const {
    return AudioFormatInfo{sampleRate, channels, bits, isFloat, isInterleaved};
}

}  // namespace kalvora::protocol
