// Anyone on the segment can send datagrams to the group: what the reassembler holds must follow
// the bytes that arrived, never the size a datagram claims.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "distribution/ChunkReassembler.hpp"
#include "distribution/MulticastFec.hpp"

using kalvora::distribution::ChunkReassembler;
namespace fec = kalvora::distribution::MulticastFec;
using kalvora::runtime::Bytes;

namespace {

Bytes chunk(std::uint32_t id, std::uint16_t index, std::uint16_t count, std::size_t payloadSize) {
    Bytes d = {'K', 'V', 'M', 'C'};
    kalvora::runtime::appendU32BE(d, id);
    kalvora::runtime::appendU16BE(d, index);
    kalvora::runtime::appendU16BE(d, count);
    d.resize(d.size() + payloadSize, 0x42);
    return d;
}

}  // namespace

TEST(ChunkReassemblerMemory, TinyDatagramsClaimingHugeMessagesCostOnlyTheirOwnBytes) {
    ChunkReassembler r;
    const auto largest = static_cast<std::uint16_t>(ChunkReassembler::maxChunkCount);
    // One bucket per forged message ID, each claiming 4096 chunks with a 13-byte datagram.
    for (std::uint32_t id = 1; id <= ChunkReassembler::maxBuckets; ++id) {
        EXPECT_FALSE(r.handleDatagram(chunk(id, largest - 1, largest, 1)));
        EXPECT_FALSE(r.handleDatagram(chunk(id, 0, largest, 1)));
    }
    // Ten times 5.5 MB reserved up front was the old cost.
    EXPECT_LT(r.heldBytes(), ChunkReassembler::maxBuckets * 16 * 1024);
}

TEST(ChunkReassemblerMemory, ChunksInAnyOrderWithARebuiltOneStillMakeTheWholeMessage) {
    Bytes message(300'000);
    for (std::size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<std::uint8_t>(i * 7 + i / 1361);
    auto datagrams = fec::encodeToDatagrams(5, message);
    // Lose one chunk (its parity rebuilds it) and shuffle the rest.
    datagrams.erase(datagrams.begin() + 17);
    std::mt19937 random(7);
    std::shuffle(datagrams.begin(), datagrams.end(), random);
    ChunkReassembler r;
    std::vector<Bytes> out;
    for (const auto& d : datagrams) {
        if (auto m = r.handleDatagram(d))
            out.push_back(std::move(*m));
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], message);
    EXPECT_EQ(r.heldBytes(), 0u);
}
