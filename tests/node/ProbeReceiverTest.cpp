// The receiving side of the multicast probe in virtual time: the announced plan read as the
// teacher clamps it, one report per stage with the stage's own loss, and the end of the probe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/ProbeReceiver.hpp"
#include "runtime/VirtualMainLoop.hpp"

using kalvora::distribution::MulticastProbeStats;
using kalvora::node::ProbePlan;
using kalvora::node::ProbeReceiver;

TEST(ProbePlan, ReadsTheAnnouncementAsTheTeacherClampsIt) {
    struct Case {
        const char* payload;
        std::optional<std::vector<double>> stages;
        double stageSeconds;
    };
    const std::vector<Case> cases = {
        {"2.0,16.0,2.0,8.0", std::vector<double>{2, 4, 6, 8, 10, 12, 14, 16}, 8},
        {"3.0,3.0,2.0,1.0", std::vector<double>{3}, 1},
        {"2.5,4.0,1.0,2.0", std::vector<double>{2.5, 3.5}, 2},
        {"nan,nan,nan,nan", std::vector<double>{2, 4, 6, 8, 10, 12, 14, 16}, 8},
        {"2,16,2", std::nullopt, 0},
        {"2,16,2,8,9", std::nullopt, 0},
        {"2,16,x,8", std::nullopt, 0},
        {"", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const auto plan = ProbePlan::parse(c.payload);
        ASSERT_EQ(plan.has_value(), c.stages.has_value());
        if (!plan)
            continue;
        EXPECT_EQ(plan->stageRates(), *c.stages);
        EXPECT_EQ(plan->stageSeconds, c.stageSeconds);
    }

    // Out of range values clamp as the teacher's do: 0.5 to 1000 Mbit/s in steps of 0.5, one
    // second a stage.
    const auto clamped = ProbePlan::parse("0.1,5000,0,0.2");
    ASSERT_TRUE(clamped);
    const auto rates = clamped->stageRates();
    EXPECT_EQ(rates.size(), 2000u);
    EXPECT_EQ(rates.front(), 0.5);
    EXPECT_EQ(rates.back(), 1000.0);
    EXPECT_EQ(clamped->stageSeconds, 1.0);
}

TEST(ProbeReceiver, ReportsEachStageWithItsOwnLossAndEndsAfterTheLast) {
    kalvora::runtime::VirtualMainLoop loop;
    std::vector<std::string> reports;
    auto probe = ProbeReceiver::create(
        loop, [&](const std::string& text) { reports.push_back(text); }, [&loop] { return loop.now(); });
    probe->start(*ProbePlan::parse("2.0,4.0,2.0,2.0"), {});
    ASSERT_TRUE(probe->isRunning());

    // Stage 1: 170 packets of 1472 bytes with 0..9 missing after 0 (seq 10 follows 0).
    probe->record(MulticastProbeStats::makeProbePacket(0, 2));
    for (std::uint32_t seq = 10; seq < 179; ++seq)
        probe->record(MulticastProbeStats::makeProbePacket(seq, 2));
    probe->record(kalvora::runtime::toBytes("not a probe packet"));
    loop.advance(2.0);
    // Stage 2: nothing lost, whatever stage 1 lost.
    for (std::uint32_t seq = 179; seq < 279; ++seq)
        probe->record(MulticastProbeStats::makeProbePacket(seq, 4));
    loop.advance(2.0);

    ASSERT_EQ(reports.size(), 2u);
    // 170 × 1472 × 8 bits in 2 s = 1.00 Mbit/s; 9 gaps of 179.
    EXPECT_EQ(reports[0], "階段 2 Mbps：收到 1.00 Mbps，遺失 5.0%（170 包）");
    EXPECT_EQ(reports[1], "階段 4 Mbps：收到 0.59 Mbps，遺失 0.0%（100 包）");
    EXPECT_FALSE(probe->isRunning());
    loop.advance(10.0);
    EXPECT_EQ(reports.size(), 2u);
}

TEST(ProbeReceiver, StopEndsTheReports) {
    kalvora::runtime::VirtualMainLoop loop;
    std::vector<std::string> reports;
    auto probe = ProbeReceiver::create(
        loop, [&](const std::string& text) { reports.push_back(text); }, [&loop] { return loop.now(); });
    probe->start(*ProbePlan::parse("2.0,16.0,2.0,8.0"), {});
    loop.advance(8.0);
    probe->stop();
    loop.advance(60.0);
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "階段 2 Mbps：收到 0.00 Mbps，遺失 0.0%（0 包）");
}
