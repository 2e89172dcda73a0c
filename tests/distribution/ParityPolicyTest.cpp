// Automatic multicast parity in virtual time: what the class reports (keyframe requests from
// multicast students, probe reports) moves it up at once and quiet streaming brings it down one
// strength at a time; the loss model it estimates with is checked against the real encoder and
// reassembler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <random>
#include <string>

#include "distribution/ChunkReassembler.hpp"
#include "distribution/ParityPolicy.hpp"

namespace kalvora::distribution {
namespace {

namespace fec = MulticastFec;
using Policy = ParityPolicy;

const fec::ParityLayout standard{8, 8};
const fec::ParityLayout middle = Policy::ladder[1];
const fec::ParityLayout strongest = Policy::ladder[2];

class ParityPolicyTest : public ::testing::Test {
  protected:
    // Ten students, 30 frames of 4 Mbit/s video a second: frames of 13 chunks.
    void stream(std::size_t receivers = 10) {
        policy.streamRunning({receivers, 30, 4e6});
        for (std::size_t i = 0; i < receivers; ++i)
            policy.receiverJoined("s" + std::to_string(i));
    }
    void advance(double seconds) {
        for (double end = now + seconds; now + 1 <= end + 1e-9;) {
            now += 1;
            policy.tick();
        }
    }

