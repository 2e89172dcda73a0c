// Reassembly with chosen datagrams lost, reordered or repeated. The datagrams come from the real
// encoder, so these cases also prove that sender and receiver agree on the format.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "distribution/ChunkReassembler.hpp"
#include "distribution/MulticastFec.hpp"

using kalvora::distribution::ChunkReassembler;
namespace fec = kalvora::distribution::MulticastFec;
using kalvora::runtime::Bytes;

namespace {

Bytes patterned(std::size_t size, std::uint8_t seed = 3) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(i * 13 + seed + i / 509);
    return out;
}

bool isParity(const Bytes& d) {
    return d[2] == 'F';
}
std::size_t chunkIndex(const Bytes& d) {
    return static_cast<std::size_t>(d[8] << 8 | d[9]);
}
// "C3" for chunk 3, "P0" for the parity whose group starts at chunk 0.
std::string nameOf(const Bytes& d) {
    return (isParity(d) ? "P" : "C") + std::to_string(chunkIndex(d));
}

Bytes chunk(std::uint32_t id, std::uint16_t index, std::uint16_t count, const Bytes& payload) {
    Bytes d = {'K', 'V', 'M', 'C'};
    kalvora::runtime::appendU32BE(d, id);
    kalvora::runtime::appendU16BE(d, index);
    kalvora::runtime::appendU16BE(d, count);
    kalvora::runtime::appendBytes(d, payload);
    return d;
}

// Feeds datagrams in order; every message that comes out is collected.
std::vector<Bytes> feed(ChunkReassembler& r, const std::vector<Bytes>& datagrams) {
    std::vector<Bytes> out;
    for (const Bytes& d : datagrams) {
        if (auto message = r.handleDatagram(d))
            out.push_back(std::move(*message));
    }
    return out;
}

// The message's datagrams without the named ones, in sending order.
std::vector<Bytes> without(const std::vector<Bytes>& datagrams, const std::set<std::string>& lost) {
    std::vector<Bytes> kept;
    for (const Bytes& d : datagrams) {
        if (!lost.count(nameOf(d)))
            kept.push_back(d);
    }
    return kept;
}

struct LossCase {
    std::string what;
    std::size_t size;
    std::set<std::string> lost;
    bool delivered;
};

}  // namespace

TEST(ChunkReassembler, RebuildsOneLostChunkPerGroupAndNoMore) {
    const std::vector<LossCase> cases = {
        {"nothing lost", 8 * 1360, {}, true},
        {"chunk 3 of 8", 8 * 1360, {"C3"}, true},
        {"the short last chunk", 7 * 1360 + 77, {"C7"}, true},
        {"only the parity", 8 * 1360, {"P0"}, true},
        {"one chunk in each of two groups", 20 * 1360, {"C2", "C12", "C19"}, true},
        {"chunk and parity of one group", 8 * 1360, {"C1", "P0"}, false},
        {"two chunks of one group", 8 * 1360, {"C2", "C5"}, false},
        {"two chunks of the last short group", 12 * 1360 - 9, {"C9", "C11"}, false},
        {"the unprotected single last chunk", 8 * 1360 + 10, {"C8"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes message = patterned(c.size);
        ChunkReassembler r;
        const auto out = feed(r, without(fec::encodeToDatagrams(500, message), c.lost));
        if (c.delivered) {
            ASSERT_EQ(out.size(), 1U);
            EXPECT_EQ(out[0], message);
            EXPECT_EQ(r.lastDeliveredMessageID(), 500U);
            EXPECT_TRUE(r.bucketMessageIDs().empty());
        } else {
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(r.lastDeliveredMessageID(), std::nullopt);
        }
    }
}

TEST(ChunkReassembler, ReorderedAndRepeatedDatagramsGiveTheMessageOnce) {
    const Bytes message = patterned(8 * 1360 - 100);
    auto datagrams = fec::encodeToDatagrams(9, message);
    // Parity first, then the chunks backwards with chunk 3 lost: the message completes when the
    // seventh of eight chunks arrives, rebuilt from the parity.
    std::vector<Bytes> order = {datagrams.back()};
    for (std::size_t i = 8; i-- > 0;) {
        if (i != 3)
            order.push_back(datagrams[i]);
    }
    ChunkReassembler r;
    for (std::size_t i = 0; i + 1 < order.size(); ++i)
        ASSERT_FALSE(r.handleDatagram(order[i])) << "after " << nameOf(order[i]);
    auto out = r.handleDatagram(order.back());
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, message);
    // Everything again, and the lost chunk late: all stale now.
    EXPECT_TRUE(feed(r, datagrams).empty());
}

TEST(ChunkReassembler, DuplicateChunksAndParitiesChangeNothing) {
    const Bytes message = patterned(3 * 1360);
    const auto d = fec::encodeToDatagrams(4, message);  // C0 C1 C2 P0
    ChunkReassembler r;
    EXPECT_TRUE(feed(r, {d[0], d[0], d[3], d[3], d[0]}).empty());
    const auto out = feed(r, {d[2]});
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0], message);
}

