/*
 * Tests MediaKey and MediaAuth. The key round-trips through base64 and accepts exactly
 * MediaKey::size bytes. Frame tags must fail under any change to the bytes, the length, the key or
 * the tag. Message tags are bound to a message ID, and neither kind of tag verifies as the other.
 * Also covered are the fixed-size packed forms of both tag kinds and taggedBytesOf, which finds
 * the access unit inside wrapped frames. keyOf and accessUnit build repeatable keys and frames so
 * failures reproduce.
 */
#include <gtest/gtest.h>

#include "protocol/MediaAuth.hpp"
#include "protocol/RelayFramePacket.hpp"

namespace kalvora::protocol {
namespace {

using runtime::Bytes;
using runtime::ByteView;

MediaKey keyOf(std::uint8_t fill) {
    // Dereferencing the result is fine here because the input has exactly MediaKey::size bytes.
    return *MediaKey::fromBytes(Bytes(MediaKey::size, fill));
}

// The frame is the KVHV magic, a zero byte, then bytes (i*31+7) mod 256 so that neighbouring bytes
// differ; for example, byte 5 is 162. A size below 5 would cut the header short.
Bytes accessUnit(std::size_t size) {
    Bytes out = runtime::toBytes("KVHV");
    out.push_back(0);
    out.resize(size);
    for (std::size_t i = 5; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return out;
}

TEST(MediaKey, ReadsOnlyThirtyTwoBytesOfBase64) {
    const auto key = MediaKey::generate();
    ASSERT_TRUE(key);
    const auto back = MediaKey::fromBase64(key->toBase64());
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == *key);
    EXPECT_FALSE(*MediaKey::generate() == *key);  // fresh bytes each time
    EXPECT_FALSE(MediaKey::fromBase64(""));
    EXPECT_FALSE(MediaKey::fromBase64("not base64 at all"));
    EXPECT_FALSE(MediaKey::fromBytes(Bytes(31, 1)));
    EXPECT_FALSE(MediaKey::fromBytes(Bytes(33, 1)));
    // Dropping the first four base64 characters removes three bytes, so the decoded key is too
    // short and is refused.
    EXPECT_FALSE(MediaKey::fromBase64(keyOf(1).toBase64().substr(4)));
}

// Whatever is changed between tagging and checking, the check fails; unchanged, it passes.
TEST(MediaAuth, FrameTagFailsForEveryAlteration) {
    const MediaKey key = keyOf(0x11);
    const Bytes frame = accessUnit(120'000);
    const auto tag = MediaAuth::tagFrame(key, frame);
    ASSERT_TRUE(tag);
    // The tag records the exact frame length, here 120000.
    EXPECT_EQ(tag->frameLength, frame.size());
    EXPECT_TRUE(MediaAuth::verifyFrame(key, *tag, frame));

    struct Case {
        const char* what;
        MediaKey key;
        MediaAuth::FrameTag tag;
        Bytes frame;
    };
    auto flipped = [&](std::size_t at) {
        Bytes f = frame;
        f[at] ^= 0x01;
        return f;
    };
    auto macFlipped = *tag;
    // Flips the top bit of byte 15 of the MAC.
    macFlipped.tag.mac[15] ^= 0x80;
    auto nonceFlipped = *tag;
    nonceFlipped.tag.nonce[0] ^= 0x01;
    auto lengthLies = *tag;
    // Paired with a frame truncated by one, this shows that a matching length field alone does not
    // make the check pass.
    lengthLies.frameLength -= 1;
    const Case cases[] = {
        {"first byte", key, *tag, flipped(0)},
        {"a byte in the middle", key, *tag, flipped(frame.size() / 2)},
        {"last byte", key, *tag, flipped(frame.size() - 1)},
        {"truncated by one", key, *tag, Bytes(frame.begin(), frame.end() - 1)},
        {"one byte longer", key, *tag,
         [&] {
             Bytes f = frame;
             f.push_back(0);
             return f;
         }()},
        {"truncated, length field to match", key, lengthLies,
         Bytes(frame.begin(), frame.end() - 1)},
        {"wrong key", keyOf(0x12), *tag, frame},
        {"mac altered", key, macFlipped, frame},
        {"nonce altered", key, nonceFlipped, frame},
        {"empty frame", key, *tag, Bytes()},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(MediaAuth::verifyFrame(c.key, c.tag, c.frame)) << c.what;
}

TEST(MediaAuth, TagsDrawFreshNoncesAndKindsDoNotMix) {
    const MediaKey key = keyOf(0x22);
    const Bytes frame = accessUnit(900);
    const auto a = MediaAuth::tagFrame(key, frame);
    const auto b = MediaAuth::tagFrame(key, frame);
    ASSERT_TRUE(a && b);
    // Two tags for the same key and frame differ in nonce, yet each still verifies.
    EXPECT_NE(a->tag.nonce, b->tag.nonce);
    EXPECT_TRUE(MediaAuth::verifyFrame(key, *b, frame));

    // A frame's tag is not a multicast message's tag for the same bytes, under any ID.
    EXPECT_FALSE(MediaAuth::verifyMessage(key, 0, a->tag, frame));
    const auto m = MediaAuth::tagMessage(key, 77, frame);
    ASSERT_TRUE(m);
    EXPECT_TRUE(MediaAuth::verifyMessage(key, 77, *m, frame));
    EXPECT_FALSE(MediaAuth::verifyMessage(key, 78, *m, frame)) << "bound to its message ID";
    // A message tag wrapped as a frame tag, even with the correct length, is refused, so the two
    // kinds cannot be swapped.
    EXPECT_FALSE(
        MediaAuth::verifyFrame(key, {*m, static_cast<std::uint32_t>(frame.size())}, frame));
}

TEST(MediaAuth, FrameTagMessageRoundTripsAndRefusesOtherShapes) {
    const auto tag = MediaAuth::tagFrame(keyOf(3), accessUnit(64));
    ASSERT_TRUE(tag);
    const Bytes wire = MediaAuth::packFrameTag(*tag);
    // The packed size is fixed. The length sits in bytes 16 to 19, so a length of 64 puts 0 at
    // index 16 and 64 at index 19.
    ASSERT_EQ(wire.size(), MediaAuth::frameTagMessageSize);
    EXPECT_EQ(runtime::asText(ByteView(wire).first(4)), "KVMA");
    EXPECT_EQ(wire[16], 0);
    EXPECT_EQ(wire[19], 64);  // big-endian length after the nonce
    EXPECT_EQ(MediaAuth::unpackFrameTag(wire), *tag);

    Bytes longer = wire;
    longer.push_back(0);
    Bytes otherMagic = wire;
    otherMagic[3] = 'X';
    // Refused: one byte short, one byte long, a different magic, and empty input.
    for (const Bytes& bad : {Bytes(wire.begin(), wire.end() - 1), longer, otherMagic, Bytes()})
        EXPECT_FALSE(MediaAuth::unpackFrameTag(bad));
}

TEST(MediaAuth, MessageTagDatagramRoundTripsAndIsAParityCoveringNothing) {
    // The same ID goes into the tag and into the MessageTag, so the packed datagram round-trips
    // unchanged.
    MediaAuth::MessageTag tag{0xA1B2C3D4, 74,
                              *MediaAuth::tagMessage(keyOf(4), 0xA1B2C3D4, accessUnit(100))};
    const Bytes datagram = MediaAuth::packMessageTag(tag);
    ASSERT_EQ(datagram.size(), MediaAuth::messageTagDatagramSize);
    EXPECT_EQ(runtime::asText(ByteView(datagram).first(4)), "KVFE");
    EXPECT_EQ(datagram[10], 0);  // groupLen, high byte
    EXPECT_EQ(datagram[11], 0);  // groupLen 0: readers of the formats drop it
    EXPECT_EQ(MediaAuth::unpackMessageTag(datagram), tag);

    auto with = [&](std::size_t at, std::uint8_t value) {
        Bytes d = datagram;
        d[at] = value;
        return d;
    };
    // A real parity (groupLen 2), anything not exactly 48 bytes, or no KVMA inside: not a tag.
    for (const Bytes& bad : {with(11, 2), with(9, 1), with(15, 1), with(16, 'X'), with(13, 0),
                             Bytes(datagram.begin(), datagram.end() - 1)})
        EXPECT_FALSE(MediaAuth::unpackMessageTag(bad));
}

TEST(MediaAuth, TaggedBytesAreTheAccessUnitWhateverTheWrapping) {
    const Bytes unit = accessUnit(300);
    // The same unit is wrapped as a RelayFramePacket, behind a KVFR prefix, and left bare.
    // taggedBytesOf must return the unit itself in all three cases, so a tag made at one hop
    // verifies at another.
    const Bytes kvt2 = RelayFramePacket::pack(StreamTier::secondary, 9, 1234, unit);
    Bytes kvfr = runtime::toBytes("KVFR");
    runtime::appendBytes(kvfr, unit);
    for (const Bytes& wire : {kvt2, kvfr, unit}) {
        const ByteView inner = MediaAuth::taggedBytesOf(wire);
        EXPECT_TRUE(std::equal(inner.begin(), inner.end(), unit.begin(), unit.end()));
    }
}

}  // namespace
}  // namespace kalvora::protocol
