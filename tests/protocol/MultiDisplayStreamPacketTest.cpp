/*
 * Checks the APVD display-stream packet in three ways: the exact bytes the writer emits, that
 * unpack gives back whatever pack wrote, and which messages unpack refuses. After the four-byte
 * magic comes a 20-byte header, big-endian: a 4-byte display ID, one byte, a key byte, an 8-byte
 * value, width, height and two reserved bytes. The payload follows the header.
 */
#include <gtest/gtest.h>

#include <initializer_list>

#include "protocol/MultiDisplayStreamPacket.hpp"
#include "support/Wire.hpp"

using kalvora::testing::wire;

using namespace kalvora::protocol;
using kalvora::runtime::Bytes;
using kalvora::runtime::toBytes;


TEST(MultiDisplayStreamPacket, IsWrittenByteForByteWithZeroedReservedBytes) {
    const MultiDisplayStreamPacket packet{0x0A0B0C0D, 2,      true,        0x0102030405060708,
                                          1920,       0x0438, {0xDE, 0xAD}};
    // 1920 is written as 0x07 0x80 and 0x0438 as 0x04 0x38, and the reserved pair is zero before
    // the payload DE AD.
    EXPECT_EQ(packet.pack(),
              wire("APVD", {0x0A, 0x0B, 0x0C, 0x0D, 0x02, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05,
                            0x06, 0x07, 0x08, 0x07, 0x80, 0x04, 0x38, 0x00, 0x00, 0xDE, 0xAD}));
}

TEST(MultiDisplayStreamPacket, PackThenUnpackGivesBackEveryField) {
    const MultiDisplayStreamPacket packets[] = {
        {1, 0, true, 42, 2560, 1440, Bytes(10'000, 0x33)},
        {0xFFFFFFFF, 255, false, 0xFFFFFFFFFFFFFFFF, 65535, 65535, {}},
    };
    for (const MultiDisplayStreamPacket& packet : packets) {
        EXPECT_EQ(MultiDisplayStreamPacket::unpack(packet.pack()), packet) << packet.displayID;
    }
}

TEST(MultiDisplayStreamPacket, ReaderIgnoresReservedBytesAndReadsKeyOnlyFromOne) {
    const auto packet = MultiDisplayStreamPacket::unpack(
        wire("APVD", {0, 0, 0, 5, 1, 0x02, 0, 0, 0, 0, 0, 0, 0, 9, 0, 10, 0, 20, 0xFF, 0xFF}));
    ASSERT_TRUE(packet);
    EXPECT_EQ(*packet, (MultiDisplayStreamPacket{5, 1, false, 9, 10, 20, {}}));
}

TEST(MultiDisplayStreamPacket, ReaderRefusesShortOrForeignMessages) {
    // The short case has 19 header bytes after the magic, one fewer than the 20 the reader needs.
    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}},
        {"one byte short",
         wire("APVD", {0, 0, 0, 5, 1, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 10, 0, 20, 0})},
        {"other magic",
         wire("APAU", {0, 0, 0, 5, 1, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 10, 0, 20, 0, 0})},
    };
    for (const auto& [name, message] : cases) {
        EXPECT_EQ(MultiDisplayStreamPacket::unpack(message), std::nullopt) << name;
    }
}
