/*
 * Checks the KVT2 relay packet, which wraps an inner KVHV frame message with a stream tier, a
 * sequence number and a microsecond timestamp. The tests pin the exact byte layout, round trips at
 * the field limits, and the tier bytes and short or foreign messages that unpack refuses. They
 * also cover how isKeyframe reads the inner message and the KVFR form that drops the relay header.
 * One test passes an H.264 frame from packH264Frame through pack, unpack and unpackH264Frame.
 */
#include <gtest/gtest.h>

#include <initializer_list>

#include "protocol/H264Frame.hpp"
#include "protocol/RelayFramePacket.hpp"
#include "runtime/Clocks.hpp"
#include "support/Wire.hpp"

using namespace kalvora::protocol;
using kalvora::runtime::Bytes;
using kalvora::runtime::toBytes;

using kalvora::testing::wire;

namespace {

// A minimal inner message: KVHV magic, key byte 1, then five more bytes; the isKeyframe cases
// below depend only on the magic and that first byte.
const Bytes keyframeKVHV = wire("KVHV", {0x01, 0x00, 0x00, 0x00, 0x00, 0x65});

}  // namespace

TEST(RelayFramePacket, IsWrittenByteForByte) {
    const RelayFramePacket packet{StreamTier::secondary, 0x01020304, 0x0A0B0C0D0E0F1011,
                                  keyframeKVHV};
    // Tier byte 0x01 is secondary, followed by the 4-byte sequence and the 8-byte timestamp, both
    // big-endian, 13 bytes in all after the magic; the inner message follows unchanged.
    Bytes expected = wire(
        "KVT2", {0x01, 0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11});
    expected.insert(expected.end(), keyframeKVHV.begin(), keyframeKVHV.end());
    EXPECT_EQ(packet.pack(), expected);
    // The static pack builds the same bytes straight from the fields, without a packet object.
    EXPECT_EQ(
        RelayFramePacket::pack(StreamTier::secondary, 0x01020304, 0x0A0B0C0D0E0F1011, keyframeKVHV),
        expected);
}

TEST(RelayFramePacket, PackThenUnpackGivesBackEveryField) {
    const RelayFramePacket packets[] = {
        {StreamTier::primary, 0, 0, Bytes{0x00}},
        {StreamTier::secondary, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF, keyframeKVHV},
        {StreamTier::primary, 7, 123456789, Bytes(200'000, 0x5A)},
    };
    for (const RelayFramePacket& packet : packets) {
        EXPECT_EQ(RelayFramePacket::unpack(packet.pack()), packet) << packet.seq;
    }
}

TEST(RelayFramePacket, TierByteOneIsSecondaryAndAboveOneIsRefused) {
    const auto secondary =
        RelayFramePacket::unpack(wire("KVT2", {0x01, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0xAA}));
    ASSERT_TRUE(secondary);
    EXPECT_EQ(secondary->tier, StreamTier::secondary);
    EXPECT_EQ(secondary->seq, 1u);
    EXPECT_EQ(secondary->timestampUs, 2u);
    EXPECT_EQ(secondary->innerKVHV, Bytes{0xAA});

    for (const std::uint8_t tier : {0x02, 0x80, 0xFF}) {
        EXPECT_EQ(RelayFramePacket::unpack(
                      wire("KVT2", {tier, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0xAA})),
                  std::nullopt)
            << int{tier};
    }
}

TEST(RelayFramePacket, ReaderRefusesShortOrForeignMessages) {
    // With tier, sequence and timestamp all zero the header alone is still refused, so at least
    // one inner byte must follow it.
    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}},
        {"header only", wire("KVT2", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"shorter than header", wire("KVT2", {0, 0, 0, 0, 0})},
        {"other magic", wire("KVFR", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAA})},
    };
    for (const auto& [name, message] : cases) {
        EXPECT_EQ(RelayFramePacket::unpack(message), std::nullopt) << name;
    }
}

TEST(RelayFramePacket, KeyframeMeansAKVHVWithKeyByteOne) {
    // A keyframe needs KVHV magic followed by a byte equal to 1; a zero key byte with more bytes
    // after it is not one, and neither is a message cut at the magic or one with another magic.
    const std::pair<Bytes, bool> cases[] = {
        {keyframeKVHV, true},
        {wire("KVHV", {0x01}), true},
        {wire("KVHV", {0x00, 0x00, 0x00, 0x00, 0x00, 0x41}), false},
        {wire("KVHV", {0x02}), false},
        {wire("KVHV"), false},
        {wire("XXXX", {0x01}), false},
        {{}, false},
    };
    for (const auto& [inner, expected] : cases) {
        const RelayFramePacket packet{StreamTier::primary, 1, 1, inner};
        EXPECT_EQ(packet.isKeyframe(), expected) << inner.size();
    }
}

TEST(RelayFramePacket, KVFRFormCarriesTheInnerMessageUnchanged) {
    const RelayFramePacket packet{StreamTier::secondary, 9, 9, keyframeKVHV};
    Bytes expected = toBytes("KVFR");
    expected.insert(expected.end(), keyframeKVHV.begin(), keyframeKVHV.end());
    // Only the inner message follows KVFR; tier, sequence and timestamp are dropped.
    EXPECT_EQ(packet.asKVFRWireData(), expected);
}

TEST(RelayFramePacket, NowMicrosIsTheMediaClock) {
    const std::uint64_t before = kalvora::runtime::Clocks::mediaNanoseconds() / 1000;
    const std::uint64_t now = RelayFramePacket::nowMicros();
    const std::uint64_t after = kalvora::runtime::Clocks::mediaNanoseconds() / 1000;
    // nowMicros must fall between two media-clock reads scaled from nanoseconds to microseconds.
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST(RelayFramePacket, CarriesAKVHVFrameThroughToTheDecoder) {
    const Bytes sps{0x67, 0x64, 0x00, 0x28};
    const Bytes pps{0x68, 0xEE, 0x3C, 0x80};
    const Bytes accessUnit{0x00, 0x00, 0x00, 0x03, 0x65, 0x88, 0x84};
    const auto kvhv = packH264Frame(accessUnit, true, sps, pps);
    ASSERT_TRUE(kvhv);
    const auto packet =
        RelayFramePacket::unpack(RelayFramePacket::pack(StreamTier::primary, 3, 4, *kvhv));
    ASSERT_TRUE(packet);
    EXPECT_TRUE(packet->isKeyframe());
    EXPECT_EQ(unpackH264Frame(packet->innerKVHV), (H264Frame{accessUnit, true, sps, pps}));
}
