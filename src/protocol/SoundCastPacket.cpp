/*
 * Writes and reads KVS2 sound packets. Each has a 16-byte big-endian header (magic, stream ID,
 * sequence, rate code, frame count, channels, flags), then an 8-byte capture time when
 * flagTimestamped is set, then 16-bit little-endian PCM or an encoded payload. pack() and
 * packEncoded() share appendHeader, and headerSizeFor() mirrors its timestamp rule to size the
 * buffer. unpack() uses the flags to choose among a bodiless mute flush, an exact-length PCM body
 * and an AAC body that takes the rest.
 */
#include "protocol/SoundCastPacket.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace kalvora::protocol {

using runtime::ByteReader;
using runtime::Bytes;
using runtime::ByteView;

namespace {

constexpr std::size_t bytesPerSample = 2;

// The header's frame count is 16 bits wide, so headerFrames clamps into 0..65535: 70000 becomes
// 65535 and -5 becomes 0.
constexpr int maxHeaderFrames = std::numeric_limits<std::uint16_t>::max();

int headerFrames(int frameCount) {
    return std::clamp(frameCount, 0, maxHeaderFrames);
}

// The fixed header and, when flagged, the capture time.
void appendHeader(Bytes& out, std::uint16_t streamID, std::uint32_t sequence, int frameCount,
                  std::uint8_t flags, std::uint64_t captureTimestampUs) {
    // A non-zero time forces the flag on. A set flag with time 0 still writes eight zero bytes, so
    // the reader finds the field whenever the flag is present.
    const bool timestamped =
        captureTimestampUs != 0 || (flags & SoundCastPacket::flagTimestamped) != 0;
    const auto writtenFlags =
        static_cast<std::uint8_t>(flags | (timestamped ? SoundCastPacket::flagTimestamped : 0));
    // Byte by byte: GCC 12 at -O3 reports a range insert into an empty vector as an overflow.
    for (const std::uint8_t byte : runtime::asBytes(SoundCastPacket::magic))
        runtime::appendU8(out, byte);
    runtime::appendU16BE(out, streamID);
    runtime::appendU32BE(out, sequence);
    runtime::appendU16BE(out, SoundCastPacket::rateCode);
    runtime::appendU16BE(out, static_cast<std::uint16_t>(headerFrames(frameCount)));
    runtime::appendU8(out, static_cast<std::uint8_t>(SoundCastPacket::channels));
    runtime::appendU8(out, writtenFlags);
    if (timestamped)
        runtime::appendU64BE(out, captureTimestampUs);
}

// This must follow appendHeader's rule. It only sizes the reserve, so a mismatch costs a
// reallocation, not a wrong packet.
std::size_t headerSizeFor(std::uint8_t flags, std::uint64_t captureTimestampUs) {
    const bool timestamped =
        captureTimestampUs != 0 || (flags & SoundCastPacket::flagTimestamped) != 0;
    return SoundCastPacket::headerSize + (timestamped ? SoundCastPacket::timestampFieldSize : 0);
}

void appendSamplesLE(Bytes& out, std::span<const std::int16_t> samples) {
    // On little-endian hosts the samples' memory already has wire order and is copied whole.
    // Otherwise each sample is written low byte first.
    if constexpr (std::endian::native == std::endian::little) {
        runtime::appendBytes(out, ByteView(reinterpret_cast<const std::uint8_t*>(samples.data()),
                                           samples.size() * bytesPerSample));
    } else {
        for (const std::int16_t sample : samples) {
            const auto bits = static_cast<std::uint16_t>(sample);
            out.push_back(static_cast<std::uint8_t>(bits));
            out.push_back(static_cast<std::uint8_t>(bits >> 8));
        }
    }
}

}  // namespace

