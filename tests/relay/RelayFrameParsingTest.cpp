// The relay's pure readers: the KVHV wrapper, the loopback-host rule and the telemetry line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "relay/LoopbackHost.hpp"
#include "relay/RelayFixture.hpp"
#include "relay/RelayFrameParsing.hpp"
#include "relay/TelemetrySnapshot.hpp"
#include "support/Wire.hpp"

using kalvora::relay::isLoopbackHost;
using kalvora::relay::parseKVHVMetadata;
using kalvora::relay::TelemetrySnapshot;
using kalvora::runtime::Bytes;
using namespace kalvora::testing;

// Checks three readers that need no engine or network: parseKVHVMetadata on wrappers built with
// the fixture's kvhv and packH264Frame helpers, isLoopbackHost against a table of host spellings,
// and TelemetrySnapshot's JSON round trip and strict rejection. Each test builds its input in
// memory and compares the parsed fields directly, so no virtual loop, listener or peer connection
// is involved.
TEST(RelayFrameParsing, KeyframeHeaderSetsAreReadAndMissingOnesFoundInThePayload) {
    const auto withBoth = parseKVHVMetadata(kvhv(true, 1, spsUnit(), ppsUnit()));
    EXPECT_TRUE(withBoth.isH264);
    EXPECT_TRUE(withBoth.isKeyframe);
    EXPECT_EQ(withBoth.sps, spsUnit());
    EXPECT_EQ(withBoth.pps, ppsUnit());
    EXPECT_EQ(withBoth.avccPayload, sliceUnits(1, true));
    EXPECT_FALSE(withBoth.needsParamInjection);

    // No sets in the header but both inside the AVCC payload: found there, and the header still
    // needs them for students that read only the header.
    Bytes avcc;
    // Each set gets a 4-byte big-endian length prefix, the same AVCC framing sliceUnits uses, so
    // the parser can walk the sets and the slice as consecutive units.
    for (const auto& unit : {spsUnit(), ppsUnit()}) {
        kalvora::runtime::appendU32BE(avcc, static_cast<std::uint32_t>(unit.size()));
        kalvora::runtime::appendBytes(avcc, unit);
    }
    kalvora::runtime::appendBytes(avcc, sliceUnits(2, true));
    const auto inPayload = parseKVHVMetadata(
        *kalvora::protocol::packH264Frame(avcc, true, std::nullopt, std::nullopt));
    EXPECT_EQ(inPayload.sps, spsUnit());
    EXPECT_EQ(inPayload.pps, ppsUnit());
    EXPECT_TRUE(inPayload.needsParamInjection);

    // As in the payload case, a keyframe header without sets is flagged for injection whether or
    // not sets were found elsewhere.
    const auto bare = parseKVHVMetadata(kvhv(true, 3));
    EXPECT_FALSE(bare.sps);
    EXPECT_FALSE(bare.pps);
    EXPECT_TRUE(bare.needsParamInjection);
}

TEST(RelayFrameParsing, DeltasOtherFormatsAndTruncatedSetsAreReadSafely) {
    // Deltas yield no avccPayload in this test; only the keyframe results carry one.
    const auto delta = parseKVHVMetadata(kvhv(false, 1));
    EXPECT_TRUE(delta.isH264);
    EXPECT_FALSE(delta.isKeyframe);
    EXPECT_FALSE(delta.avccPayload);

    // Anything that is not a KVHV wrapper (too short, other magic) is a non-H.264 keyframe.
    for (const Bytes& other :
         {Bytes{}, wire("KVHV", {1, 0, 0, 0}), wire("JPEG", {1, 2, 3, 4, 5, 6})}) {
        const auto parsed = parseKVHVMetadata(other);
        EXPECT_FALSE(parsed.isH264);
        EXPECT_TRUE(parsed.isKeyframe);
    }

    // An SPS length running past the end is not taken and not skipped.
    const auto truncated = parseKVHVMetadata(wire("KVHV", {1, 0x01, 0x00, 0x00, 0x00, 0xAA, 0xBB}));
    EXPECT_TRUE(truncated.isH264);
    EXPECT_FALSE(truncated.sps);
    // The bytes after the rejected set become the payload instead of being dropped with it.
    EXPECT_EQ(truncated.avccPayload, (Bytes{0xAA, 0xBB}));
    EXPECT_TRUE(truncated.needsParamInjection);
}

TEST(RelayLoopbackHost, OnlyPlainLoopbackSpellingsCount) {
    struct Case {
        std::optional<std::string_view> host;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true},  {" LocalHost\n", true}, {"::1", true},
        {"[::1]", true},      {std::nullopt, false},  {"", false},
        {"127.0.0.2", false}, {"10.254.0.1", false},  {"localhost.example", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << (c.host ? *c.host : "(none)");
}

TEST(RelayTelemetrySnapshot, JsonCarriesExactlyTheFieldsAndReadsStrictly) {
    // The quotes in the name make the round trip also prove that JSON string escaping is undone
    // exactly.
    TelemetrySnapshot s{"relay-1", "Relay \"A\"", true, 3, 10, 20, 30, 4, 5};
    const std::string text = s.toJSON();
    EXPECT_EQ(TelemetrySnapshot::fromJSON(text), s);
    const auto json = nlohmann::json::parse(text);
    // Nine keys and nine listed names means nothing extra is written.
    EXPECT_EQ(json.size(), 9u);
    for (const char* key : {"relayID", "relayName", "upstreamConnected", "downstreamCount",
                            "videoFramesForwarded", "audioPacketsForwarded",
                            "controlMessagesForwarded", "cachedIDRsServed", "congestedEvents"})
        EXPECT_TRUE(json.contains(key)) << key;

    EXPECT_FALSE(TelemetrySnapshot::fromJSON("not json"));
    EXPECT_FALSE(TelemetrySnapshot::fromJSON("[]"));
    // Each altered copy changes one field of a valid document, so its rejection pins a single
    // rule: wrong type, negative count or missing key.
    auto wrongType = json;
    wrongType["congestedEvents"] = "5";
    EXPECT_FALSE(TelemetrySnapshot::fromJSON(wrongType.dump()));
    auto negative = json;
    negative["videoFramesForwarded"] = -1;
    EXPECT_FALSE(TelemetrySnapshot::fromJSON(negative.dump()));
    auto missing = json;
    missing.erase("relayName");
    EXPECT_FALSE(TelemetrySnapshot::fromJSON(missing.dump()));
}
