/*
 * Checks packAudio and unpackAudio, which turn PCM bytes plus an AudioFormatInfo into a message
 * starting with the KVAU magic, and back. The cases fix the byte layout and show the rate rounded
 * and the channel count clamped on write. They also list the rates pack refuses, the messages the
 * reader refuses and how it reads the flag bytes.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>

#include "protocol/AudioPacket.hpp"
#include "support/Wire.hpp"

using kalvora::testing::wire;

using namespace kalvora::protocol;
using kalvora::runtime::Bytes;
using kalvora::runtime::toBytes;


TEST(AudioPacket, IsWrittenByteForByteWithALittleEndianRate) {
    const auto message = packAudio(Bytes{0xAA, 0xBB}, AudioFormatInfo{44100, 2, 16, false, true});
    ASSERT_TRUE(message);
    // After the magic come the rate little-endian in four bytes (44100 = 0xAC44), then channels,
    // bits, the float byte, the interleaved byte and two zero bytes, and then the PCM.
    EXPECT_EQ(*message, wire("KVAU", {0x44, 0xAC, 0x00, 0x00, 0x02, 0x10, 0x00, 0x01, 0x00, 0x00,
                                      0xAA, 0xBB}));
}

TEST(AudioPacket, PackThenUnpackGivesBackPcmAndFormat) {
    // The third packet uses the largest value of every field, to show none of them is truncated on
    // the way through.
    const AudioPacket packets[] = {
        {Bytes(3840, 0x42), {48000, 2, 32, true, true}},
        {Bytes{0x01}, {8000, 1, 8, false, false}},
        {Bytes{0x01, 0x02}, {4294967295.0, 255, 255, true, false}},
    };
    for (const AudioPacket& packet : packets) {
        const auto message = packAudio(packet.pcm, packet.format);
        ASSERT_TRUE(message) << packet.format.sampleRate;
        EXPECT_EQ(unpackAudio(*message), packet) << packet.format.sampleRate;
    }
}

TEST(AudioPacket, RateTravelsRoundedAndChannelsClamped) {
    const auto message = packAudio(Bytes{0x01}, AudioFormatInfo{22050.5, 1000, 16, false, true});
    ASSERT_TRUE(message);
    const auto packet = unpackAudio(*message);
    ASSERT_TRUE(packet);
    // 22050.5 rounds up to 22051 and 1000 channels become 255.
    EXPECT_EQ(packet->format, (AudioFormatInfo{22051, 255, 16, false, true}));
}

TEST(AudioPacket, RateThatDoesNotFitItsFieldIsNotWritten) {
    // -0.6 rounds to -1 and 4294967296.0 is 2^32, so both fall outside an unsigned 32-bit field;
    // NaN has no integer value at all.
    for (const double rate : {-0.6, 4294967296.0, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(packAudio(Bytes{0x01}, AudioFormatInfo{rate, 2, 16, false, true}), std::nullopt)
            << rate;
    }
}

TEST(AudioPacket, ReaderRefusesMessagesWithoutPcmOrFormat) {
    // Unlike the AirPlay packet, a header-only message is refused here: at least one PCM byte must
    // follow the ten header bytes after the magic.
    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}},
        {"header only", wire("KVAU", {0x80, 0xBB, 0, 0, 2, 16, 0, 1, 0, 0})},
        {"other magic", wire("KVS2", {0x80, 0xBB, 0, 0, 2, 16, 0, 1, 0, 0, 0xAA})},
        {"zero rate", wire("KVAU", {0, 0, 0, 0, 2, 16, 0, 1, 0, 0, 0xAA})},
        {"zero channels", wire("KVAU", {0x80, 0xBB, 0, 0, 0, 16, 0, 1, 0, 0, 0xAA})},
        {"zero bits", wire("KVAU", {0x80, 0xBB, 0, 0, 2, 0, 0, 1, 0, 0, 0xAA})},
    };
    for (const auto& [name, message] : cases)
        EXPECT_EQ(unpackAudio(message), std::nullopt) << name;
}

TEST(AudioPacket, FlagsAreTrueOnlyForTheValueOne) {
    const std::tuple<std::uint8_t, std::uint8_t, bool, bool> cases[] = {
        {1, 1, true, true}, {0, 0, false, false}, {2, 0xFF, false, false}, {1, 2, true, false}};
    for (const auto& [floatByte, interleavedByte, isFloat, interleaved] : cases) {
        const auto packet = unpackAudio(
            wire("KVAU", {0x80, 0xBB, 0, 0, 2, 16, floatByte, interleavedByte, 7, 7, 0xAA}));
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->format.isFloat, isFloat) << int{floatByte};
        EXPECT_EQ(packet->format.interleaved, interleaved) << int{interleavedByte};
        EXPECT_EQ(packet->pcm, Bytes{0xAA});
    }
}
