// Automatic parity over real sockets with random datagram loss: inside scripts/netns only, with
// the fixture dropping KALVORA_NETNS_LOSS of incoming UDP (ctest: netns.MulticastAutoParity, 5 %).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "distribution/ParityPolicy.hpp"
#include "runtime/SettingsStore.hpp"
#include "support/MulticastClassroom.hpp"
#include "support/TempDir.hpp"

namespace kalvora::distribution {
namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// A stream that starts at the standard 8+1 with no probe run: at 5 % loss 8+1 loses about one
// 15-chunk frame in six, so the share that arrives is what the receiver's keyframe requests
// make the policy add.
TEST(MulticastAutoParity, KeyframeRequestsAloneBringAColdStreamAboveNineInTenAtFivePercentLoss) {
    if (env("KALVORA_NETNS_A_ADDR").empty() || env("KALVORA_NETNS_LOSS").empty())
        GTEST_SKIP() << "runs only inside scripts/netns with KALVORA_NETNS_LOSS (ctest: "
                        "netns.MulticastAutoParity)";
    kalvora::testing::TempDir dir;
    runtime::SettingsStore settings(dir.path() / "settings.json");
    std::mutex lock;
    ParityPolicy policy(kalvora::testing::steadySeconds);
    const auto delivery =
        kalvora::testing::deliverWithPolicy(env("KALVORA_NETNS_A_ADDR"), 300, 20'000,
                                            std::chrono::milliseconds(20), policy, lock, &settings);
    ASSERT_TRUE(delivery.started);
    std::printf("loss %s: %.1f %% of frames whole, %d keyframe requests, ended at %s\n",
                env("KALVORA_NETNS_LOSS").c_str(), delivery.ratio * 100, delivery.keyframeRequests,
                ParitySetting::layoutText(delivery.finalLayout).c_str());
    EXPECT_GE(delivery.ratio, 0.90);
    EXPECT_FALSE(delivery.finalLayout == (MulticastFec::ParityLayout{8, 8}));
    EXPECT_GT(delivery.parityBytes / delivery.chunkBytes, 0.125);
}

}  // namespace
}  // namespace kalvora::distribution
