/*
 * Tests the H264 frame message: the exact bytes packH264Frame writes, round trips through
 * unpackH264Frame, the limits on parameter-set size, and how the reader treats short or
 * overrunning input. The layout traced in the first test is the magic, a key byte, a 2-byte
 * big-endian SPS length and the SPS, the same for the PPS, and then the payload. It also covers
 * finding the first SPS and PPS in Annex B streams, in 4-byte length-prefixed streams, and by the
 * NAL type in the low five bits of a unit's first byte.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "protocol/H264Frame.hpp"
#include "support/Wire.hpp"

using namespace kalvora::protocol;
using kalvora::runtime::Bytes;
using kalvora::runtime::ByteView;
using kalvora::runtime::toBytes;

using kalvora::testing::wire;

namespace {

// Text (a magic) followed by raw bytes.
Bytes filled(std::size_t size, std::uint8_t value) {
    return Bytes(size, value);
}

}  // namespace

TEST(H264Frame, KeyframeIsWrittenByteForByte) {
    const Bytes sps{0x67, 0x42, 0x00};
    const Bytes pps{0x68, 0xCE};
    const Bytes payload{0x00, 0x00, 0x00, 0x02, 0x65, 0x88};
    const auto message = packH264Frame(payload, true, sps, pps);
    ASSERT_TRUE(message);
    // Trace: key 0x01, SPS length 0x0003 followed by 67 42 00, PPS length 0x0002 followed by 68
    // CE, and then the six payload bytes unchanged.
    EXPECT_EQ(*message, wire("KVHV", {0x01, 0x00, 0x03, 0x00, 0x02, 0x67, 0x42, 0x00, 0x68, 0xCE,
                                      0x00, 0x00, 0x00, 0x02, 0x65, 0x88}));

    // A delta frame with no parameter sets writes key 0 and two zero lengths, leaving only the
    // payload byte after the header.
    const auto delta = packH264Frame(Bytes{0x41}, false, std::nullopt, std::nullopt);
    ASSERT_TRUE(delta);
    EXPECT_EQ(*delta, wire("KVHV", {0x00, 0x00, 0x00, 0x00, 0x00, 0x41}));
}

TEST(H264Frame, PackThenUnpackGivesBackEveryField) {
    struct Case {
        Bytes payload;
        bool key;
        std::optional<Bytes> sps, pps;
    };
    const Case cases[] = {
        {{0x65, 0x01, 0x02}, true, Bytes{0x67, 0x64}, Bytes{0x68}},
        {{0x41}, false, std::nullopt, std::nullopt},
        {{0x65}, true, Bytes{0x67}, std::nullopt},
        {{0x65}, true, std::nullopt, Bytes{0x68}},
        {filled(150'000, 0xAB), true, filled(H264Frame::maxParameterSetSize, 0x67),
         filled(300, 0x68)},
    };
    for (const Case& c : cases) {
        const auto message = packH264Frame(c.payload, c.key, c.sps, c.pps);
        ASSERT_TRUE(message);
        const auto frame = unpackH264Frame(*message);
        ASSERT_TRUE(frame) << c.payload.size();
        EXPECT_EQ(*frame, (H264Frame{c.payload, c.key, c.sps, c.pps})) << c.payload.size();
    }
}

// An empty set is written with length 0, which the reader cannot tell apart from absent, so it
// comes back as nullopt.
TEST(H264Frame, EmptyParameterSetTravelsAsAbsent) {
    const auto message = packH264Frame(Bytes{0x65}, true, Bytes{}, Bytes{0x68});
    ASSERT_TRUE(message);
    const auto frame = unpackH264Frame(*message);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->sps, std::nullopt);
    EXPECT_EQ(frame->pps, Bytes{0x68});
}

TEST(H264Frame, ParameterSetLongerThanItsLengthFieldIsNotWritten) {
    // One byte over the maximum makes the whole pack fail, whether the oversized set is the SPS or
    // the PPS.
    const Bytes tooLong = filled(H264Frame::maxParameterSetSize + 1, 0x67);
    EXPECT_EQ(packH264Frame(Bytes{0x65}, true, tooLong, Bytes{0x68}), std::nullopt);
    EXPECT_EQ(packH264Frame(Bytes{0x65}, true, Bytes{0x67}, tooLong), std::nullopt);
}

TEST(H264Frame, ReaderRefusesMessagesWithoutPayload) {
    // The reader needs at least one payload byte after the sets. In the last case, 1-byte SPS and
    // PPS use up the message and leave no payload.
    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}},
        {"magic only", wire("KVHV")},
        {"header only", wire("KVHV", {0x01, 0x00, 0x00, 0x00, 0x00})},
        {"other magic", wire("KVFR", {0x01, 0x00, 0x00, 0x00, 0x00, 0x65})},
        {"sets fill the message", wire("KVHV", {0x01, 0x00, 0x01, 0x00, 0x01, 0x67, 0x68})},
    };
    for (const auto& [name, message] : cases)
        EXPECT_EQ(unpackH264Frame(message), std::nullopt) << name;
}

TEST(H264Frame, HeaderWithOnePayloadByteIsAFrameWithoutParameterSets) {
    const auto frame = unpackH264Frame(wire("KVHV", {0x01, 0x00, 0x00, 0x00, 0x00, 0x65}));
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, (H264Frame{Bytes{0x65}, true, std::nullopt, std::nullopt}));
}

TEST(H264Frame, KeyIsSetOnlyByTheValueOne) {
    // Any key byte other than exactly 1 reads as a delta frame, including values with the high bit
    // set.
    for (const std::uint8_t keyByte : {0x00, 0x02, 0x81, 0xFF}) {
        const auto frame = unpackH264Frame(wire("KVHV", {keyByte, 0x00, 0x00, 0x00, 0x00, 0x65}));
        ASSERT_TRUE(frame);
        EXPECT_FALSE(frame->key) << int{keyByte};
    }
}

TEST(H264Frame, ParameterSetRunningPastTheEndIsAbsentAndTheCursorStays) {
    // The SPS claims 0x0100 bytes: it is skipped and the PPS is read right after the header.
    const auto noSps =
        unpackH264Frame(wire("KVHV", {0x01, 0x01, 0x00, 0x00, 0x01, 0x68, 0xAA, 0xBB}));
    ASSERT_TRUE(noSps);
    EXPECT_EQ(*noSps, (H264Frame{Bytes{0xAA, 0xBB}, true, std::nullopt, Bytes{0x68}}));

    // The PPS claims more than is left: the payload starts after the SPS.
    const auto noPps =
        unpackH264Frame(wire("KVHV", {0x01, 0x00, 0x01, 0x00, 0x09, 0x67, 0xAA, 0xBB}));
    ASSERT_TRUE(noPps);
    EXPECT_EQ(*noPps, (H264Frame{Bytes{0xAA, 0xBB}, true, Bytes{0x67}, std::nullopt}));
}

TEST(ParameterSets, FoundInAnnexBWithEitherStartCode) {
    struct Case {
        const char* name;
        Bytes stream;
        std::optional<Bytes> sps, pps;
    };
    // Units begin after 00 00 01 or 00 00 00 01. Types come from the low five bits, so 0x27 counts
    // as an SPS. Only the first of each kind is kept, empty units and leading bytes before the
    // first code are ignored, and input too short for a code finds nothing.
    const Case cases[] = {
        {"4-byte codes",
         {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0, 0, 0, 1, 0x65, 0x88},
         Bytes{0x67, 0x42, 0xC0},
         Bytes{0x68, 0xCE, 0x3C}},
        {"3-byte codes",
         {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE},
         Bytes{0x67, 0x42},
         Bytes{0x68, 0xCE}},
        {"mixed, PPS first",
         {0, 0, 1, 0x68, 0x01, 0, 0, 0, 1, 0x27, 0x02},
         Bytes{0x27, 0x02},
         Bytes{0x68, 0x01}},
        {"first of each kept",
         {0, 0, 1, 0x67, 0x01, 0, 0, 1, 0x67, 0x02, 0, 0, 1, 0x68, 0x03},
         Bytes{0x67, 0x01},
         Bytes{0x68, 0x03}},
        {"empty unit between codes",
         {0, 0, 1, 0, 0, 1, 0x67, 0x09},
         Bytes{0x67, 0x09},
         std::nullopt},
        {"bytes before the first code ignored",
         {0x67, 0x11, 0, 0, 1, 0x68, 0x22},
         std::nullopt,
         Bytes{0x68, 0x22}},
        {"no start code", {0x67, 0x42, 0x68, 0xCE, 0x65}, std::nullopt, std::nullopt},
        {"only other units",
         {0, 0, 0, 1, 0x06, 0x05, 0, 0, 0, 1, 0x65, 0x88},
         std::nullopt,
         std::nullopt},
        {"fewer than 4 bytes", {0, 0, 1}, std::nullopt, std::nullopt},
        {"empty", {}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const ParameterSets sets = extractParameterSetsFromAnnexB(c.stream);
        EXPECT_EQ(sets.sps, c.sps) << c.name;
        EXPECT_EQ(sets.pps, c.pps) << c.name;
    }
}

TEST(ParameterSets, FoundInLengthPrefixedUnits) {
    struct Case {
        const char* name;
        Bytes stream;
        std::optional<Bytes> sps, pps;
    };
    // Each unit has a 4-byte big-endian length in front of it. The walk stops at a zero length, at
    // a unit that runs past the end, or when fewer than five bytes (a length plus one byte)
    // remain; anything found before that point is kept.
    const Case cases[] = {
        {"both",
         {0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0, 0, 0, 2, 0x65, 0x88},
         Bytes{0x67, 0x42},
         Bytes{0x68}},
        {"first of each kept",
         {0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68, 0, 0, 0, 2, 0x67, 0x01},
         Bytes{0x67},
         Bytes{0x68}},
        {"zero length stops the walk",
         {0, 0, 0, 1, 0x67, 0, 0, 0, 0, 0, 0, 0, 1, 0x68},
         Bytes{0x67},
         std::nullopt},
        {"unit past the end stops the walk",
         {0, 0, 0, 1, 0x67, 0, 0, 0, 9, 0x68, 0x01},
         Bytes{0x67},
         std::nullopt},
        {"fewer than 5 bytes left", {0, 0, 0, 1, 0x67, 0, 0, 0, 1}, Bytes{0x67}, std::nullopt},
        {"empty", {}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const ParameterSets sets = extractParameterSetsFromAVCC(c.stream);
        EXPECT_EQ(sets.sps, c.sps) << c.name;
        EXPECT_EQ(sets.pps, c.pps) << c.name;
    }
}

TEST(ParameterSets, NalTypeComesFromTheLowFiveBits) {
    // The low five bits decide the result: 0x27 and 0xE7 give type 7, and 0x48 gives type 8. Only
    // types 7 and 8 count, and an empty unit counts as neither.
    const std::pair<Bytes, bool> cases[] = {
        {{0x67, 0x42}, true}, {{0x27}, true},  {{0xE7}, true},  {{0x68}, true},  {{0x48}, true},
        {{0x65}, false},      {{0x41}, false}, {{0x06}, false}, {{0x09}, false}, {{}, false},
    };
    for (const auto& [unit, expected] : cases) {
        EXPECT_EQ(isParameterSetNAL(unit), expected) << (unit.empty() ? -1 : int{unit[0]});
    }
}
