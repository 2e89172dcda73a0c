// The controller's broadcast session in virtual time: the real broadcaster on a capture service
// and encoders the test drives, links that record what the students are told.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/ControllerFixture.hpp"
#include "capture/ScreenBroadcaster.hpp"
#include "distribution/BroadcastRouter.hpp"
#include "ops/StressTestManager.hpp"
#include "platform/FakeScreenCapture.hpp"
#include "platform/dbus/DisplayKeepAlive.hpp"
#include "runtime/Clocks.hpp"
#include "support/FakeDesktopServices.hpp"
#include "support/RecordingEncoder.hpp"
#include "support/VirtualTimeBroadcaster.hpp"

namespace kalvora::testing {
namespace {

using protocol::CommandType;
using protocol::PeerNodeRole;

// Builds one controller per test on the shared ControllerTest loop and settings, with the real
// ScreenBroadcaster fed by the fake capture and two recording encoder logs. The clock lambda
// returns the loop's time, so advancing the loop is the only thing that moves durations, rechecks
// and throttles forward.
class BroadcastSession : public ControllerTest {
  protected:
    void SetUp() override {
        links = std::make_shared<FakeLinkFactory>();
        discovery = std::make_shared<FakeDiscovery>();
        broadcaster = capture::ScreenBroadcaster::create(
            virtualTimeBroadcasterOptions(loop, fake, primary, secondary));
        controller = app::TeacherViewModel::create({loop,
                                                    settings,
                                                    links,
                                                    discovery,
                                                    {"kalvora-teacher"},
                                                    [this] { return loop.now(); },
                                                    nullptr,
                                                    broadcaster,
                                                    nullptr,
                                                    nullptr,
                                                    keepAlive});
        // Running pending work once lets the steps queued during construction, such as the first
        // standby preview, finish before a test body looks.
        loop.runPending();
    }

    // Brings S1 to S<count> online and ticks each one. The final runPending delivers the
    // selections, so callers see them settled.
    std::vector<std::shared_ptr<FakeLink>> students(int count) {
        std::vector<std::shared_ptr<FakeLink>> out;
        for (int i = 1; i <= count; ++i) {
            out.push_back(online("S" + std::to_string(i)));
            controller->setSelected(idOf("S" + std::to_string(i)), true);
        }
        loop.runPending();
        return out;
    }

