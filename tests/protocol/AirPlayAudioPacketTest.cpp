/*
 * Checks the AirPlay audio packet's wire form and the AirPlayClock helpers. A packet is packed
 * into a message that starts with the APAU magic, and unpack reads it back. The tests fix the byte
 * layout and show how the sample rate is rounded and the channel count clamped. They also list the
 * rates that make pack return nullopt and the messages unpack refuses. stereoFloat48k builds the
 * reference packet that every case copies and alters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "protocol/AirPlayAudioPacket.hpp"
#include "support/Wire.hpp"

using namespace kalvora::protocol;
using kalvora::runtime::Bytes;
using kalvora::runtime::toBytes;

using kalvora::testing::wire;

namespace {

// Every field gets a distinct value, so a field written in the wrong place or in the wrong byte
// order shows up in the byte comparison.
AirPlayAudioPacket stereoFloat48k() {
    AirPlayAudioPacket packet;
    packet.version = 3;
    packet.flags = 0x80;
    packet.sequenceNumber = 0x0102;
    packet.ptsNanoseconds = 0x0A0B0C0D0E0F1011;
    packet.clockID = 0xCAFEF00D;
    packet.sampleRate = 48000;
    packet.channels = 2;
    packet.bits = 32;
    packet.isFloat = true;
    packet.isInterleaved = true;
    packet.pcm = {0x01, 0x02, 0x03, 0x04};
    return packet;
}

}  // namespace

TEST(AirPlayAudioPacket, IsWrittenByteForByteWithALittleEndianRate) {
    const auto message = stereoFloat48k().pack();
    ASSERT_TRUE(message);
    // After the magic: version at 4, flags at 5, sequence number big-endian at 6-7, timestamp
    // big-endian at 8-15, clock ID big-endian at 16-19, then the rate little-endian at 20-23
    // (48000 = 0xBB80 gives 80 BB 00 00). Channels sit at 24 and bits at 25. The format byte at 26
    // is 0x03, float bit 0 plus interleaved bit 1. A zero byte sits at 27 and PCM starts at 28.
    EXPECT_EQ(*message, wire("APAU", {0x03, 0x80, 0x01, 0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
                                      0x10, 0x11, 0xCA, 0xFE, 0xF0, 0x0D, 0x80, 0xBB, 0x00, 0x00,
                                      0x02, 0x20, 0x03, 0x00, 0x01, 0x02, 0x03, 0x04}));
}

TEST(AirPlayAudioPacket, PackThenUnpackGivesBackEveryField) {
    AirPlayAudioPacket mono16 = stereoFloat48k();
    mono16.sampleRate = 44100;
    mono16.channels = 1;
    mono16.bits = 16;
    mono16.isFloat = false;
    mono16.isInterleaved = false;
    mono16.pcm.clear();
    // The second packet flips every format field and has no PCM, so the round trip must carry both
    // flag values and an empty body.
    for (const AirPlayAudioPacket& packet : {stereoFloat48k(), mono16}) {
        const auto message = packet.pack();
        ASSERT_TRUE(message);
        EXPECT_EQ(AirPlayAudioPacket::unpack(*message), packet) << packet.sampleRate;
    }
}

TEST(AirPlayAudioPacket, RateTravelsRoundedAndChannelsClamped) {
    // Rates round half up, so 44100.5 becomes 44101 and 0.6 becomes 1; the largest 32-bit value
    // passes unchanged.
    const std::pair<double, double> rates[] = {
        {44100.4, 44100}, {44100.5, 44101}, {0.6, 1}, {4294967295.0, 4294967295.0}};
    for (const auto& [given, expected] : rates) {
        AirPlayAudioPacket packet = stereoFloat48k();
        packet.sampleRate = given;
        // 300 does not fit a byte; the packet carries 255 rather than the low byte 44.
        packet.channels = 300;
        const auto message = packet.pack();
        ASSERT_TRUE(message) << given;
        const auto back = AirPlayAudioPacket::unpack(*message);
        ASSERT_TRUE(back) << given;
        EXPECT_EQ(back->sampleRate, expected);
        EXPECT_EQ(back->channels, 255u);
    }
}

TEST(AirPlayAudioPacket, RateThatDoesNotFitItsFieldIsNotWritten) {
    // Each value is either not a number or rounds outside the unsigned 32-bit field; 4294967295.5
    // would round to 2^32.
    for (const double rate : {-1.0, 4294967295.5, 1e12, std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()}) {
        AirPlayAudioPacket packet = stereoFloat48k();
        packet.sampleRate = rate;
        EXPECT_EQ(packet.pack(), std::nullopt) << rate;
    }
}

TEST(AirPlayAudioPacket, ReaderRefusesShortForeignOrEmptyFormats) {
    const Bytes good = *stereoFloat48k().pack();
    auto withByte = [&](std::size_t offset, std::uint8_t value) {
        Bytes copy = good;
        copy[offset] = value;
        return copy;
    };
    Bytes noRate = good;
    // Bytes 20-23 hold the rate, so this message differs from the good one only in having a zero
    // rate.
    std::fill(noRate.begin() + 20, noRate.begin() + 24, 0);
    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}},
        {"one byte short", Bytes(good.begin(), good.begin() + 27)},
        {"other magic", withByte(0, 'K')},
        {"zero rate", noRate},
        {"zero channels", withByte(24, 0)},
        {"zero bits", withByte(25, 0)},
    };
    for (const auto& [name, message] : cases) {
        EXPECT_EQ(AirPlayAudioPacket::unpack(message), std::nullopt) << name;
    }
    // Exactly 28 bytes is the whole header, so a message with no samples is accepted with empty
    // PCM, unlike the 27-byte case above.
    const auto headerOnly = AirPlayAudioPacket::unpack(Bytes(good.begin(), good.begin() + 28));
    ASSERT_TRUE(headerOnly);
    EXPECT_TRUE(headerOnly->pcm.empty());
}

TEST(AirPlayAudioPacket, ReaderIgnoresUnknownFormatBitsAndTheReservedByte) {
    Bytes message = *stereoFloat48k().pack();
    message[26] = 0xFD;  // all bits but isInterleaved
    // Byte 27 is reserved, so a nonzero value there does not make unpack fail.
    message[27] = 0x7F;
    const auto packet = AirPlayAudioPacket::unpack(message);
    ASSERT_TRUE(packet);
    EXPECT_TRUE(packet->isFloat);
    EXPECT_FALSE(packet->isInterleaved);
}

TEST(AirPlayAudioPacket, LegacyFormatDescribesTheSameSamples) {
    EXPECT_EQ(stereoFloat48k().legacyFormatInfo(), (AudioFormatInfo{48000, 2, 32, true, true}));
}

TEST(AirPlayClock, ReadsTheMonotonicClockInNanoseconds) {
    const auto ticks =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // ticks is read before nowNanoseconds, so once converted it cannot exceed now; the one-second
    // bound only covers the delay between the two reads.
    const std::uint64_t now = AirPlayClock::nowNanoseconds();
    const std::uint64_t converted = AirPlayClock::toNanoseconds(ticks);
    EXPECT_LE(converted, now);
    EXPECT_LT(now - converted, 1'000'000'000u);
}
