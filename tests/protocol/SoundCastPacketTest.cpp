/*
 * Checks the KVS2 sound packet in its PCM and AAC forms. The 16-byte header, magic included,
 * carries a 2-byte and a 4-byte field that pack takes first, then a rate code, a frame count, a
 * channel byte and a flags byte at offset 15, all big-endian. A timestamped packet adds an 8-byte
 * capture time, making a 24-byte header, and PCM samples follow as little-endian 16-bit values.
 * The tests pin the writer's bytes and clamping, and the reader's rate decoding, channel defaults,
 * size checks and refusals.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "protocol/SoundCastPacket.hpp"
#include "support/Wire.hpp"

using namespace kalvora::protocol;
using kalvora::runtime::Bytes;
using kalvora::runtime::toBytes;

using kalvora::testing::wire;

namespace {

// A header as a peer writes it: the given rate code, frame count, channels and flags.
Bytes header(std::uint16_t rateCode, std::uint16_t frames, std::uint8_t channels,
             std::uint8_t flags) {
    // Seven and nine fill the first two fields; the caller picks the rate code, frame count,
    // channels and flags.
    return wire("KVS2",
                {0x00, 0x07, 0x00, 0x00, 0x00, 0x09, static_cast<std::uint8_t>(rateCode >> 8),
                 static_cast<std::uint8_t>(rateCode), static_cast<std::uint8_t>(frames >> 8),
                 static_cast<std::uint8_t>(frames), channels, flags});
}

Bytes withPayload(Bytes message, std::size_t size) {
    message.resize(message.size() + size, 0x11);
    return message;
}

constexpr std::uint8_t pcm = SoundCastPacket::flagPCM;
constexpr std::uint8_t mute = SoundCastPacket::flagMuteFlush;
constexpr std::uint8_t eld = SoundCastPacket::flagAACELD;
constexpr std::uint8_t lc = SoundCastPacket::flagAACLC;
constexpr std::uint8_t stamped = SoundCastPacket::flagTimestamped;

}  // namespace

TEST(SoundCastPacket, PcmPacketIsWrittenByteForByte) {
    const std::vector<std::int16_t> samples{1, -2};
    // One frame of two channels: rate code 480 is 0x01E0, channels are written as 2, and samples 1
    // and -2 go out low byte first as 01 00 and FE FF.
    EXPECT_EQ(SoundCastPacket::pack(0x0102, 0x0A0B0C0D, 1, pcm, samples),
              wire("KVS2", {0x01, 0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0xE0, 0x00, 0x01, 0x02, 0x01,
                            0x01, 0x00, 0xFE, 0xFF}));
}

TEST(SoundCastPacket, TimestampedEncodedPacketIsWrittenByteForByte) {
    const Bytes aac{0x21, 0x1A};
    // A nonzero timestamp sets the timestamped flag and puts the 8-byte time, big-endian, between
    // the header and the AAC bytes.
    EXPECT_EQ(
        SoundCastPacket::packEncoded(0x0001, 2, 480, eld, 0x0102030405060708, aac),
        wire("KVS2", {0x00,          0x01, 0x00, 0x00, 0x00, 0x02, 0x01, 0xE0, 0x01, 0xE0, 0x02,
                      eld | stamped, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x21, 0x1A}));
}

TEST(SoundCastPacket, CaptureTimeIsWrittenWhenGivenOrAlreadyFlagged) {
    struct Case {
        std::uint8_t flags;
        std::uint64_t timestamp;
        std::uint8_t writtenFlags;
        std::size_t headerSize;
    };
    // The capture time is written, and the header grows from 16 to 24 bytes, when the timestamp is
    // nonzero or the flag is already set; a set flag with timestamp 0 writes a zero time.
    const Case cases[] = {
        {pcm, 0, pcm, 16},
        {pcm, 5, pcm | stamped, 24},
        {pcm | stamped, 0, pcm | stamped, 24},
        {lc, 0, lc, 16},
    };
    for (const Case& c : cases) {
        const Bytes message =
            SoundCastPacket::packEncoded(1, 1, 1, c.flags, c.timestamp, Bytes{0xAB});
        ASSERT_EQ(message.size(), c.headerSize + 1) << int{c.flags} << " " << c.timestamp;
        EXPECT_EQ(message[15], c.writtenFlags) << int{c.flags} << " " << c.timestamp;
    }
}

TEST(SoundCastPacket, PackThenUnpackGivesBackEveryField) {
    // chunkFrames stereo frames of varied samples. 360 frames × 2 channels × 2 bytes gives the
    // 1440 PCM bytes, read from offset 24 because the timestamp makes the header 24 bytes.
    std::vector<std::int16_t> samples(SoundCastPacket::chunkFrames * SoundCastPacket::channels);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(static_cast<int>(i) * 91 - 30000);
    const Bytes message =
        SoundCastPacket::pack(3, 77, SoundCastPacket::chunkFrames, pcm, samples, 123456);
    const auto packet = SoundCastPacket::unpack(message);
    ASSERT_TRUE(packet);
    EXPECT_EQ(*packet, (SoundCastPacket{3, 77, 48000, 360, 2, pcm | stamped, 123456,
                                        Bytes(message.begin() + 24, message.end())}));
    EXPECT_EQ(packet->pcmBytes.size(), 1440u);
    EXPECT_EQ(packet->pcmBytes[2], 0x2B);  // the second sample, -29909 = 0x8B2B, low byte first
    EXPECT_EQ(packet->pcmBytes[3], 0x8B);

    const Bytes aac(300, 0x5C);
    // An AAC-LC packet with timestamp 0 stays untimestamped, and its 300 payload bytes come back
    // unchanged in the payload field.
    const auto encoded =
        SoundCastPacket::unpack(SoundCastPacket::packEncoded(4, 78, 480, lc, 0, aac));
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, (SoundCastPacket{4, 78, 48000, 480, 2, lc, 0, aac}));
    EXPECT_TRUE(encoded->isCompressedAAC());
    EXPECT_FALSE(encoded->isAACELD());
}

TEST(SoundCastPacket, RateCodeUpTo480ReadsAs48kHz) {
    // Codes up to 480 all read as 48000 Hz; above that the rate is the code times 100, so 481
    // gives 48100 and 65535 gives 6553500.
    const std::pair<std::uint16_t, int> cases[] = {{0, 48000},   {441, 48000}, {480, 48000},
                                                   {481, 48100}, {960, 96000}, {65535, 6553500}};
    for (const auto& [code, hz] : cases) {
        const auto packet = SoundCastPacket::unpack(withPayload(header(code, 1, 2, pcm), 4));
        ASSERT_TRUE(packet) << code;
        EXPECT_EQ(packet->sampleRateHz, hz) << code;
    }
}

TEST(SoundCastPacket, MuteFlushIsAcceptedWithoutPayloadAndAtLeastTwoChannels) {
    // A mute flush with zero frames is read even with 8 trailing bytes, which are dropped; a
    // channel byte under 2 reads as 2, and larger ones stand.
    const std::pair<std::uint8_t, int> cases[] = {{0, 2}, {1, 2}, {2, 2},
                                                  {3, 3}, {6, 6}, {255, 255}};
    for (const auto& [channels, expected] : cases) {
        const auto packet = SoundCastPacket::unpack(withPayload(header(480, 0, channels, mute), 8));
        ASSERT_TRUE(packet) << int{channels};
        EXPECT_EQ(packet->channelCount, expected) << int{channels};
        EXPECT_EQ(packet->frameCount, 0);
        EXPECT_TRUE(packet->pcmBytes.empty());
    }
    // With frames it is an ordinary packet and needs its samples.
    EXPECT_EQ(SoundCastPacket::unpack(header(480, 1, 2, mute | pcm)), std::nullopt);
}

TEST(SoundCastPacket, ReaderRefusesIncompletePackets) {
    // Padded to 20 bytes: four past the plain header, short of the 8-byte capture time the flag
    // promises.
    Bytes stampedHeader = header(480, 1, 2, pcm | stamped);
    stampedHeader.resize(20, 0);
    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}},
        {"shorter than header", wire("KVS2", {0, 1, 0, 0, 0, 1, 0x01, 0xE0, 0, 1, 2})},
        {"other magic", withPayload(wire("KVAU", {0, 1, 0, 0, 0, 1, 0x01, 0xE0, 0, 1, 2, pcm}), 4)},
        {"timestamped, 20 bytes", stampedHeader},
        {"no channels", withPayload(header(480, 1, 0, pcm), 4)},
        {"no frames", withPayload(header(480, 0, 2, pcm), 4)},
        {"PCM one byte short", withPayload(header(480, 2, 2, pcm), 7)},
        {"AAC without payload", header(480, 480, 2, eld)},
        {"timestamped AAC without payload", withPayload(header(480, 480, 2, lc | stamped), 8)},
    };
    // Two stereo frames need 8 bytes, so 7 fail. For timestamped AAC all 8 trailing bytes go to
    // the capture time, leaving no AAC payload.
    for (const auto& [name, message] : cases) {
        EXPECT_EQ(SoundCastPacket::unpack(message), std::nullopt) << name;
    }
}

TEST(SoundCastPacket, UncompressedPayloadIsExactlyChannelsTimesFramesTimesTwo) {
    const Bytes head = header(480, 360, 2, pcm);
    // 360 frames × 2 channels × 2 bytes = 1440: one byte fewer is refused, while extra bytes are
    // accepted and cut off at 1440.
    EXPECT_EQ(SoundCastPacket::unpack(withPayload(head, 1439)), std::nullopt);
    const auto exact = SoundCastPacket::unpack(withPayload(head, 1440));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->pcmBytes.size(), 1440u);
    const auto longer = SoundCastPacket::unpack(withPayload(head, 1500));
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer->pcmBytes.size(), 1440u);

    // The channel count of the packet decides the size, not the 2 that our writer puts.
    const auto six = SoundCastPacket::unpack(withPayload(header(480, 10, 6, pcm), 120));
    // 10 frames × 6 channels × 2 bytes = 120.
    ASSERT_TRUE(six);
    EXPECT_EQ(six->channelCount, 6);
    EXPECT_EQ(six->pcmBytes.size(), 120u);
}

TEST(SoundCastPacket, FrameCountIsClampedInTheHeaderButTheSamplesFollowTheCaller) {
    const int frames = 70'000;
    // 70 000 frames exceed the 16-bit field, so the header says 65535 (FF FF at offsets 12 and 13)
    // while all 140 000 samples are still written. The reader then takes only 65535 × 4 bytes.
    const std::vector<std::int16_t> samples(static_cast<std::size_t>(frames) * 2, 0x0102);
    const Bytes message = SoundCastPacket::pack(1, 1, frames, pcm, samples);
    ASSERT_EQ(message.size(), 16u + static_cast<std::size_t>(frames) * 4);
    EXPECT_EQ(message[12], 0xFF);
    EXPECT_EQ(message[13], 0xFF);
    const auto packet = SoundCastPacket::unpack(message);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->frameCount, 65535);
    EXPECT_EQ(packet->pcmBytes.size(), 65535u * 4);
}

TEST(SoundCastPacket, MissingSamplesAreWrittenAsSilence) {
    const std::vector<std::int16_t> three{0x0101, 0x0202, 0x0303};
    // Four stereo frames need eight samples: the three given are followed by five zero samples, 16
    // payload bytes in all.
    const Bytes message = SoundCastPacket::pack(1, 1, 4, pcm, three);
    ASSERT_EQ(message.size(), 16u + 16);
    EXPECT_EQ(Bytes(message.begin() + 16, message.end()),
              (Bytes{1, 1, 2, 2, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(SoundCastPacket::unpack(message));

    // Silence never goes beyond what the header can count.
    const Bytes huge = SoundCastPacket::pack(1, 1, 1'000'000'000, pcm, three);
    EXPECT_EQ(huge.size(), 16u + 65535u * 4);
}

TEST(SoundCastPacket, NoSamplesOrNoFramesWritesTheHeaderAlone) {
    const std::vector<std::int16_t> samples{1, 2, 3, 4};
    const std::pair<int, std::vector<std::int16_t>> cases[] = {
        {360, {}}, {0, samples}, {-5, samples}};
    for (const auto& [frames, given] : cases) {
        const Bytes message = SoundCastPacket::pack(1, 1, frames, pcm, given);
        ASSERT_EQ(message.size(), 16u) << frames;
        EXPECT_EQ(message[12], frames > 0 ? 0x01 : 0x00) << frames;
        EXPECT_EQ(message[13], frames > 0 ? 0x68 : 0x00) << frames;
    }
    // A mute flush is such a header and is read back.
    const auto flush = SoundCastPacket::unpack(SoundCastPacket::pack(2, 3, 0, mute, {}));
    ASSERT_TRUE(flush);
    // The read-back flush carries the default 48000 Hz and 2 channels, and no timestamp.
    EXPECT_EQ(*flush, (SoundCastPacket{2, 3, 48000, 0, 2, mute, 0, {}}));
}

TEST(SoundCastPacket, AacFlagsTellTheCodec) {
    // Either AAC flag marks the packet as compressed; the ELD flag alone decides isAACELD, even
    // when LC is also set.
    const std::tuple<std::uint8_t, bool, bool> cases[] = {{pcm, false, false},
                                                          {eld, true, true},
                                                          {lc, true, false},
                                                          {eld | lc | stamped, true, true}};
    for (const auto& [flags, compressed, isEld] : cases) {
        SoundCastPacket packet;
        packet.flags = flags;
        EXPECT_EQ(packet.isCompressedAAC(), compressed) << int{flags};
        EXPECT_EQ(packet.isAACELD(), isEld) << int{flags};
    }
}
