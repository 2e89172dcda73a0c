#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "runtime/Bytes.hpp"

namespace kalvora::protocol {

// The teacher's sound, cast as 48 kHz stereo PCM or AAC access units (KVS2).
struct SoundCastPacket {
    static constexpr std::string_view magic = "KVS2";
    static constexpr std::size_t headerSize = 16;
    static constexpr std::size_t timestampFieldSize = 8;
    static constexpr int sampleRate = 48000;
    static constexpr int channels = 2;
    // 7.5 ms at 48 kHz.
    static constexpr int chunkFrames = 360;
    // The rate field counts 100 Hz units; writers always send 48 kHz.
    static constexpr std::uint16_t rateCode = sampleRate / 100;

    static constexpr std::uint8_t flagPCM = 1;
    static constexpr std::uint8_t flagMuteFlush = 2;
    static constexpr std::uint8_t flagAACELD = 4;
    static constexpr std::uint8_t flagAACLC = 8;
    static constexpr std::uint8_t flagTimestamped = 16;

    std::uint16_t streamID = 0;
    std::uint32_t sequence = 0;
    int sampleRateHz = sampleRate;
    int frameCount = 0;
    int channelCount = channels;
    std::uint8_t flags = 0;
    // 0 when the packet carries no capture time.
    std::uint64_t captureTimestampUs = 0;
    // The payload: interleaved 16-bit little-endian PCM, or one AAC access unit.
    runtime::Bytes pcmBytes;

    bool isCompressedAAC() const { return (flags & (flagAACELD | flagAACLC)) != 0; }
    bool isAACELD() const { return (flags & flagAACELD) != 0; }

    // Stereo PCM: frameCount × 2 samples are written little-endian. The header's frame count is
    // clamped to 65535 but the samples follow the caller's count. Samples missing from a short
    // buffer are written as silence up to the header's count, so the packet stays readable; no
    // samples at all writes the header alone. A non-zero capture time adds flagTimestamped.
    static runtime::Bytes pack(std::uint16_t streamID, std::uint32_t sequence, int frameCount,
                               std::uint8_t flags, std::span<const std::int16_t> pcmSamplesLE,
                               std::uint64_t captureTimestampUs = 0);
    // An AAC access unit (or any encoded payload), appended when not empty.
    static runtime::Bytes packEncoded(std::uint16_t streamID, std::uint32_t sequence,
                                      int frameCount, std::uint8_t flags,
                                      std::uint64_t captureTimestampUs, runtime::ByteView payload);
    static std::optional<SoundCastPacket> unpack(runtime::ByteView message);

    bool operator==(const SoundCastPacket&) const = default;
};

}  // namespace kalvora::protocol