    // Shared with the broadcaster's options, so a test can refuse permission, empty the display
    // list or fail the running stream from outside.
    std::shared_ptr<platform::FakeScreenCapture> fake =
        std::make_shared<platform::FakeScreenCapture>();
    // Record what the broadcaster asks of its two encoders, such as started streams and keyframe
    // requests.
    std::shared_ptr<RecordingEncoder::Log> primary = std::make_shared<RecordingEncoder::Log>();
    std::shared_ptr<RecordingEncoder::Log> secondary = std::make_shared<RecordingEncoder::Log>();
    std::shared_ptr<capture::ScreenBroadcaster> broadcaster;
    // Counts begin and end calls on the backend while keepAlive counts holds; later checks expect
    // the backend to be driven only at the first hold and the last release.
    std::shared_ptr<CountingKeepAliveBackend> keepAwake =
        std::make_shared<CountingKeepAliveBackend>();
    std::shared_ptr<platform::DisplayKeepAlive> keepAlive =
        std::make_shared<platform::DisplayKeepAlive>(keepAwake);
};

TEST_F(BroadcastSession, RefusesWithoutSelectionOrOverTheDeviceLimit) {
    // With nothing ticked, the start is refused before any encoder starts.
    controller->startBroadcast();
    loop.runPending();
    EXPECT_EQ(controller->broadcastError(), "請先勾選至少一位學生再開始廣播");
    EXPECT_TRUE(logHas("⚠️ 無法開始廣播：請先勾選學生"));
    EXPECT_TRUE(primary->startList().empty());

    std::vector<app::StudentPeer> many;
    // 51 selected peers are one over the limit of 50, which the error text must name.
    for (int i = 0; i < 51; ++i) {
        app::StudentPeer p;
        p.id = "id" + std::to_string(i);
        p.name = "N" + std::to_string(i);
        p.isSelected = true;
        many.push_back(p);
    }
    // setPeers replaces the whole list, so the limit applies to selected peers however they
    // arrived.
    controller->setPeers(many);
    controller->startBroadcast();
    loop.runPending();
    ASSERT_TRUE(controller->broadcastError().has_value());
    EXPECT_NE(controller->broadcastError()->find("50"), std::string::npos)
        << *controller->broadcastError();
    EXPECT_FALSE(controller->broadcastActive());
    EXPECT_TRUE(primary->startList().empty());
}

TEST_F(BroadcastSession, ASessionThatRefusesCaptureShowsThePermissionPanelAndStartsNothing) {
    auto s = students(1);
    fake->permitted = false;  // a Wayland session without a granted capture backend
    controller->checkScreenRecordingPermission();
    EXPECT_FALSE(controller->hasScreenRecordingPermission());
    controller->startBroadcast();
    loop.runPending();
    EXPECT_FALSE(controller->broadcastActive());
    EXPECT_EQ(s[0]->count(CommandType::streamStart), 0u);
    EXPECT_TRUE(logHas("⚠️ 無法開始廣播：未授予螢幕錄製權限"));

    EXPECT_EQ(fake->permissionRequests(), 1) << "the refused start opens the portal dialog";

    // Granted later (the portal dialog): the recheck after the request brings the preview back.
    fake->grantOnRequest = true;
    // The fake grants on this second request. The result is read only after permissionRecheckDelay
    // of virtual time, when the controller rechecks.
    controller->requestScreenRecordingPermission();
    EXPECT_EQ(fake->permissionRequests(), 2);
    loop.advance(app::TeacherViewModel::permissionRecheckDelay);
    EXPECT_TRUE(controller->hasScreenRecordingPermission());
}

TEST_F(BroadcastSession, WhatTheCaptureCannotDoIsSaidOnceInTheLog) {
    auto s = students(1);
    fake->limitation = "the console's own window stays in the picture";
    // Two full start-stop cycles, so a limitation logged once per start would show up twice.
    for (int i = 0; i < 2; ++i) {
        controller->startBroadcast();
        loop.runPending();
        ASSERT_TRUE(controller->broadcastActive());
        controller->stopBroadcast();
        loop.runPending();
    }
    const auto& log = controller->log();
    EXPECT_EQ(
        std::count(log.begin(), log.end(), "ℹ️ the console's own window stays in the picture"),
        1);
}

TEST_F(BroadcastSession, UnicastStartTellsEveryTargetAndRunsTheDurationCounter) {
    auto s = students(2);
    controller->startBroadcast();
    // These are checked before runPending: students are told at startBroadcast itself, while
    // broadcastActive waits for the capture to run.
    for (const auto& link : s) {
        ASSERT_NE(link->last(CommandType::streamStart), nullptr);
        EXPECT_EQ(link->last(CommandType::streamStart)->payload, "unicast");
        // Machines that did not announce tag support are never given the media key.
        EXPECT_FALSE(link->last(CommandType::streamStart)->mediaKey);
    }
    EXPECT_FALSE(controller->broadcastActive()) << "active before the capture ran";
    loop.runPending();
    EXPECT_TRUE(controller->broadcastActive());
    EXPECT_TRUE(controller->router().isActive());
    EXPECT_TRUE(logHas("開始廣播教師屏幕（畫質：高 · 1920×1080 @60fps · 目標 2 台）"));
    EXPECT_EQ(controller->streamResolutionText(), "1920×1080 (60fps)");
    // Three virtual seconds give a duration of exactly 3, because the controller's clock is the
    // loop's.
    loop.advance(3.0);
    EXPECT_EQ(controller->broadcastDuration(), 3);

    controller->stopBroadcast();
    loop.runPending();
    for (const auto& link : s)
        EXPECT_EQ(link->count(CommandType::streamStop), 1u);
    EXPECT_FALSE(controller->broadcastActive());
    EXPECT_FALSE(controller->router().isActive());
    EXPECT_EQ(controller->broadcastDuration(), 0);
    EXPECT_TRUE(logHas("已停止廣播"));
    // After stopping, the resolution text returns to its idle value.
    EXPECT_EQ(controller->streamResolutionText(), "Native Adaptive");
}

TEST_F(BroadcastSession, LateJoinerGetsStreamStartAndTwoKeyframesAndDeselectedGetsStreamStop) {
    auto s = students(2);
    auto late = online("Late");
    controller->startBroadcast();
    loop.runPending();
    // A machine that is online but not ticked gets nothing when the broadcast starts.
    EXPECT_EQ(late->count(CommandType::streamStart), 0u);

    const int before = primary->keyframeRequests;
    controller->setSelected(idOf("Late"), true);
    loop.runPending();
    EXPECT_EQ(late->count(CommandType::streamStart), 1u);
    // Ticking during a broadcast sends the start and asks the encoder for one keyframe at once.
    EXPECT_EQ(primary->keyframeRequests, before + 1);
    // The broadcaster repeats a keyframe request it owes to its next picture when it encodes
    // the change once more (counted by the encoder too); the controller's own second request
    // comes at 0.15 s, not sooner.
    loop.advance(0.1);
    // 0.1 plus 0.06 is 0.16 s, just past the controller's second request at 0.15 s, so exactly one
    // more request falls in this window.
    const int beforeSecond = primary->keyframeRequests;
    loop.advance(0.06);
    EXPECT_EQ(primary->keyframeRequests, beforeSecond + 1);

    // Unticking S1 stops only S1 and drops it from the active set; S2 keeps streaming.
    controller->setSelected(idOf("S1"), false);
    loop.runPending();
    EXPECT_EQ(s[0]->count(CommandType::streamStop), 1u);
    EXPECT_EQ(s[1]->count(CommandType::streamStop), 0u);
    EXPECT_EQ(controller->activeStreamingIDs().count(idOf("S1")), 0u);
}

TEST_F(BroadcastSession, QualityChangeRestartsOnlyARunningBroadcast) {
    auto s = students(1);
    // While idle, a quality change is logged but starts no encoder.
    controller->setBroadcastQuality(capture::BroadcastQuality::low);
    loop.runPending();
    EXPECT_TRUE(logHas("廣播畫質切換為「低」"));
    EXPECT_TRUE(primary->startList().empty());

    controller->startBroadcast();
    loop.runPending();
    // Clearing sent leaves only the commands the quality change caused, so the first start cannot
    // confuse the order check.
    s[0]->sent.clear();
    controller->setBroadcastQuality(capture::BroadcastQuality::mid);
    loop.runPending();
    const auto types = s[0]->sentTypes();
    const auto stop = std::find(types.begin(), types.end(), CommandType::streamStop);
    const auto start = std::find(types.begin(), types.end(), CommandType::streamStart);
    ASSERT_NE(stop, types.end());
    ASSERT_NE(start, types.end());
    EXPECT_LT(stop - types.begin(), start - types.begin());
    EXPECT_TRUE(controller->broadcastActive());
    // The restart sends stop then start, and the encoder has now been started twice.
    EXPECT_EQ(primary->startList().size(), 2u);
}

TEST_F(BroadcastSession, CaptureFailureTearsTheBroadcastDown) {
    auto s = students(1);
    controller->startBroadcast();
    loop.runPending();
    ASSERT_TRUE(controller->broadcastActive());
    // Failing the running stream tears the broadcast down: the student gets one stop, and the
    // error is logged.
    fake->failStream("顯示器已移除");
    loop.runPending();
    EXPECT_FALSE(controller->broadcastActive());
    EXPECT_EQ(s[0]->count(CommandType::streamStop), 1u);
    ASSERT_TRUE(controller->broadcastError().has_value());
    EXPECT_TRUE(logHas("廣播錯誤：" + *controller->broadcastError()));
    EXPECT_EQ(controller->stressTest().faultCount(), 0) << "no stress test runs";
}

TEST_F(BroadcastSession, StartFailureReportsAndLeavesNothingRunning) {
    auto s = students(1);
    // An empty display list makes the start fail in the capture. The students were already told to
    // start by then (see the unicast test), so each receives one stop.
    fake->displays.clear();
    controller->startBroadcast();
    loop.runPending();
    EXPECT_FALSE(controller->broadcastActive());
    EXPECT_EQ(controller->broadcastError(), "未找到可廣播的顯示器。");
    EXPECT_TRUE(logHas("廣播錯誤：未找到可廣播的顯示器。"));
    EXPECT_EQ(s[0]->count(CommandType::streamStop), 1u);
    EXPECT_TRUE(controller->activeStreamingIDs().empty());
}

TEST_F(BroadcastSession, TwoRelaysTurnAUdpBroadcastIntoTheRelayTree) {
    // UDP mode with two ticked relays routes through the relay tree instead of multicast. Only the
    // relays get the unicast start, and the students hear nothing directly.
    controller->setTransportMode(app::TransportMode::udp);
    auto r1 = online("R1", PeerNodeRole::relay);
    auto r2 = online("R2", PeerNodeRole::relay);
    auto s = students(3);
    controller->setSelected(idOf("R1"), true);
    controller->setSelected(idOf("R2"), true);
    loop.runPending();
    controller->startBroadcast();
    loop.runPending();
    ASSERT_TRUE(controller->broadcastActive());
    EXPECT_EQ(r1->last(CommandType::streamStart)->payload, "unicast");
    EXPECT_EQ(r2->last(CommandType::streamStart)->payload, "unicast");
    for (const auto& link : s)
        EXPECT_EQ(link->count(CommandType::streamStart), 0u);
    EXPECT_FALSE(controller->router().multicastVideo().isSending());
    const auto targets = controller->routerTargets();
    EXPECT_TRUE(targets.useRelayKVT2);
    EXPECT_FALSE(targets.useMulticast);
    EXPECT_EQ(targets.primaryTargets.size(), 2u);
    controller->stopBroadcast();
    loop.runPending();
}

TEST_F(BroadcastSession, DisplaysAreListedAndASwitchWhileBroadcastingTellsTheStudents) {
    // Two displays with ids 1 and 2. selectDisplay takes an index into availableDisplays, so index
    // 1 is the display with id 2.
    fake->displays = {{1, "A", 0, 0, 1920, 1080, true}, {2, "B", 1920, 0, 1280, 1024, false}};
    controller->refreshDisplays();
    loop.runPending();
    ASSERT_EQ(controller->availableDisplays().size(), 2u);
    auto s = students(1);
    controller->startBroadcast();
    loop.runPending();
    // Switching while broadcasting sends the student a switchDisplay command and points the
    // capture at the new display's id.
    controller->selectDisplay(1);
    loop.runPending();
    EXPECT_EQ(s[0]->last(CommandType::switchDisplay)->payload, "1,2");
    EXPECT_TRUE(logHas("已切換廣播顯示器至：顯示器 2"));
    EXPECT_EQ(fake->latestStream()->filter.displayID, 2u);
    // Index 5 is past the two listed displays, so the selection stays at 1.
    controller->selectDisplay(5);  // ignored
    EXPECT_EQ(controller->selectedDisplayIndex(), 1);
}

TEST_F(BroadcastSession, StandbyPreviewRunsWhileIdleAndStopsForTheBroadcast) {
    // Construction started the standby loop: a preview came at once and comes every 2 s.
    EXPECT_TRUE(controller->previewImage());
    EXPECT_EQ(controller->previewImage()->width, 720);
    EXPECT_EQ(controller->previewImage()->height, 404);
    // Standby opens a screenshot stream every 2 s, so 4 virtual seconds add two streams.
    const int streams = fake->streamsMade();
    loop.advance(4.0);
    EXPECT_EQ(fake->streamsMade(), streams + 2);

    auto s = students(1);
    controller->startBroadcast();
    loop.runPending();
    const int during = fake->streamsMade();
    loop.advance(4.0);
    EXPECT_EQ(fake->streamsMade(), during) << "standby screenshots during a broadcast";
}

// A multicast broadcast sends real datagrams: only inside the private network namespace.
TEST_F(BroadcastSession, MulticastStartSendsTheMulticastWordAndStartsTheSender) {
    // Real multicast datagrams are sent only under the netns script, which sets this variable.
    if (std::getenv("KALVORA_NETNS_A_ADDR") == nullptr)
        GTEST_SKIP() << "runs inside scripts/netns only";
    controller->setTransportMode(app::TransportMode::udp);
    auto s = students(2);
    controller->startBroadcast();
    loop.runPending();
    for (const auto& link : s)
        EXPECT_EQ(link->last(CommandType::streamStart)->payload, "multicast");
    EXPECT_TRUE(controller->router().multicastVideo().isSending());
    EXPECT_TRUE(controller->routerTargets().useMulticast);
    controller->stopBroadcast();
    loop.runPending();
    EXPECT_FALSE(controller->router().multicastVideo().isSending());
}

TEST_F(BroadcastSession, ABroadcastAndAStressTestEachHoldTheDisplayAwakeOnce) {
    auto s = students(1);
    controller->startBroadcast();
    loop.runPending();
    // One hold for the broadcast.
    EXPECT_EQ(keepAlive->refCount(), 1);
    controller->setBroadcastQuality(capture::BroadcastQuality::mid);  // a restart keeps its hold
    controller->startBroadcast();                                     // and so does a second start
    loop.runPending();
    EXPECT_EQ(keepAlive->refCount(), 1);

    controller->stressTest().startTest(ops::StressTestTarget::tenMinutes);
    loop.runPending();
    // The stress test adds its own hold, making two.
    EXPECT_EQ(keepAlive->refCount(), 2);
    controller->stopBroadcast();
    loop.runPending();
    EXPECT_EQ(keepAlive->refCount(), 1) << "the stress test still holds";
    controller->stressTest().stopTest();
    // stopTest releases without runPending, so the release is synchronous. The backend saw one
    // begin and one end, since it is driven only at the first hold and the last release.
    EXPECT_EQ(keepAlive->refCount(), 0);
    EXPECT_EQ(keepAwake->begun, 1);
    EXPECT_EQ(keepAwake->ended, 1);

    // A capture that fails mid-broadcast gives its hold back as well.
    controller->startBroadcast();
    loop.runPending();
    ASSERT_TRUE(controller->broadcastActive());
    fake->failStream("顯示器已移除");
    loop.runPending();
    // The failure path gives back the broadcast's hold, and the backend sees its second end.
    EXPECT_EQ(keepAlive->refCount(), 0);
    EXPECT_EQ(keepAwake->ended, 2);
}

// Multicast parity in a running broadcast. The group points at loopback, so the frames the
// broadcast sends never leave this machine and the test runs outside the namespace.
class MulticastParity : public BroadcastSession {
  protected:
    // Points the multicast group at loopback before switching to UDP and starting, so the sender
    // uses it from the first frame.
    std::vector<std::shared_ptr<FakeLink>> multicastClass(int count) {
        settings.setString(distribution::MulticastTransport::groupSettingKey, "127.0.0.1");
        controller->setTransportMode(app::TransportMode::udp);
        auto s = students(count);
        controller->startBroadcast();
        loop.runPending();
        EXPECT_TRUE(controller->broadcastActive());
        return s;
    }
    // Reads the layout the running multicast sender uses, not the controller's choice, so tests
    // see what actually goes out.
    distribution::MulticastFec::ParityLayout sent() {
        return controller->router().multicastVideo().parityLayout();
    }
    // rfind from position 0 can only match at the start, so this is a prefix test.
    bool logStartsWith(const std::string& prefix) const {
        const auto& log = controller->log();
        return std::any_of(log.begin(), log.end(),
                           [&](const auto& line) { return line.rfind(prefix, 0) == 0; });
    }
    // Counts the log lines announcing an FEC change, to see how many the throttle let through.
    std::size_t parityLines() const {
        const auto& log = controller->log();
        return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [](const auto& line) {
            return line.rfind("多播 FEC 已調整為 ", 0) == 0;
        }));
    }
    static protocol::CommandMessage keyframeRequest() {
        return protocol::CommandMessage(CommandType::requestKeyframe);
    }