    double now = 100;
    Policy policy{[this] { return now; }};
};

TEST_F(ParityPolicyTest, StaysStandardWhileNothingIsReported) {
    EXPECT_EQ(policy.layout(), standard);
    stream();
    advance(600);
    EXPECT_EQ(policy.layout(), standard);
    EXPECT_EQ(policy.estimatedLoss(), 0);
}

TEST_F(ParityPolicyTest, RequestsFromMulticastStudentsStepUpAtOnceByHowManyThereAre) {
    stream();
    advance(10);
    // One request is a hiccup, not a loss rate.
    policy.keyframeRequested("s1");
    EXPECT_EQ(policy.layout(), standard);
    // A second within the window: about 0.5 % datagram loss for this class and stream.
    policy.keyframeRequested("s2");
    EXPECT_EQ(policy.layout(), middle);
    EXPECT_GT(policy.estimatedLoss(), 0.002);
    EXPECT_LT(policy.estimatedLoss(), 0.007);

    // A burst from most of the class under the stronger layout: the strongest.
    for (int i = 0; i < 8; ++i)
        policy.keyframeRequested("s" + std::to_string(i));
    EXPECT_EQ(policy.layout(), strongest);
    EXPECT_GT(policy.estimatedLoss(), 0.007);
}

TEST_F(ParityPolicyTest, StudentsThatJustJoinedOrNoStreamAtAllDoNotCount) {
    // Before any stream, requests say nothing.
    policy.keyframeRequested("s1");
    policy.keyframeRequested("s2");
    policy.keyframeRequested("s3");
    EXPECT_EQ(policy.layout(), standard);
    // Every student asks for its first keyframe when it joins.
    stream();
    for (int i = 0; i < 10; ++i)
        policy.keyframeRequested("s" + std::to_string(i));
    EXPECT_EQ(policy.layout(), standard);
    advance(Policy::joinGraceSeconds);
    policy.keyframeRequested("s1");
    policy.keyframeRequested("s2");
    EXPECT_NE(policy.layout(), standard);
}

TEST_F(ParityPolicyTest, StepsDownOneStrengthPerQuietStretchAndWaitsLongerAfterARelapse) {
    stream();
    advance(10);
    for (int i = 0; i < 10; ++i)
        policy.keyframeRequested("s" + std::to_string(i));
    ASSERT_EQ(policy.layout(), strongest);

    advance(Policy::baseQuietSeconds - 1);
    EXPECT_EQ(policy.layout(), strongest);
    advance(1);
    EXPECT_EQ(policy.layout(), middle);
    // A request resets the quiet stretch without stepping up on its own.
    advance(30);
    policy.keyframeRequested("s4");
    advance(Policy::baseQuietSeconds - 1);
    EXPECT_EQ(policy.layout(), middle);
    advance(1);
    EXPECT_EQ(policy.layout(), standard);

    // Losses again soon after: back up, and the next step down waits twice as long.
    advance(20);
    for (int i = 0; i < 10; ++i)
        policy.keyframeRequested("s" + std::to_string(i));
    const auto relapsed = policy.layout();
    ASSERT_NE(relapsed, standard);
    advance(2 * Policy::baseQuietSeconds - 1);
    EXPECT_EQ(policy.layout(), relapsed);
    advance(1);
    EXPECT_NE(policy.layout(), relapsed);
}

TEST_F(ParityPolicyTest, QuietCountsOnlyWhileAStreamRuns) {
    stream();
    advance(10);
    for (int i = 0; i < 10; ++i)
        policy.keyframeRequested("s" + std::to_string(i));
    advance(40);
    policy.streamEnded();
    advance(3600);
    EXPECT_EQ(policy.layout(), strongest) << "an hour without a stream is not an hour without loss";
    stream();
    advance(Policy::baseQuietSeconds - 40);
    EXPECT_EQ(policy.layout(), middle);
}

TEST_F(ParityPolicyTest, FollowsProbeReportsAtTheRatesTheStreamUses) {
    // Before a broadcast (a probe run at the start of the lesson): the first stream starts strong.
    policy.probeReported("階段 2 Mbps：收到 1.98 Mbps，遺失 0.1%（170 包）");
    EXPECT_EQ(policy.layout(), standard);
    policy.probeReported("階段 4 Mbps：收到 3.95 Mbps，遺失 0.4%（339 包）");
    EXPECT_EQ(policy.layout(), middle);
    EXPECT_NEAR(policy.estimatedLoss(), 0.004, 1e-9);

    // Far above the stream's own rate, loss is the network's ceiling: more parity would not help.
    stream();
    policy.probeReported("階段 16 Mbps：收到 11.2 Mbps，遺失 30.0%（950 包）");
    EXPECT_EQ(policy.layout(), middle);
    // A stage where nothing arrived, and a wording that is not ours, say nothing either.
    policy.probeReported("階段 4 Mbps：收到 0.00 Mbps，遺失 0.0%（0 包）");
    policy.probeReported("stage 4: 3 % lost");
    EXPECT_EQ(policy.layout(), middle);
    policy.probeReported("階段 6 Mbps：收到 5.70 Mbps，遺失 3.1%（486 包）");
    EXPECT_EQ(policy.layout(), strongest);
    EXPECT_NEAR(policy.estimatedLoss(), 0.031, 1e-9);
}

TEST_F(ParityPolicyTest, AFixedChoiceOverridesWhileAutomaticKeepsLearning) {
    policy.setChoice(ParityChoice::runs8x2);
    EXPECT_EQ(policy.layout(), (fec::ParityLayout{8, 4}));
    policy.probeReported("階段 4 Mbps：收到 3.80 Mbps，遺失 5.0%（320 包）");
    EXPECT_EQ(policy.layout(), (fec::ParityLayout{8, 4}));
    EXPECT_EQ(policy.automaticLayout(), strongest);
    policy.setChoice(ParityChoice::standard8x1);
    EXPECT_EQ(policy.layout(), standard);
    policy.setChoice(ParityChoice::automatic);
    EXPECT_EQ(policy.layout(), strongest);
}

TEST(ParitySetting, TheAutomaticStrengthsAreTheLayoutsChosenForLoss) {
    for (double loss : {0.0, 0.001, 0.003, 0.006, 0.01, 0.05, 0.3}) {
        const auto wanted = fec::layoutForLoss(loss);
        EXPECT_NE(std::find(std::begin(Policy::ladder), std::end(Policy::ladder), wanted),
                  std::end(Policy::ladder))
            << loss;
    }
}

TEST(ParitySetting, WordsLabelsAndUnknownValues) {
    struct Case {
        std::optional<std::string> stored;
        ParityChoice choice;
    };
    for (const Case& c :
         {Case{std::nullopt, ParityChoice::automatic}, Case{"automatic", ParityChoice::automatic},
          Case{"8+1", ParityChoice::standard8x1}, Case{"4+1", ParityChoice::runs4x1},
          Case{"8+2", ParityChoice::runs8x2}, Case{"16+4", ParityChoice::automatic},
          Case{"", ParityChoice::automatic}, Case{" 8+1", ParityChoice::automatic}})
        EXPECT_EQ(ParitySetting::fromStored(c.stored), c.choice) << c.stored.value_or("(none)");
    for (ParityChoice choice : ParitySetting::allChoices)
        EXPECT_EQ(ParitySetting::fromWord(ParitySetting::word(choice)), choice);
    EXPECT_EQ(ParitySetting::fromWord("auto"), ParityChoice::automatic);
    EXPECT_EQ(ParitySetting::layoutText(ParitySetting::fixedLayout(ParityChoice::runs4x1)), "4+1");
    EXPECT_EQ(ParitySetting::layoutText(ParitySetting::fixedLayout(ParityChoice::runs8x2)), "8+2");
    EXPECT_EQ(ParitySetting::layoutText(standard), "8+1");
    EXPECT_EQ(ParitySetting::layoutText(strongest), "2+2");
}

// The frame loss the policy predicts for a layout, against frames sent through the real encoder
// with random datagram loss and put together by the real reassembler: the estimate that turns
// keyframe requests into a loss rate is only as honest as this.
TEST(ParityLossModel, PredictsWhatTheRealReassemblerLoses) {
    constexpr std::size_t chunks = 13;
    constexpr int frames = 3000;
    struct Case {
        fec::ParityLayout layout;
        double loss;
    };
    for (const Case& c : {Case{standard, 0.02}, Case{middle, 0.04}, Case{strongest, 0.06}}) {
        std::mt19937 random(7);
        std::bernoulli_distribution dropped(c.loss);
        ChunkReassembler reassembler;
        const runtime::Bytes frame(chunks * fec::maxChunkPayload - 300, 0x3c);
        int lost = 0;
        for (int n = 0; n < frames; ++n) {
            bool whole = false;
            for (const auto& d :
                 fec::encodeToDatagrams(static_cast<std::uint32_t>(n + 1), frame, c.layout)) {
                if (dropped(random))
                    continue;
                if (auto message = reassembler.handleDatagram(d);
                    message && message->size() == frame.size())
                    whole = true;
            }
            if (!whole)
                ++lost;
        }
        const double measured = static_cast<double>(lost) / frames;
        const double predicted = ParityPolicy::frameLossFor(c.loss, chunks, c.layout);
        SCOPED_TRACE(ParitySetting::layoutText(c.layout));
        EXPECT_GT(measured, 0.5 * predicted)
            << "predicted " << predicted << " measured " << measured;
        EXPECT_LT(measured, 1.6 * predicted)
            << "predicted " << predicted << " measured " << measured;
        // And the inverse gives back about the loss that was applied.
        EXPECT_NEAR(ParityPolicy::datagramLossFor(measured, chunks, c.layout), c.loss,
                    0.4 * c.loss);
    }
    // Stronger layouts lose fewer frames at the same loss.
    for (double p : {0.001, 0.01, 0.05})
        EXPECT_GT(ParityPolicy::frameLossFor(p, chunks, standard),
                  ParityPolicy::frameLossFor(p, chunks, middle));
    for (double p : {0.001, 0.01, 0.05})
        EXPECT_GT(ParityPolicy::frameLossFor(p, chunks, middle),
                  ParityPolicy::frameLossFor(p, chunks, strongest));
}

}  // namespace
}  // namespace kalvora::distribution
