/*
 * Tests the probe datagrams and their receive-side statistics. The byte layout of a probe packet
 * is fixed: magic and big-endian sequence, a little-endian double send time, a 16-bit field, and
 * zero padding. Short or foreign datagrams are ignored. Sequence gaps, throughput and loss are
 * computed per window against an injected clock, which the tests advance between record and
 * windowStats to set each window's length.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "distribution/MulticastProbeStats.hpp"
#include "runtime/Clocks.hpp"

using kalvora::distribution::MulticastProbeStats;
using kalvora::runtime::Bytes;

namespace {

// The returned lambda captures this, so the FakeClock must outlive any stats object given its
// clock.
struct FakeClock {
    double now = 500.0;
    MulticastProbeStats::Clock clock() {
        return [this] { return now; };
    }
};

}  // namespace

TEST(MulticastProbeStats, PacketLayoutIsExact) {
    const double before = kalvora::runtime::Clocks::wallUnixSeconds();
    // The header is 18 bytes, and the third argument is padding length, so 3 gives 21.
    const Bytes packet = MulticastProbeStats::makeProbePacket(0x01020304, 0x0A0B, 3);
    const double after = kalvora::runtime::Clocks::wallUnixSeconds();
    ASSERT_EQ(packet.size(), 21U);
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 8), (Bytes{'K', 'V', 'M', 'P', 1, 2, 3, 4}));
    std::uint64_t bits = 0;
    // Bytes 8-15 are assembled with byte 15 most significant, which reads the double as
    // little-endian.
    for (int i = 7; i >= 0; --i)
        bits = bits << 8 | packet[8 + static_cast<std::size_t>(i)];
    const double sendTime = std::bit_cast<double>(bits);  // little-endian IEEE 754
    EXPECT_GE(sendTime, before);
    EXPECT_LE(sendTime, after);
    EXPECT_EQ(packet[16], 0x0A);
    EXPECT_EQ(packet[17], 0x0B);
    EXPECT_EQ(Bytes(packet.begin() + 18, packet.end()), Bytes(3, 0));

    // Default padding yields 1472 bytes. Negative padding is clamped to none, leaving the bare
    // 18-byte header.
    EXPECT_EQ(MulticastProbeStats::makeProbePacket(1, 0).size(), 1472U);
    EXPECT_EQ(MulticastProbeStats::makeProbePacket(1, 0, -5).size(), 18U);
    EXPECT_EQ(MulticastProbeStats::parseProbePacket(packet),
              (MulticastProbeStats::ProbeHeader{0x01020304, 0x0A0B}));
}

TEST(MulticastProbeStats, ShortOrForeignDatagramsAreNotCounted) {
    MulticastProbeStats stats;
    // 17 bytes is one short of the header.
    Bytes seventeen = MulticastProbeStats::makeProbePacket(1, 0, 0);
    seventeen.pop_back();
    Bytes foreign = MulticastProbeStats::makeProbePacket(1, 0, 0);
    // Only the last magic byte differs.
    foreign[3] = 'X';
    stats.record(seventeen);
    stats.record(foreign);
    EXPECT_EQ(stats.totalPackets(), 0);
    EXPECT_EQ(stats.totalBytes(), 0);
}

TEST(MulticastProbeStats, OnlyForwardJumpsCountAsGaps) {
    FakeClock clock;
    MulticastProbeStats stats(clock.clock());
    for (std::uint32_t seq : {1U, 2U, 5U})
        stats.record(MulticastProbeStats::makeProbePacket(seq, 0, 100));
    // The jump from 2 to 5 counts 2 gaps, one per missing sequence number, not one per jump.
    EXPECT_EQ(stats.gaps(), 2U);
    // 3 arrives late: no gap, and it becomes the last, so 4 adds none either.
    stats.record(MulticastProbeStats::makeProbePacket(3, 0, 100));
    stats.record(MulticastProbeStats::makeProbePacket(4, 0, 100));
    EXPECT_EQ(stats.gaps(), 2U);
    EXPECT_EQ(stats.totalPackets(), 5);
    // Each packet is 18 header bytes plus 100 padding, or 118.
    EXPECT_EQ(stats.totalBytes(), 5 * 118);

    clock.now += 2.0;
    const auto window = stats.windowStats();
    EXPECT_EQ(window.packets, 5);
    // Throughput is bits over the window's seconds, here 2.0 since construction at 500.
    EXPECT_DOUBLE_EQ(window.mbps, 5 * 118 * 8 / 1e6 / 2.0);
    // Loss is gaps / (packets + gaps) = 2 / (5 + 2).
    EXPECT_DOUBLE_EQ(window.lossPercent, 2.0 / 7.0 * 100.0);

    // The next window starts empty; loss stays cumulative until a reset.
    clock.now += 1.0;
    const auto next = stats.windowStats();
    EXPECT_EQ(next.packets, 0);
    EXPECT_EQ(next.mbps, 0.0);
    EXPECT_DOUBLE_EQ(next.lossPercent, 2.0 / 7.0 * 100.0);

    stats.resetForProbe();
    EXPECT_EQ(stats.totalPackets(), 0);
    EXPECT_EQ(stats.gaps(), 0U);
    // With no gaps the loss is exactly 0, even with no packet at all.
    EXPECT_EQ(stats.windowStats().lossPercent, 0.0);
}

TEST(MulticastProbeStats, VeryShortWindowIsMeasuredAsOneMillisecond) {
    FakeClock clock;
    MulticastProbeStats stats(clock.clock());
    // 18 + 982 = 1000 bytes.
    stats.record(MulticastProbeStats::makeProbePacket(1, 0, 982));  // 1000 bytes
    clock.now += 0.0005;
    // 0.0005 s is raised to the 1 ms floor, so 8000 bits over 0.001 s gives 8 Mbps instead of 16.
    EXPECT_DOUBLE_EQ(stats.windowStats().mbps, 1000 * 8 / 1e6 / 0.001);
}