    // The layout a multicast broadcast starts with and returns to after quiet periods.
    const distribution::MulticastFec::ParityLayout standard{8, 8};
};

TEST_F(MulticastParity, MulticastStudentsReportingLossesStrengthenTheStreamAndQuietWeakensIt) {
    auto s = multicastClass(4);
    // Ten quiet seconds leave both the layout and the log unchanged.
    loop.advance(10);
    EXPECT_EQ(sent(), standard);
    EXPECT_EQ(parityLines(), 0u);

    // Keyframe requests from two of the four multicast students count as loss and strengthen the
    // layout without restarting the stream.
    s[0]->reply(keyframeRequest());
    s[1]->reply(keyframeRequest());
    loop.runPending();
    const auto stronger = sent();
    EXPECT_NE(stronger, standard);
    EXPECT_EQ(controller->parityLayout(), stronger);
    EXPECT_TRUE(logStartsWith("多播 FEC 已調整為 4+2（估計遺失率 0."));
    EXPECT_EQ(s[0]->count(CommandType::streamStart), 1u) << "no restart";

    // A probe report of loss at the stream's rate: the strongest at once; the log line waits
    // out its throttle and then names the strength reached.
    s[2]->reply(protocol::CommandMessage(CommandType::multicastProbeReport, "", "",
                                         "階段 4 Mbps：收到 3.80 Mbps，遺失 3.1%（320 包）"));
    // A probe report of 3.1% loss moves straight to the strongest layout. The line count stays at
    // 1 because the throttle holds the new line back.
    loop.runPending();
    EXPECT_EQ(sent(), (distribution::MulticastFec::ParityLayout{2, 1}));
    EXPECT_EQ(parityLines(), 1u);
    loop.advance(app::TeacherViewModel::parityLogThrottle);
    EXPECT_TRUE(logHas("多播 FEC 已調整為 2+2（估計遺失率 3.1%）"));

    // Quiet streaming: one step down a minute, back to 8+1.
    loop.advance(distribution::ParityPolicy::baseQuietSeconds);
    // Each baseQuietSeconds without loss steps one level weaker: first back to the layout after
    // the two requests, then to standard.
    EXPECT_EQ(sent(), stronger);
    loop.advance(distribution::ParityPolicy::baseQuietSeconds);
    EXPECT_EQ(sent(), standard);
    EXPECT_TRUE(logHas("多播 FEC 已調整為 8+1（估計遺失率 0.0%）"));
}

