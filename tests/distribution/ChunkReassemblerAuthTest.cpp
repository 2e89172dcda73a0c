// The reassembler against datagrams it should not trust: IDs far ahead of the stream (corrupt,
// forged, or a sender that restarted), and, with the broadcast's media key, messages whose tag
// is missing, late, forged or wrong.
#include <gtest/gtest.h>

#include "distribution/ChunkReassembler.hpp"
#include "distribution/MulticastFec.hpp"
#include "protocol/MediaAuth.hpp"

namespace kalvora::distribution {
namespace {

using protocol::MediaKey;
namespace MediaAuth = protocol::MediaAuth;
using runtime::Bytes;
namespace fec = MulticastFec;

Bytes message(std::uint32_t id, std::size_t size = 300) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(id * 7 + i);
    return out;
}

// What the reassembler hands out for a run of datagrams, in order.
std::vector<Bytes> feed(ChunkReassembler& r, const std::vector<Bytes>& datagrams) {
    std::vector<Bytes> out;
    for (const auto& d : datagrams)
        if (auto m = r.handleDatagram(d))
            out.push_back(std::move(*m));
    return out;
}

std::vector<Bytes> datagramsOf(std::uint32_t id, const Bytes& m) {
    return fec::encodeToDatagrams(id, m);
}

Bytes tagDatagram(const MediaKey& key, std::uint32_t id, const Bytes& m) {
    return MediaAuth::packMessageTag({id, static_cast<std::uint16_t>(fec::chunkCountFor(m.size())),
                                      *MediaAuth::tagMessage(key, id, m)});
}

// One stray single-chunk datagram thousands of IDs ahead used to make every message up to it
// look stale: the stream froze until the sender's IDs caught up.
TEST(ChunkReassemblerFarAhead, OneStrayDatagramDoesNotFreezeTheStream) {
    for (const std::uint32_t jump :
         {ChunkReassembler::maxAdvance + 1, 4000U, 70000U, 0x80000000U}) {
        ChunkReassembler r;
        for (std::uint32_t id = 100; id <= 102; ++id)
            ASSERT_EQ(feed(r, datagramsOf(id, message(id))).size(), 1U);
        const Bytes stray = message(1, 20);
        EXPECT_EQ(feed(r, datagramsOf(102 + jump, stray)).size(), 1U) << jump;
        EXPECT_EQ(r.lastDeliveredMessageID(), 102U) << jump;
        // The stream goes on, chunked messages included, and its loss count is not touched.
        for (std::uint32_t id = 103; id <= 106; ++id)
            EXPECT_EQ(feed(r, datagramsOf(id, message(id, 5000))),
                      std::vector<Bytes>{message(id, 5000)})
                << jump << " " << id;
        EXPECT_EQ(r.skippedMessages(), 0U) << jump;
        // A late copy of the stray is not delivered twice.
        EXPECT_TRUE(feed(r, datagramsOf(102 + jump, stray)).empty()) << jump;
    }
}

TEST(ChunkReassemblerFarAhead, FollowsARestartedSenderButNotInterleavedStrays) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> ids;  // delivered in this order after 100
        std::uint32_t expectedLast;
    };
    const Case cases[] = {
        {"a sender restarted far away: followed on its third message",
         {90000, 90001, 90002},
         90002},
        {"with gaps inside the new run", {90000, 90005, 90030}, 90030},
        {"two far messages are not enough", {90000, 90001}, 100},
        {"strays between the stream's own messages never move it",
         {5000, 101, 5001, 102, 5002, 103, 5003},
         103},
        {"far messages that do not form a run", {5000, 9000, 13000, 17000}, 100},
        {"an ordinary gap inside the advance limit moves it at once",
         {100 + ChunkReassembler::maxAdvance},
         100 + ChunkReassembler::maxAdvance},
    };
    for (const auto& c : cases) {
        ChunkReassembler r;
        ASSERT_EQ(feed(r, datagramsOf(100, message(100))).size(), 1U);
        for (std::uint32_t id : c.ids)
            EXPECT_EQ(feed(r, datagramsOf(id, message(id))).size(), 1U) << c.what << " " << id;
        EXPECT_EQ(r.lastDeliveredMessageID(), c.expectedLast) << c.what;
    }
}

class ChunkReassemblerWithKey : public ::testing::Test {
  protected:
    void SetUp() override { r_.setMediaKey(key_); }

