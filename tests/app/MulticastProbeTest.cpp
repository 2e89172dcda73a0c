// The teacher's multicast probe with a clock that sleeping moves and packets that stay in the test.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <mutex>

#include "app/ControllerFixture.hpp"
#include "distribution/MulticastProbeStats.hpp"

namespace kalvora::testing {
namespace {

using protocol::CommandType;

// Sleeping moves the clock at once; the first sleep can be held until the test lets it go.
struct VirtualProbe {
    // Every hook captures this, so the VirtualProbe must outlive any probe thread using them. Each
    // hook takes the mutex because the probe thread calls them while the test thread reads the
    // recorded vectors.
    std::shared_ptr<app::ProbeHooks> hooks() {
        auto h = std::make_shared<app::ProbeHooks>();
        h->now = [this] {
            std::lock_guard lock(mutex);
            return clock;
        };
        // The clock moves by the full amount at once, so a probe runs with no real waiting.
        h->sleep = [this](double seconds) {
            std::shared_future<void> gate;
            std::promise<void>* announce = nullptr;
            {
                std::lock_guard lock(mutex);
                clock += seconds;
                ++sleepCount;
                // The first sleep of the object is held only when holdFirstSleep is set. Any other
                // sleep is held if holdSleep registered its number, counted from 1 over all
                // probes.
                if (holdFirstSleep && !firstSleepSeen) {
                    gate = release.get_future().share();
                    announce = &asleep;
                } else if (const auto held = heldSleeps.find(sleepCount); held != heldSleeps.end()) {
                    gate = held->second.release.get_future().share();
                    announce = &held->second.asleep;
                }
                // Set after every sleep, so the first-sleep hold applies to one sleep only.
                firstSleepSeen = true;
            }
            // The waits happen outside the lock, so the test thread can take the mutex while the
            // probe thread is parked. asleep is set first so the test knows the thread has reached
            // its sleep.
            if (gate.valid()) {
                announce->set_value();
                gate.wait();
            }
        };
        // senderEvents keeps the order of starts and stops across successive probes.
        h->startSender = [this](std::uint16_t port) {
            std::lock_guard lock(mutex);
            ports.push_back(port);
            senderEvents.push_back("start");
        };
        h->send = [this](runtime::Bytes packet) {
            std::lock_guard lock(mutex);
            // Records each packet's stage as parsed back from the packet, plus its size in bytes.
            stages.push_back(distribution::MulticastProbeStats::parseProbePacket(packet)->stage);
            sizes.push_back(packet.size());
        };
        h->stopSender = [this] {
            std::lock_guard lock(mutex);
            ++stops;
            senderEvents.push_back("stop");
        };
        return h;
    }
    std::mutex mutex;
    // The virtual clock starts at 100 seconds.
    double clock = 100;
    bool holdFirstSleep = false;
    bool firstSleepSeen = false;
    // release is set by the test to let the held sleep return; asleep is set by the probe thread
    // once it is parked.
    std::promise<void> release;
    std::promise<void> asleep;
    // Further sleeps to hold, by their number counted over every probe of the test.
    struct Gate {
        std::promise<void> release;
        std::promise<void> asleep;
    };
    // Must be called before the numbered sleep happens. std::map nodes do not move, so the
    // returned reference stays valid.
    Gate& holdSleep(int number) {
        std::lock_guard lock(mutex);
        return heldSleeps[number];
    }
    std::map<int, Gate> heldSleeps;
    int sleepCount = 0;
    std::vector<std::string> senderEvents;
    std::vector<std::uint16_t> ports;
    std::vector<std::uint16_t> stages;
    std::vector<std::size_t> sizes;
    int stops = 0;
};

// Builds the controller itself so the VirtualProbe hooks replace the real sender and clock. S1 is
// online and selected, so the probe start and stop commands reach it.
class Probe : public ControllerTest {
  protected:
    void SetUp() override {
        links = std::make_shared<FakeLinkFactory>();
        discovery = std::make_shared<FakeDiscovery>();
        controller = app::TeacherViewModel::create({loop, settings, links, discovery, {"kalvora-teacher"},
                                                    [this] { return loop.now(); }, nullptr, nullptr, probe.hooks(),
                                                    nullptr, nullptr});
        student = online("S1");
        controller->setSelected(idOf("S1"), true);
        loop.runPending();
    }
    // Joins the probe thread, then runs the loop so the reports it posted reach the log.
    void finish() {
        controller->joinProbeThread();
        loop.runPending();
    }
    VirtualProbe probe;
    std::shared_ptr<FakeLink> student;
};

// Each case lists rate, maxRate, step and stageSeconds.
TEST(ProbeParameters, ClampEveryValueAndTakeDefaultsForNonNumbers) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double in[4];
        double out[4];
    };
    // Case 1 raises and lowers values to the bounds (0.5, 1000, 0.5, 1), and NaN gives the
    // defaults 2, 16, 2, 8. In case 3, a NaN maxRate becomes 20, not 16, because it may not be
    // below the rate; an infinite step gets the default; 400 is cut to 300. Case 4 raises maxRate
    // 1 to the rate 3 and cuts step 600 to 500.
    for (const Case c : {Case{{0.1, 5000, 0, 0.2}, {0.5, 1000, 0.5, 1}}, Case{{nan, nan, nan, nan}, {2, 16, 2, 8}},
                         Case{{20, nan, inf, 400}, {20, 20, 2, 300}}, Case{{3, 1, 600, 8}, {3, 3, 500, 8}}}) {
        const auto p = app::ProbeParameters::clamped(c.in[0], c.in[1], c.in[2], c.in[3]);
        EXPECT_EQ(p.rate, c.out[0]);
        EXPECT_EQ(p.maxRate, c.out[1]);
        EXPECT_EQ(p.step, c.out[2]);
        EXPECT_EQ(p.stageSeconds, c.out[3]);
    }
    EXPECT_EQ(app::ProbeParameters::clamped(2, 16, 2, 8).payload(), "2.0,16.0,2.0,8.0");
    // One 1472-byte datagram is 11776 bits; 11776 / 2,000,000 bit/s = 0.005888 s between packets.
    EXPECT_NEAR(app::probePacingInterval(2), 0.005888, 1e-6);
    // A rate of 2.5 Mbit/s is numbered stage 3.
    EXPECT_EQ(app::probeStageNumber(2.5), 3);
}

