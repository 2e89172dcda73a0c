// When a damage-driven capture takes its pictures, in virtual time: a burst of damage reports
// is gathered into one picture taken after its last report, the frame rate is never exceeded,
// and no report is left without a picture taken after it.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

#include "platform/linux/GrabPacer.hpp"

using kalvora::platform::GrabPacer;

namespace {

constexpr double interval = 1.0 / 30;
constexpr double settle = GrabPacer::defaultSettle;

// Runs the capture loop over the damage times (sorted, seconds): a picture is taken as soon as
// one is due, and the loop looks again at every report and every due time. Returns the times of
// the pictures taken up to `until`.
std::vector<double> grabsFor(const std::vector<double>& damage, double until) {
    GrabPacer pacer(interval);
    std::vector<double> grabs;
    std::size_t next = 0;
    double now = 0;
    while (now <= until) {
        const auto due = pacer.dueAt();
        const double nextDamage = next < damage.size() ? damage[next] : until + 1;
        if (due && *due <= nextDamage) {
            now = std::max(now, *due);
            if (now > until)
                break;
            pacer.grabbed(now);
            grabs.push_back(now);
            continue;
        }
        if (next >= damage.size())
            break;
        now = nextDamage;
        pacer.damaged(now);
        ++next;
    }
    return grabs;
}

}  // namespace

TEST(GrabPacer, PicturesFollowTheirDamageAsTheRulesSay) {
    struct Case {
        const char* what;
        std::vector<double> damage;
        std::vector<double> grabs;
    };
    const double t = 1.0;  // long after any earlier picture
    const std::vector<Case> cases = {
        {"one report after a still screen: taken once the report settles", {t}, {t + settle}},
        {"a burst drawn in many requests: one picture after its last report",
         {t, t + 0.001, t + 0.002, t + 0.003, t + 0.006},
         {t + 0.006 + settle}},
        {"a second change soon after a picture waits for the frame interval",
         {t, t + 0.010},
         {t + settle, t + settle + interval}},
        {"reports that never pause still get the frame rate, not more",
         [&] {
             std::vector<double> steady;
             for (int i = 0; i < 100; ++i)
                 steady.push_back(t + i * 0.001);
             return steady;
         }(),
         // The first report after each picture starts the next wait.
         {t + interval, t + 0.034 + interval, t + 0.068 + interval}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto grabs = grabsFor(c.damage, t + 1.0);
        ASSERT_EQ(grabs.size(), c.grabs.size());
        for (std::size_t i = 0; i < grabs.size(); ++i)
            EXPECT_NEAR(grabs[i], c.grabs[i], 1e-9) << i;
    }
}

TEST(GrabPacer, EveryReportIsFollowedByAPictureAndTheFrameRateHolds) {
    std::mt19937 random(20261213);
    std::uniform_real_distribution<double> gap(0.0, 0.02);
    std::bernoulli_distribution pause(0.1);
    std::vector<double> damage;
    double now = 0.5;
    for (int i = 0; i < 2000; ++i) {
        now += pause(random) ? 0.3 : gap(random);
        damage.push_back(now);
    }
    const auto grabs = grabsFor(damage, now + 1.0);
    ASSERT_FALSE(grabs.empty());
    // The final picture comes after the last report: nothing drawn is left unsent.
    EXPECT_GT(grabs.back(), damage.back());
    for (std::size_t i = 1; i < grabs.size(); ++i)
        EXPECT_GE(grabs[i] - grabs[i - 1], interval - 1e-9);
    // No report waits longer than one frame interval for its picture.
    std::size_t g = 0;
    for (double d : damage) {
        while (grabs[g] < d)
            ++g;
        EXPECT_LE(grabs[g] - d, interval + 1e-9) << d;
    }
}

TEST(GrabPacer, AFailedPictureIsTriedAgainAFrameIntervalLater) {
    GrabPacer pacer(interval);
    EXPECT_FALSE(pacer.dueAt());
    pacer.damaged(2.0);
    ASSERT_TRUE(pacer.dueAt());
    pacer.grabFailed(2.0 + settle);
    ASSERT_TRUE(pacer.pending());
    EXPECT_NEAR(*pacer.dueAt(), 2.0 + settle + interval, 1e-9);
    pacer.grabbed(2.0 + settle + interval);
    EXPECT_FALSE(pacer.dueAt());
}
