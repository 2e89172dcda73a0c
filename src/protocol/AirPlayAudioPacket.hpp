#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/AudioPacket.hpp"
#include "runtime/Bytes.hpp"

namespace kalvora::protocol {

// The clock APAU presentation times refer to: the host's monotonic clock.
namespace AirPlayClock {
std::uint64_t nowNanoseconds();
// A raw tick count of the monotonic clock (std::chrono::steady_clock) in nanoseconds.
std::uint64_t toNanoseconds(std::uint64_t ticks);
}  // namespace AirPlayClock

// Timestamped PCM (APAU).
struct AirPlayAudioPacket {
    static constexpr std::string_view magic = "APAU";
    static constexpr std::size_t headerSize = 28;
    static constexpr std::uint32_t maxChannels = 255;
    static constexpr std::uint8_t formatFlagFloat = 1;
    static constexpr std::uint8_t formatFlagInterleaved = 2;

    // version, flags and clockID are carried unchanged; no reader here interprets them.
    std::uint8_t version = 1;
    std::uint8_t flags = 0;
    std::uint16_t sequenceNumber = 0;
    std::uint64_t ptsNanoseconds = 0;
    std::uint32_t clockID = 0;
    double sampleRate = 0;  // Hz; travels rounded to an integer
    std::uint32_t channels = 0;
    std::uint8_t bits = 0;
    bool isFloat = false;
    bool isInterleaved = false;
    runtime::Bytes pcm;

    // Nothing when the sample rate does not fit its 32-bit field; channels above 255 are
    // written as 255.
    std::optional<runtime::Bytes> pack() const;
    // Nothing for a message shorter than the header, with another magic, or with a zero rate,
    // channel count or sample size. pcm may be empty.
    static std::optional<AirPlayAudioPacket> unpack(runtime::ByteView message);

    AudioFormatInfo legacyFormatInfo() const;

    bool operator==(const AirPlayAudioPacket&) const = default;
};

}  // namespace kalvora::protocol