TEST_F(MulticastParity, UnicastKeyframeRequestsLeaveItAlone) {
    // Default transport, no UDP: keyframe requests from unicast students are not read as multicast
    // loss.
    auto s = students(3);
    controller->startBroadcast();
    loop.runPending();
    // Five rounds two seconds apart, with all three students asking each time.
    for (int round = 0; round < 5; ++round) {
        loop.advance(2);
        for (const auto& link : s)
            link->reply(keyframeRequest());
        loop.runPending();
    }
    EXPECT_EQ(controller->parityLayout(), standard);
    // The estimated loss stays 0, so the automatic policy has nothing to act on.
    EXPECT_EQ(controller->estimatedMulticastLoss(), 0);
}

TEST_F(MulticastParity, TheSettingOverridesAndReachesARunningStreamWithoutARestart) {
    // Automatic is the choice before anything is set.
    EXPECT_EQ(controller->parityChoice(), distribution::ParityChoice::automatic);
    auto s = multicastClass(2);
    // A fixed choice reaches the running sender at once and is written to settings.
    controller->setParityChoice(distribution::ParityChoice::runs4x1);
    EXPECT_EQ(sent(), (distribution::MulticastFec::ParityLayout{4, 4}));
    EXPECT_TRUE(logHas("多播 FEC 設定為「4+1（25%）」"));
    EXPECT_EQ(settings.string(distribution::ParitySetting::settingKey), "4+1");
    // Losses reported under a fixed strength change nothing that is sent.
    loop.advance(5);
    // Under a fixed choice these requests change neither what is sent nor the log, and no student
    // is restarted.
    s[0]->reply(keyframeRequest());
    s[1]->reply(keyframeRequest());
    loop.runPending();
    EXPECT_EQ(sent(), (distribution::MulticastFec::ParityLayout{4, 4}));
    EXPECT_EQ(parityLines(), 0u);
    for (const auto& link : s)
        EXPECT_EQ(link->count(CommandType::streamStart), 1u);

    // A value stored by something else reaches the stream at the next tick; an unknown one reads
    // as automatic.
    settings.setString(distribution::ParitySetting::settingKey, "8+2");
    // A value written to settings from outside the controller is picked up at the next parityTick.
    loop.advance(app::TeacherViewModel::parityTick);
    EXPECT_EQ(sent(), (distribution::MulticastFec::ParityLayout{8, 4}));
    // An unreadable value falls back to automatic, and the sender follows the controller's layout
    // again.
    settings.setString(distribution::ParitySetting::settingKey, "lots");
    loop.advance(app::TeacherViewModel::parityTick);
    EXPECT_EQ(controller->parityChoice(), distribution::ParityChoice::automatic);
    EXPECT_EQ(sent(), controller->parityLayout());
}