Bytes SoundCastPacket::pack(std::uint16_t streamID, std::uint32_t sequence, int frameCount,
                            std::uint8_t flags, std::span<const std::int16_t> pcmSamplesLE,
                            std::uint64_t captureTimestampUs) {
    const bool withSamples = frameCount > 0 && !pcmSamplesLE.empty();
    const auto perFrame = static_cast<std::size_t>(channels);
    const std::size_t given =
        withSamples ? std::min(static_cast<std::size_t>(frameCount) * perFrame, pcmSamplesLE.size())
                    : 0;
    // A payload shorter than the header's frame count would make every reader drop the packet,
    // so missing samples become silence. Only up to the header's count: a wild count from the
    // caller must not turn into a huge buffer of zeros.
    const std::size_t needed =
        withSamples ? static_cast<std::size_t>(headerFrames(frameCount)) * perFrame : 0;
    // With frameCount 360 and 500 samples, given is 500 and needed is 720, so 220 zero samples are
    // appended. With 1000 samples, only the first 720 are written. With frameCount 70000 and
    // 140000 samples, all 140000 are written while the header says 65535.
    const std::size_t written = std::max(given, needed);
    Bytes out;
    out.reserve(headerSizeFor(flags, captureTimestampUs) + written * bytesPerSample);
    appendHeader(out, streamID, sequence, frameCount, flags, captureTimestampUs);
    appendSamplesLE(out, pcmSamplesLE.first(given));
    out.resize(out.size() + (written - given) * bytesPerSample, 0);
    return out;
}

Bytes SoundCastPacket::packEncoded(std::uint16_t streamID, std::uint32_t sequence, int frameCount,
                                   std::uint8_t flags, std::uint64_t captureTimestampUs,
                                   ByteView payload) {
    // Neither frameCount nor the payload is checked; the caller's bytes follow the header
    // unchanged.
    Bytes out;
    out.reserve(headerSizeFor(flags, captureTimestampUs) + payload.size());
    appendHeader(out, streamID, sequence, frameCount, flags, captureTimestampUs);
    runtime::appendBytes(out, payload);
    return out;
}

std::optional<SoundCastPacket> SoundCastPacket::unpack(ByteView message) {
    if (message.size() < headerSize || !runtime::startsWith(message, magic))
        return std::nullopt;
    ByteReader reader(message);
    reader.skip(magic.size());
    SoundCastPacket packet;
    packet.streamID = *reader.u16BE();
    packet.sequence = *reader.u32BE();
    const std::uint16_t code = *reader.u16BE();
    const std::uint16_t frames = *reader.u16BE();
    const std::uint8_t channelByte = *reader.u8();
    packet.flags = *reader.u8();
    // Peers read every code up to 480 (441 included) as 48 kHz.
    packet.sampleRateHz = code <= rateCode ? sampleRate : int{code} * 100;

    if ((packet.flags & flagTimestamped) != 0) {
        const std::optional<std::uint64_t> timestamp = reader.u64BE();
        if (!timestamp)
            return std::nullopt;
        packet.captureTimestampUs = *timestamp;
    }

    // A mute flush with zero frames has no body. Its channel byte is kept only when it is 3 or
    // more, so 0, 1 and 2 all read as stereo. A mute flag with a non-zero frame count falls
    // through to the normal checks.
    if ((packet.flags & flagMuteFlush) != 0 && frames == 0) {
        packet.frameCount = 0;
        packet.channelCount = channelByte >= 3 ? channelByte : channels;
        return packet;
    }
    if (channelByte == 0 || frames == 0)
        return std::nullopt;
    packet.frameCount = frames;
    packet.channelCount = channelByte;

    if (!packet.isCompressedAAC()) {
        // Exactly channels × frames × 2 bytes are taken: 2 channels × 360 frames is 1440 bytes. A
        // shorter body fails and trailing bytes are ignored. The product is at most 255 × 65535 ×
        // 2, so it cannot overflow.
        const std::size_t pcmSize = std::size_t{channelByte} * frames * bytesPerSample;
        const std::optional<ByteView> pcm = reader.take(pcmSize);
        if (!pcm)
            return std::nullopt;
        packet.pcmBytes.assign(pcm->begin(), pcm->end());
        return packet;
    }
    // An AAC body must be at least one byte. Everything left is the access unit, since there is no
    // length field.
    if (reader.atEnd())
        return std::nullopt;
    const ByteView encoded = reader.rest();
    packet.pcmBytes.assign(encoded.begin(), encoded.end());
    return packet;
}

}  // namespace kalvora::protocol