TEST(ChunkReassembler, StaleWindowIsFourThousandNinetySixIdsBehindTheLastDelivered) {
    struct Case {
        std::uint32_t last;
        std::uint32_t id;
        bool stale;
    };
    const std::vector<Case> cases = {
        {1000, 1000, true},        // the last one itself
        {1000, 999, true},         // just behind
        {5095, 1000, true},        // 4095 behind
        {5096, 1000, false},       // 4096 behind: new again
        {1000, 1001, false},       // ahead
        {10, 0xFFFFFFF0u, true},   // behind across the wrap
        {0xFFFFFFF0u, 10, false},  // ahead across the wrap
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.last) + " then " + std::to_string(c.id));
        ChunkReassembler r;
        ASSERT_TRUE(r.handleDatagram(chunk(c.last, 0, 1, {1})));
        EXPECT_EQ(r.isStale(c.id), c.stale);
        // Single-chunk and multi-chunk messages are judged alike.
        EXPECT_EQ(!r.handleDatagram(chunk(c.id, 0, 1, {2})).has_value(), c.stale);
    }
}

// What a receiver tells its sender when it asks for a keyframe: messages it will never see.
TEST(ChunkReassembler, CountsTheMessagesADeliverySkipsOver) {
    struct Case {
        std::vector<std::uint32_t> delivered;
        std::uint64_t skipped;
    };
    const std::vector<Case> cases = {
        {{1, 2, 3}, 0},
        {{1, 2, 5}, 2},
        {{1, 5, 3, 6}, 3},      // 3 comes too late (stale) and is still counted lost
        {{0xFFFFFFFEu, 1}, 2},  // across the wrap: 0xFFFFFFFF and 0
        // A jump past the advance limit counts once a run of messages confirms it (one alone
        // may be a stray); the run itself was delivered.
        {{1000, 1000 + 4096}, 0},
        {{1000, 1000 + 4096, 1000 + 4097, 1000 + 4098}, 4095},  // farthest still this stream
        {{1000, 1000 + 4097, 1000 + 4098, 1000 + 4099}, 0},     // a new sender with IDs of its own
    };
    for (const auto& c : cases) {
        ChunkReassembler r;
        for (std::uint32_t id : c.delivered)
            (void)r.handleDatagram(chunk(id, 0, 1, {1}));
        EXPECT_EQ(r.skippedMessages(), c.skipped)
            << c.delivered.size() << " deliveries ending " << c.delivered.back();
    }
    // A chunked message abandoned for a newer one counts too.
    ChunkReassembler r;
    ASSERT_TRUE(r.handleDatagram(chunk(10, 0, 1, {1})));
    EXPECT_FALSE(r.handleDatagram(chunk(11, 0, 2, patterned(1360))));
    ASSERT_TRUE(r.handleDatagram(chunk(12, 0, 1, {1})));
    EXPECT_EQ(r.skippedMessages(), 1u);
}

TEST(ChunkReassembler, CompletedMessageAbandonsOlderIncompleteOnes) {
    ChunkReassembler r;
    EXPECT_FALSE(r.handleDatagram(chunk(100, 0, 2, patterned(1360))));
    EXPECT_FALSE(r.handleDatagram(chunk(101, 0, 2, patterned(1360))));
    EXPECT_FALSE(r.handleDatagram(chunk(200, 0, 2, patterned(1360))));  // far ahead, not stale
    // A single-chunk message delivers at once and drops the buckets within its window.
    ASSERT_TRUE(r.handleDatagram(chunk(102, 0, 1, {7})));
    EXPECT_EQ(r.bucketMessageIDs(), (std::vector<std::uint32_t>{200}));
    // The rest of 100 arrives too late.
    EXPECT_FALSE(r.handleDatagram(chunk(100, 1, 2, {1})));
    EXPECT_EQ(r.bucketMessageIDs(), (std::vector<std::uint32_t>{200}));
}

TEST(ChunkReassembler, EleventhMessageEvictsTheOldestBucket) {
    ChunkReassembler r;
    for (std::uint32_t id = 1; id <= 11; ++id)
        EXPECT_FALSE(r.handleDatagram(chunk(id, 0, 2, patterned(1360))));
    const auto ids = r.bucketMessageIDs();
    ASSERT_EQ(ids.size(), ChunkReassembler::maxBuckets);
    EXPECT_EQ(ids.front(), 2U);
    EXPECT_EQ(ids.back(), 11U);
    // Message 1 starts over: its second chunk alone does not complete it.
    EXPECT_FALSE(r.handleDatagram(chunk(1, 1, 2, {5})));
    // Message 11 still completes.
    EXPECT_TRUE(r.handleDatagram(chunk(11, 1, 2, {5})));
}

