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
        {"a second change soon after a picture after a rest: half an interval, from the saving",
         {t, t + 0.010},
         {t + settle, t + settle + interval / 2}},
        {"a third right after it: the saving is spent, a whole interval",
         {t, t + 0.010, t + 0.025},
         {t + settle, t + settle + interval / 2, t + settle + 3 * interval / 2}},
        {"changes at the frame rate, off the grid of intervals: each taken once it settles",
         {t, t + 0.0334, t + 0.0668, t + 0.1002},
         {t + settle, t + 0.0334 + settle, t + 0.0668 + settle, t + 0.1002 + settle}},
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
    // The frame rate as a budget: n pictures after one need (n - 1/2) intervals at least, and
    // none comes less than half an interval after the one before.
    for (std::size_t i = 0; i < grabs.size(); ++i) {
        for (std::size_t j = i + 1; j < std::min(grabs.size(), i + 60); ++j)
            EXPECT_GE(grabs[j] - grabs[i], (double(j - i) - 0.5) * interval - 1e-9)
                << i << " " << j;
    }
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
