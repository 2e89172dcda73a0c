// Every parity layout the sender can choose, through the real encoder and the real reassembler:
// one lost chunk per run comes back, overlapping runs rebuild neighbouring losses one from
// another, two losses under a single parity are refused without harm to the next message, and
// the standard layout is the 8+1 it always was.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "distribution/ChunkReassembler.hpp"
#include "distribution/MulticastFec.hpp"

using kalvora::distribution::ChunkReassembler;
namespace fec = kalvora::distribution::MulticastFec;
using kalvora::runtime::Bytes;

namespace {

Bytes patterned(std::size_t chunks, std::uint8_t seed) {
    // The last chunk is short, so lengths are rebuilt too.
    Bytes out((chunks - 1) * fec::maxChunkPayload + 517);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(i * 29 + seed + i / 331);
    return out;
}

bool isParity(const Bytes& d) {
    return d[2] == 'F';
}
// A chunk's index, or the first chunk of a parity's run.
std::size_t chunkIndex(const Bytes& d) {
    return static_cast<std::size_t>(d[8] << 8 | d[9]);
}

std::vector<fec::ParityLayout> everyLayout() {
    std::vector<fec::ParityLayout> layouts;
    for (std::size_t length = 2; length <= fec::fecGroupSize; ++length)
        for (std::size_t step = 1; step <= length; ++step)
            layouts.push_back({length, step});
    return layouts;
}

std::string describe(const fec::ParityLayout& layout, std::size_t chunks) {
    return "runs of " + std::to_string(layout.runLength) + " every " + std::to_string(layout.step) +
           ", " + std::to_string(chunks) + " chunks";
}

// What the reassembler makes of the datagrams of one message without the chunks `lost` (and,
// with `onlyFirstRun`, without every parity but that of the run at chunk 0).
std::optional<Bytes> deliver(ChunkReassembler& reassembler, const std::vector<Bytes>& datagrams,
                             const std::vector<std::size_t>& lost, bool onlyFirstRun = false) {
    std::optional<Bytes> out;
    for (const Bytes& d : datagrams) {
        if (!isParity(d) && std::find(lost.begin(), lost.end(), chunkIndex(d)) != lost.end())
            continue;
        if (isParity(d) && onlyFirstRun && chunkIndex(d) != 0)
            continue;
        if (auto done = reassembler.handleDatagram(d)) {
            EXPECT_FALSE(out) << "a message came out twice";
            out = std::move(done);
        }
    }
    return out;
}

constexpr std::size_t chunkCounts[] = {2, 3, 4, 5, 7, 8, 9, 12, 13, 17, 33};

}  // namespace

TEST(ParityLayout, OneLostChunkInEveryRunIsRebuiltInEveryLayout) {
    std::uint32_t id = 1;
    for (const auto& layout : everyLayout()) {
        for (const std::size_t chunks : chunkCounts) {
            const Bytes message = patterned(chunks, static_cast<std::uint8_t>(chunks));
            const auto datagrams = fec::encodeToDatagrams(id, message, layout);
            // Only the standard layout leaves a last chunk alone in its group without parity.
            const bool bareLast = layout == fec::ParityLayout{} && chunks % layout.runLength == 1;
            // Each position in turn, runLength apart, so no run lacks two (a lone last chunk
            // included).
            for (std::size_t position = 0; position < layout.runLength; ++position) {
                std::vector<std::size_t> lost;
                for (std::size_t start = 0; start + position < chunks; start += layout.runLength)
                    if (!(bareLast && start + position == chunks - 1))
                        lost.push_back(start + position);
                ChunkReassembler reassembler;
                const auto out = deliver(reassembler, datagrams, lost);
                ASSERT_TRUE(out) << describe(layout, chunks) << ", lost position " << position;
                EXPECT_EQ(*out, message) << describe(layout, chunks);
            }
            // In reverse order too: parities before the chunks they cover.
            std::vector<Bytes> reversed(datagrams.rbegin(), datagrams.rend());
            ChunkReassembler reassembler;
            const auto out = deliver(reassembler, reversed, {bareLast ? chunks - 2 : chunks - 1});
            ASSERT_TRUE(out) << describe(layout, chunks) << ", reversed";
            EXPECT_EQ(*out, message);
        }
        ++id;
    }
}