TEST(ChunkReassembler, MalformedDatagramsAreDroppedOrPassedThrough) {
    const Bytes twelve = {'K', 'V', 'M', 'C', 0, 0, 0, 1, 0, 0, 0, 2};
    const Bytes sixteen = {'K', 'V', 'F', 'E', 0, 0, 0, 1, 0, 0, 0, 2, 0, 2, 0, 0};
    const Bytes probe = {'K', 'V', 'M', 'P', 1, 2, 3};
    struct Case {
        std::string what;
        Bytes datagram;
        std::optional<Bytes> result;
    };
    const std::vector<Case> cases = {
        {"a KVMC header alone is no chunk", twelve, twelve},
        {"a KVFE header alone is no parity", sixteen, sixteen},
        {"another magic", probe, probe},
        {"chunk count 0", chunk(1, 0, 0, {1}), std::nullopt},
        {"index beyond the count", chunk(1, 2, 2, {1}), std::nullopt},
        {"more than 4096 chunks", chunk(1, 0, 4097, {1}), std::nullopt},
        {"a chunk longer than 1360 bytes", chunk(1, 0, 2, Bytes(1361, 1)), std::nullopt},
        {"a single-chunk message", chunk(1, 0, 1, {4, 5}), Bytes{4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChunkReassembler r;
        EXPECT_EQ(r.handleDatagram(c.datagram), c.result);
    }
}

TEST(ChunkReassembler, ParitiesOutsideTheFormatAreIgnored) {
    const Bytes message = patterned(4 * 1360);
    const auto d = fec::encodeToDatagrams(30, message);  // C0..C3 P0
    auto parityWith = [&](std::uint16_t start, std::uint16_t len, std::uint16_t count) {
        Bytes p = d[4];
        p[8] = static_cast<std::uint8_t>(start >> 8);
        p[9] = static_cast<std::uint8_t>(start);
        p[10] = static_cast<std::uint8_t>(len >> 8);
        p[11] = static_cast<std::uint8_t>(len);
        p[12] = static_cast<std::uint8_t>(count >> 8);
        p[13] = static_cast<std::uint8_t>(count);
        return p;
    };
    const std::vector<Bytes> bad = {
        parityWith(0, 1, 4),     // a group of one
        parityWith(2, 4, 4),     // runs past the end
        parityWith(0, 4, 1),     // chunk count 1
        parityWith(0, 4, 4097),  // too many chunks
    };
    for (const Bytes& p : bad) {
        ChunkReassembler r;
        EXPECT_FALSE(r.handleDatagram(p));
        EXPECT_TRUE(r.bucketMessageIDs().empty());
    }
}

TEST(ChunkReassembler, ChunkAnnouncingAnotherCountThanItsBucketIsDropped) {
    const Bytes message = patterned(2 * 1360);
    const auto d = fec::encodeToDatagrams(12, message);  // C0 C1 P0
    ChunkReassembler r;
    EXPECT_FALSE(r.handleDatagram(d[0]));
    EXPECT_FALSE(r.handleDatagram(chunk(12, 1, 3, patterned(1360))));
    EXPECT_FALSE(r.handleDatagram(chunk(12, 2, 3, patterned(1360))));
    const auto out = r.handleDatagram(d[1]);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, message);
}

TEST(ChunkReassembler, MessagesOfMoreThan4096ChunksNeverComplete) {
    const Bytes message = patterned(4097 * 1360);
    ChunkReassembler r;
    EXPECT_TRUE(feed(r, fec::encodeToDatagrams(77, message)).empty());
    EXPECT_TRUE(r.bucketMessageIDs().empty());
    // 4096 chunks is still fine.
    const Bytes largest = patterned(4096 * 1360);
    const auto out = feed(r, fec::encodeToDatagrams(78, largest));
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0], largest);
}

TEST(ChunkReassembler, ShortMiddleChunksFromAnotherSenderAreJoinedInOrder) {
    ChunkReassembler r;
    EXPECT_FALSE(r.handleDatagram(chunk(3, 2, 3, {7, 8})));
    EXPECT_FALSE(r.handleDatagram(chunk(3, 0, 3, {1, 2, 3})));
    const auto out = r.handleDatagram(chunk(3, 1, 3, {4}));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (Bytes{1, 2, 3, 4, 7, 8}));
}