// A desk of ours behind a relay takes its picture from the relay only, with the broadcast's key:
// its own stream start, signed for it, says both; it hears again when it moves off the relay.
TEST_F(BroadcastSession, ADeskOfOursBehindARelayIsToldWhereItsPictureComesFrom) {
    // The signer supplies the key the controller signs with; the guard below checks the desk's
    // start against its public key.
    kalvora::testing::ProcessSigner signer;
    // classBehindARelay yields the relay R-1, one of our desks behind it, and a plain machine
    // behind it.
    const auto [relay, desk, plain] = classBehindARelay();
    controller->startBroadcast();
    loop.runPending();
    ASSERT_EQ(controller->activeRelayIDs(), std::vector<std::string>{idOf("R-1")});
    ASSERT_EQ(desk->count(CommandType::streamStart), 1U);
    const auto start = *desk->last(CommandType::streamStart);
    EXPECT_EQ(start.upstreamRelay, "node-R-1");
    EXPECT_TRUE(start.mediaKey);
    // The desk and its relay carry the same media key.
    EXPECT_EQ(relay->last(CommandType::streamStart)->mediaKey, start.mediaKey);
    protocol::TeacherSignature::TeacherMessageGuard guard(signer.publicKey());
    // The start is checked as addressed to S-0 at the current wall time, and it must be accepted.
    EXPECT_EQ(guard.check(start, recipientOf("S-0"), runtime::Clocks::wallUnixSeconds()),
              protocol::TeacherSignature::Verdict::accepted);
    EXPECT_EQ(plain->count(CommandType::streamStart), 0U) << "its relay passes the start on";

    // Losing the relay sends the desk a second start with no upstream relay.
    relay->lose();
    loop.runPending();
    ASSERT_EQ(desk->count(CommandType::streamStart), 2U);
    EXPECT_FALSE(desk->last(CommandType::streamStart)->upstreamRelay);
    controller->stopBroadcast();
    // This is checked without runPending, so the stop is sent within stopBroadcast itself.
    EXPECT_EQ(desk->sentTypes().back(), CommandType::streamStop);
}

}  // namespace
}  // namespace kalvora::testing