    MediaKey key_ = *MediaKey::generate();
    ChunkReassembler r_;
};

TEST_F(ChunkReassemblerWithKey, DeliversOnlyWhatATagProvesAndCountsTheRest) {
    const Bytes m1 = message(1, 9000);
    // Tag, chunks, tag again: as our sender sends it.
    auto sent = datagramsOf(1, m1);
    sent.insert(sent.begin(), tagDatagram(key_, 1, m1));
    sent.push_back(tagDatagram(key_, 1, m1));
    EXPECT_EQ(feed(r_, sent), std::vector<Bytes>{m1});

    // No tag at all, a tag under another key, a tag of other bytes: dropped once the stream
    // moves past them, each counted once, and none moves the window.
    const Bytes m2 = message(2, 9000);
    const Bytes m3 = message(3, 200);
    const Bytes m4 = message(4, 3000);
    auto bad = datagramsOf(2, m2);
    auto wrongKey = datagramsOf(3, m3);
    wrongKey.push_back(tagDatagram(*MediaKey::generate(), 3, m3));
    auto otherBytes = datagramsOf(4, m4);
    otherBytes.push_back(tagDatagram(key_, 4, message(4, 3001)));
    for (const auto* run : {&bad, &wrongKey, &otherBytes})
        EXPECT_TRUE(feed(r_, *run).empty());
    EXPECT_EQ(r_.lastDeliveredMessageID(), 1U);

    const Bytes m5 = message(5, 100);
    auto good = datagramsOf(5, m5);
    good.push_back(tagDatagram(key_, 5, m5));
    EXPECT_EQ(feed(r_, good), std::vector<Bytes>{m5});
    EXPECT_EQ(r_.tagDrops(), 3U);
}

TEST_F(ChunkReassemblerWithKey, ATagAfterTheChunksOrBehindAForgedOneStillProves) {
    const Bytes m = message(7, 4000);
    auto lateTag = datagramsOf(7, m);  // the first copy lost
    lateTag.push_back(tagDatagram(key_, 7, m));
    EXPECT_EQ(feed(r_, lateTag), std::vector<Bytes>{m});

    const Bytes n = message(8, 4000);
    auto forgedFirst = datagramsOf(8, n);
    forgedFirst.insert(forgedFirst.begin(), tagDatagram(*MediaKey::generate(), 8, n));
    forgedFirst.insert(forgedFirst.begin() + 1, tagDatagram(key_, 8, n));
    EXPECT_EQ(feed(r_, forgedFirst), std::vector<Bytes>{n});
    EXPECT_EQ(r_.tagDrops(), 0U);
}

TEST_F(ChunkReassemblerWithKey, AForgedMessageFarAheadMovesNothing) {
    const Bytes m = message(100);
    auto first = datagramsOf(100, m);
    first.push_back(tagDatagram(key_, 100, m));
    ASSERT_EQ(feed(r_, first).size(), 1U);
    for (std::uint32_t id = 4100; id < 4110; ++id)
        EXPECT_TRUE(feed(r_, datagramsOf(id, message(id, 20))).empty());
    EXPECT_EQ(r_.lastDeliveredMessageID(), 100U);
    const Bytes next = message(101);
    auto real = datagramsOf(101, next);
    real.push_back(tagDatagram(key_, 101, next));
    EXPECT_EQ(feed(r_, real), std::vector<Bytes>{next});
}

// A receiver that reads the formats alone (no key) sees the tag datagrams as parities covering
// no chunk and drops them: the message comes out once, byte for byte.
TEST(ChunkReassemblerTagDatagrams, AReaderWithoutAKeyIgnoresThem) {
    const MediaKey key = *MediaKey::generate();
    for (const std::size_t size : {std::size_t{40}, std::size_t{1360 * 8}, std::size_t{150'000}}) {
        const Bytes m = message(9, size);
        auto sent = datagramsOf(9, m);
        sent.insert(sent.begin(), tagDatagram(key, 9, m));
        sent.push_back(tagDatagram(key, 9, m));
        ChunkReassembler plain;
        EXPECT_EQ(feed(plain, sent), std::vector<Bytes>{m}) << size;
        EXPECT_EQ(plain.heldBytes(), 0U);
    }
}

}  // namespace
}  // namespace kalvora::distribution