TEST(ParityLayout, OverlappingRunsRebuildNeighbouringLossesOneFromAnother) {
    struct Case {
        fec::ParityLayout layout;
        std::vector<std::size_t> lost;
    };
    const Case cases[] = {
        {{2, 1}, {0, 1}},          // [1,3) gives chunk 1, then [0,2) chunk 0
        {{2, 1}, {5, 6, 7}},       // a burst, rebuilt from its ends inwards
        {{2, 1}, {0, 1, 22, 23}},  // at both ends of the message
        {{4, 2}, {0, 2}},          // [2,6) gives chunk 2, then [0,4) chunk 0
        {{4, 2}, {4, 6, 12, 14}}, {{8, 4}, {0, 4}}, {{3, 1}, {3, 4, 5}},
    };
    for (const Case& c : cases) {
        const std::size_t chunks = 24;
        const Bytes message = patterned(chunks, 9);
        ChunkReassembler reassembler;
        const auto out = deliver(reassembler, fec::encodeToDatagrams(7, message, c.layout), c.lost);
        ASSERT_TRUE(out) << describe(c.layout, chunks) << ", " << c.lost.size() << " lost";
        EXPECT_EQ(*out, message);
    }
}

TEST(ParityLayout, TwoLossesInOneRunAreRefusedAndTheNextMessageStillArrives) {
    for (const auto& layout : everyLayout()) {
        const std::size_t chunks = 2 * layout.runLength + 1;
        const Bytes message = patterned(chunks, 4);
        const Bytes next = patterned(chunks, 5);
        // The first two chunks, with only the first run's parity over them.
        ChunkReassembler reassembler;
        EXPECT_FALSE(
            deliver(reassembler, fec::encodeToDatagrams(20, message, layout), {0, 1}, true))
            << describe(layout, chunks);
        const auto out = deliver(reassembler, fec::encodeToDatagrams(21, next, layout), {});
        ASSERT_TRUE(out) << describe(layout, chunks);
        EXPECT_EQ(*out, next);
    }
}

TEST(ParityLayout, ParitiesPerLayoutAndTheStandardLayoutUnchanged) {
    struct Case {
        fec::ParityLayout layout;
        std::size_t chunks;
        std::size_t parities;
    };
    const Case cases[] = {
        {{}, 8, 1},     {{}, 9, 1},  // 8+1; a last chunk alone stays bare, as before
        {{}, 16, 2},    {{4, 4}, 8, 2}, {{4, 4}, 9, 3},  // the lone chunk covered
        {{2, 1}, 8, 7}, {{4, 2}, 8, 4}, {{8, 4}, 8, 2}, {{3, 3}, 7, 3}, {{2, 2}, 5, 3},
    };
    for (const Case& c : cases) {
        const auto datagrams = fec::encodeToDatagrams(3, patterned(c.chunks, 1), c.layout);
        const auto parities =
            static_cast<std::size_t>(std::count_if(datagrams.begin(), datagrams.end(), isParity));
        EXPECT_EQ(parities, c.parities) << describe(c.layout, c.chunks);
        EXPECT_EQ(datagrams.size() - parities, c.chunks);
    }
    EXPECT_EQ(fec::encodeToDatagrams(5, patterned(20, 2)),
              fec::encodeToDatagrams(5, patterned(20, 2),
                                     fec::ParityLayout{fec::fecGroupSize, fec::fecGroupSize}));
}

TEST(ParityLayout, TheLayoutFollowsTheLossTheClassReports) {
    const std::pair<double, fec::ParityLayout> cases[] = {
        {0.0, {}},        {0.001, {}},
        {-1.0, {}},       {std::numeric_limits<double>::quiet_NaN(), {}},
        {0.002, {4, 2}},  {0.005, {4, 2}},
        {0.0069, {4, 2}}, {0.007, {2, 1}},
        {0.01, {2, 1}},   {0.05, {2, 1}},
        {0.5, {2, 1}},
    };
    for (const auto& [loss, layout] : cases)
        EXPECT_EQ(fec::layoutForLoss(loss), layout) << "loss " << loss;
}
