// KVS2 packets arrive from the teacher or an upstream relay.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/SoundCastPacket.hpp"

using namespace kalvora::protocol;
using kalvora::runtime::Bytes;
using kalvora::runtime::ByteView;

namespace {

// A mute flush has the mute-flush flag set and carries no frames.
bool isMuteFlush(const SoundCastPacket& p) {
    return (p.flags & SoundCastPacket::flagMuteFlush) != 0 && p.frameCount == 0;
}

// Our writer always states 48 kHz stereo; every other field must come back as read.
SoundCastPacket asWritten(SoundCastPacket p) {
    // Rate and channels are overwritten with the writer's constants before comparing, so a read
    // packet that states other values can still compare equal after rewriting.
    p.sampleRateHz = SoundCastPacket::sampleRate;
    p.channelCount = SoundCastPacket::channels;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto packet = SoundCastPacket::unpack(ByteView(data, size));
    if (!packet)
        return 0;
    const SoundCastPacket& p = *packet;
    // Every accepted packet states at least the writer's rate, and its audio can never be larger
    // than the input it came from.
    if (p.sampleRateHz < SoundCastPacket::sampleRate || p.pcmBytes.size() > size)
        __builtin_trap();
    // Without the timestamp flag, the reader must leave the capture timestamp at zero.
    if ((p.flags & SoundCastPacket::flagTimestamped) == 0 && p.captureTimestampUs != 0) {
        __builtin_trap();
    }

    if (isMuteFlush(p)) {
        // A mute flush must carry no audio and state at least two channels.
        if (!p.pcmBytes.empty() || p.channelCount < 2)
            __builtin_trap();
        const auto again = SoundCastPacket::unpack(SoundCastPacket::packEncoded(
            p.streamID, p.sequence, 0, p.flags, p.captureTimestampUs, {}));
        if (again != asWritten(p))
            __builtin_trap();
        return 0;
    }
    // Every other packet must state at least one frame and one channel.
    if (p.frameCount <= 0 || p.channelCount <= 0)
        __builtin_trap();

    if (p.isCompressedAAC()) {
        if (p.pcmBytes.empty())
            __builtin_trap();
        // Compressed audio is rewritten as the same encoded bytes with the same frame count.
        const auto again = SoundCastPacket::unpack(SoundCastPacket::packEncoded(
            p.streamID, p.sequence, p.frameCount, p.flags, p.captureTimestampUs, p.pcmBytes));
        if (again != asWritten(p))
            __builtin_trap();
        return 0;
    }

    // Raw audio is 16-bit samples, so 2 channels of 480 frames need 1920 bytes.
    const auto expectedSize =
        static_cast<std::size_t>(p.channelCount) * static_cast<std::size_t>(p.frameCount) * 2;
    if (p.pcmBytes.size() != expectedSize)
        __builtin_trap();
    // Only stereo packets are rewritten, since the writer always states the stereo channel count.
    if (p.channelCount != SoundCastPacket::channels)
        return 0;
    std::vector<std::int16_t> samples(p.pcmBytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Samples are little-endian: bytes 0x34 then 0x12 give 0x1234.
        samples[i] = static_cast<std::int16_t>(p.pcmBytes[2 * i] | (p.pcmBytes[2 * i + 1] << 8));
    }
    const auto again = SoundCastPacket::unpack(SoundCastPacket::pack(
        p.streamID, p.sequence, p.frameCount, p.flags, samples, p.captureTimestampUs));
    if (again != asWritten(p))
        __builtin_trap();
    return 0;
}