// Stages of 2, 4 and 6 Mbit/s of one second each; the payload gives every value with one decimal.
TEST_F(Probe, RunsEveryStageAtItsRateAndEndsByItself) {
    controller->startMulticastProbe(2, 6, 2, 1);
    EXPECT_TRUE(controller->probeRunning());
    EXPECT_EQ(student->last(CommandType::multicastProbeStart)->payload, "2.0,6.0,2.0,1.0");
    EXPECT_TRUE(logHas("組播探測開始：2.0 → 6.0 Mbps（每檔 1.0s）"));
    finish();
    EXPECT_FALSE(controller->probeRunning());
    // The sender is started once, on port 7000, and stopped once.
    EXPECT_EQ(probe.ports, (std::vector<std::uint16_t>{7000}));
    EXPECT_EQ(probe.stops, 1);
    EXPECT_TRUE(logHas("組播探測升檔：4.0 Mbps"));
    EXPECT_TRUE(logHas("組播探測升檔：6.0 Mbps"));
    // One second of datagrams per stage at 2, 4 and 6 Mbit/s: about 170, 340 and 510.
    std::map<int, int> perStage;
    for (auto s : probe.stages) ++perStage[s];
    ASSERT_EQ(perStage.size(), 3u);
    // 1 s / 0.005888 s ≈ 169.8 packets at 2 Mbit/s; twice and three times that give about 340 and
    // 510.
    EXPECT_NEAR(perStage[2], 170, 2);
    EXPECT_NEAR(perStage[4], 340, 2);
    EXPECT_NEAR(perStage[6], 510, 2);
    EXPECT_EQ(probe.sizes.front(), 1472u);
    // The controller's sequence counter equals the total number of packets sent.
    EXPECT_EQ(controller->probeSeq(), probe.stages.size());
    EXPECT_TRUE(logHas("組播探測結束（教師端已發送 " + std::to_string(probe.stages.size()) + " 包）"));
}

