// The stand-in machine's multicast receivers against a real sender, inside the private network
// namespace of scripts/netns (ctest: netns.NodeMulticast); skipped anywhere else, so nothing is
// ever sent on the machine's own network.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "distribution/MulticastProbeStats.hpp"
#include "distribution/MulticastTransport.hpp"
#include "node/EncodedClip.hpp"
#include "node/MulticastReceivers.hpp"
#include "protocol/RelayFramePacket.hpp"
#include "runtime/Clocks.hpp"
#include "runtime/SettingsStore.hpp"
#include "runtime/VirtualMainLoop.hpp"
#include "support/TempDir.hpp"

using kalvora::distribution::MulticastProbeStats;
using kalvora::distribution::MulticastTransport;
using kalvora::node::ProbePlan;
using kalvora::node::ProbeReceiver;
using kalvora::node::StreamReceiver;
using kalvora::node::VideoSource;
using kalvora::protocol::StreamTier;
using namespace std::chrono_literals;

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Waits for datagrams to arrive (not for a timer): true once `done` holds.
template <class F>
bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class NodeMulticastNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        if (env("KALVORA_NETNS_IFACE").empty() || env("KALVORA_NETNS_A_ADDR").empty())
            GTEST_SKIP() << "runs only inside scripts/netns (ctest: netns.NodeMulticast)";
        address_ = env("KALVORA_NETNS_A_ADDR");
        settings_.setString(MulticastTransport::groupSettingKey, "239.255.42.97");
        sender_ = MulticastTransport::create(&settings_);
    }
    void TearDown() override {
        if (sender_)
            sender_->stop();
    }

    std::string address_;
    kalvora::testing::TempDir dir_;
    kalvora::runtime::SettingsStore settings_{dir_.path() / "settings.json"};
    std::shared_ptr<MulticastTransport> sender_;
};

}  // namespace

TEST_F(NodeMulticastNetns, TheBroadcastArrivesByMulticastAndDecodes) {
    const auto& clip = kalvora::testing::encodedClip();
    StreamReceiver::Options options;
    options.monotonicNow = [] { return kalvora::runtime::Clocks::mediaSeconds(); };
    options.stampClockMicros = [] { return kalvora::protocol::RelayFramePacket::nowMicros(); };
    auto receiver = std::make_shared<StreamReceiver>(options);
    int requests = 0;
    auto transport = kalvora::node::startMulticastVideo(receiver, address_, [&] { ++requests; }, &settings_);
    ASSERT_TRUE(transport->isReceiving());
    sender_->startSender(MulticastTransport::videoPort, std::nullopt, address_);

    // KVT2 as the router sends it, then the same pictures as bare KVHV.
    int frames = 0;
    int keyframes = 0;
    StreamReceiver::Second last;
    bool sawLatency = false;
    auto collect = [&] {
        last = receiver->takeSecond();
        frames += last.frames;
        keyframes += last.keyframes;
        sawLatency = sawLatency || last.latencyP50Ms.has_value();
        return frames;
    };
    for (std::uint32_t i = 0; i < clip.size(); ++i) {
        const auto now = kalvora::protocol::RelayFramePacket::nowMicros();
        sender_->send(clip[i].kvt2(StreamTier::primary, i, now));
        // One at a time: the sender drops deltas when more than a few wait.
        ASSERT_TRUE(eventually([&] { return collect() == static_cast<int>(i) + 1; }));
    }
    EXPECT_TRUE(sawLatency);
    for (const auto& frame : clip) {
        sender_->send(frame.kvhv());
        const int before = frames;
        ASSERT_TRUE(eventually([&] { return collect() == before + 1; }));
    }
    EXPECT_EQ(frames, static_cast<int>(2 * clip.size()));
    EXPECT_EQ(keyframes, 2);
    EXPECT_EQ(last.errors, 0);
    EXPECT_EQ(last.source, VideoSource::multicast);
    EXPECT_EQ(last.size.width, kalvora::testing::clipWidth);
    EXPECT_EQ(requests, 0);
    transport->stop();
}

TEST_F(NodeMulticastNetns, TheProbeIsCountedAndReportedPerStage) {
    kalvora::runtime::VirtualMainLoop loop;
    std::vector<std::string> reports;
    auto probe = ProbeReceiver::create(
        loop, [&](const std::string& text) { reports.push_back(text); }, [&loop] { return loop.now(); });
    probe->start(*ProbePlan::parse("2.0,2.0,2.0,1.0"),
                 kalvora::node::multicastProbeSource(address_, &settings_));
    sender_->startSender(MulticastTransport::probePort, std::nullopt, address_);
    for (std::uint32_t seq = 0; seq < 100; ++seq) {
        sender_->send(MulticastProbeStats::makeProbePacket(seq, 2));
        if (seq % 10 == 9) {
            ASSERT_TRUE(eventually([&] { return probe->packetsThisStage() == static_cast<int>(seq) + 1; }));
        }
    }
    loop.advance(1.0);
    ASSERT_EQ(reports.size(), 1u);
    // 100 × 1472 bytes in the stage's one (virtual) second.
    EXPECT_EQ(reports[0], "階段 2 Mbps：收到 1.18 Mbps，遺失 0.0%（100 包）");
    EXPECT_FALSE(probe->isRunning());
}
