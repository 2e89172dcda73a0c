#include "protocol/AudioPacket.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kalvora::protocol {

using runtime::ByteReader;
using runtime::Bytes;
using runtime::ByteView;

namespace {
constexpr std::size_t reservedBytes = 2;
}

std::optional<std::uint32_t> wireSampleRate(double hz) {
    const double rounded = std::round(hz);
    // Written so that NaN fails too.
    if (!(rounded >= 0 && rounded <= double{std::numeric_limits<std::uint32_t>::max()})) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(rounded);
}

std::optional<Bytes> packAudio(ByteView pcm, const AudioFormatInfo& format) {
    const std::optional<std::uint32_t> rate = wireSampleRate(format.sampleRate);
    if (!rate)
        return std::nullopt;
    Bytes out;
    out.reserve(AudioPacket::headerSize + pcm.size());
    // Byte by byte: GCC 12 at -O3 reports a range insert into an empty vector as an overflow.
    for (const std::uint8_t byte : runtime::asBytes(AudioPacket::magic))
        runtime::appendU8(out, byte);
    runtime::appendU32LE(out, *rate);
    runtime::appendU8(
        out, static_cast<std::uint8_t>(std::min(format.channels, AudioPacket::maxChannels)));
    runtime::appendU8(out, format.bits);
    runtime::appendU8(out, format.isFloat ? 1 : 0);
    runtime::appendU8(out, format.interleaved ? 1 : 0);
    out.resize(out.size() + reservedBytes, 0);
    runtime::appendBytes(out, pcm);
    return out;
}

std::optional<AudioPacket> unpackAudio(ByteView message) {
    if (message.size() <= AudioPacket::headerSize ||
        !runtime::startsWith(message, AudioPacket::magic)) {
        return std::nullopt;
    }
    ByteReader reader(message);
    reader.skip(AudioPacket::magic.size());
    const std::uint32_t rate = *reader.u32LE();
    const std::uint8_t channels = *reader.u8();
    const std::uint8_t bits = *reader.u8();
    if (rate == 0 || channels == 0 || bits == 0)
        return std::nullopt;
    AudioPacket packet;
    packet.format.sampleRate = rate;
    packet.format.channels = channels;
    packet.format.bits = bits;
    packet.format.isFloat = *reader.u8() == 1;
    packet.format.interleaved = *reader.u8() == 1;
    reader.skip(reservedBytes);
    const ByteView pcm = reader.rest();
    packet.pcm.assign(pcm.begin(), pcm.end());
    return packet;
}

}  // namespace kalvora::protocol