// With maxRate equal to rate there is a single stage. The held first sleep keeps the probe running
// while a second start is tried.
TEST_F(Probe, OneStageProbeAndASecondStartWhileRunningChangesNothing) {
    probe.holdFirstSleep = true;
    controller->startMulticastProbe(3, 3, 2, 1);
    probe.asleep.get_future().wait();
    const auto logSize = controller->log().size();
    // A start while a probe runs logs nothing and sends no second start command.
    controller->startMulticastProbe(2, 16, 2, 8);
    EXPECT_EQ(controller->log().size(), logSize);
    EXPECT_EQ(student->count(CommandType::multicastProbeStart), 1u);
    probe.release.set_value();
    finish();
    const auto& log = controller->log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& l) { return l.rfind("組播探測結束", 0) == 0; }), 1);
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& l) { return l.rfind("組播探測升檔", 0) == 0; }), 0);
}

// The thread sends one packet before its first sleep, so the end report counts 1. The stop is
// logged before the thread's report arrives.
TEST_F(Probe, StopDuringAStageAnnouncesItAndTheThreadReportsWhatItSent) {
    probe.holdFirstSleep = true;
    controller->startMulticastProbe(2, 16, 2, 8);
    probe.asleep.get_future().wait();
    controller->stopMulticastProbe();
    // The running flag drops at once on stop, while the thread is still parked.
    EXPECT_FALSE(controller->probeRunning());
    EXPECT_EQ(student->count(CommandType::multicastProbeStop), 1u);
    probe.release.set_value();
    finish();
    const auto& log = controller->log();
    const auto stopped = std::find(log.begin(), log.end(), "組播探測已停止");
    const auto ended = std::find(log.begin(), log.end(), "組播探測結束（教師端已發送 1 包）");
    ASSERT_NE(stopped, log.end());
    ASSERT_NE(ended, log.end());
    EXPECT_LT(stopped - log.begin(), ended - log.begin());
}

// Sleep 1 is the old probe's first sleep and sleep 2 the new probe's first. The old thread,
// released after the stop, does not sleep again.
TEST_F(Probe, AStartRightAfterAStopBelongsToTheNewProbe) {
    probe.holdFirstSleep = true;
    auto& secondProbeFirstSleep = probe.holdSleep(2);
    controller->startMulticastProbe(2, 16, 2, 8);
    probe.asleep.get_future().wait();
    controller->stopMulticastProbe();
    // The old sender thread wakes, sees the stop and winds down while the new probe starts.
    probe.release.set_value();
    controller->startMulticastProbe(2, 16, 2, 8);
    secondProbeFirstSleep.asleep.get_future().wait();
    loop.runPending();  // the old thread's final report arrives after the new start

    EXPECT_TRUE(controller->probeRunning());
    {
        std::lock_guard lock(probe.mutex);
        // The old probe's start, the stop and its second stop, then the new probe's start.
        EXPECT_EQ(probe.senderEvents, (std::vector<std::string>{"start", "stop", "stop", "start"}));
    }
    const auto& log = controller->log();
    // The old thread's report arrives after the new start, and it logs no end line.
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& l) { return l.rfind("組播探測結束", 0) == 0; }), 0);

    // Ends the second probe so the join in finish() returns.
    controller->stopMulticastProbe();
    secondProbeFirstSleep.release.set_value();
    finish();
    EXPECT_FALSE(controller->probeRunning());
}

}  // namespace
}  // namespace kalvora::testing
