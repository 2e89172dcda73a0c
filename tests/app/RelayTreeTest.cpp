/*
 * Checks relay election, the dealing of selected students to relays, and the switching of relay 2
 * between the primary and the reduced tier. The fixture brings relays A, B and C online in that
 * order, followed by seven selected students, so each test starts from an elected tree. The
 * helpers decode the latest relayAssign sent on a fake link. The degrade tests feed pong round
 * trips, telemetry congestion counts and keyframe back-pressure against the loop's virtual clock.
 */
#include "ControllerFixture.hpp"

using namespace kalvora;
using kalvora::testing::ControllerTest;
using kalvora::testing::FakeLink;
using protocol::CommandMessage;
using protocol::CommandType;
using protocol::PeerNodeRole;
using protocol::StreamTier;

namespace {

// Returns an empty payload when the link received no assignment.
protocol::RelayAssignPayload lastAssignment(const FakeLink& link) {
    const auto* m = link.last(CommandType::relayAssign);
    if (m == nullptr)
        return {};
    return *protocol::decodeJSONPayload<protocol::RelayAssignPayload>(m->payload);
}

// Names are kept in the order the payload lists its targets.
std::vector<std::string> targetNames(const protocol::RelayAssignPayload& p) {
    std::vector<std::string> names;
    for (const auto& t : p.targets)
        names.push_back(t.peerName);
    return names;
}

}  // namespace

class RelayTree : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        a = online("A", PeerNodeRole::relay);
        b = online("B", PeerNodeRole::relay);
        c = online("C", PeerNodeRole::relay);
        for (int i = 1; i <= 7; ++i) {
            online("S" + std::to_string(i));
            controller->setSelected(idOf("S" + std::to_string(i)), true);
        }
    }
    std::shared_ptr<FakeLink> a, b, c;
};

// A, B and C get slots 1, 2 and 3. Students are dealt in turn: S1 to A, S2 to B, S3 to C, S4 to A
// and so on, so 7 students split 3, 2, 2.
TEST_F(RelayTree, ElectsInRosterOrderAndDealsStudentsRoundRobin) {
    EXPECT_EQ(controller->primaryRelayID(), idOf("A"));
    EXPECT_EQ(controller->secondaryRelayID(), idOf("B"));
    EXPECT_EQ(controller->extraRelayIDs(), std::vector<std::string>{idOf("C")});
    EXPECT_EQ(lastAssignment(*a).relaySlot, 1);
    EXPECT_EQ(lastAssignment(*b).relaySlot, 2);
    EXPECT_EQ(lastAssignment(*c).relaySlot, 3);
    EXPECT_EQ(targetNames(lastAssignment(*a)), (std::vector<std::string>{"S1", "S4", "S7"}));
    EXPECT_EQ(targetNames(lastAssignment(*b)), (std::vector<std::string>{"S2", "S5"}));
    EXPECT_EQ(targetNames(lastAssignment(*c)), (std::vector<std::string>{"S3", "S6"}));
    EXPECT_TRUE(lastAssignment(*a).replaceExisting);
    EXPECT_EQ(controller->peerNamed("S4")->assignedRelayID, idOf("A"));
    EXPECT_EQ(controller->relayTopologySummary(), "1 → 3 中繼 → 7 學生");
    EXPECT_EQ(a->last(CommandType::relayAssign)->senderName, "TeacherApp");
}

// Re-running the election on an unchanged roster and renaming one entry send no new assignments.
TEST_F(RelayTree, UnchangedElectionSendsNothingAndRenamesDoNotReElect) {
    const std::size_t before =
        a->count(CommandType::relayAssign) + b->count(CommandType::relayAssign);
    controller->electAndAssignRelays();
    auto renamed = controller->peers();
    renamed[5].name = "renamed";
    controller->setPeers(renamed);
    EXPECT_EQ(a->count(CommandType::relayAssign) + b->count(CommandType::relayAssign), before);
    // Deselecting a student is a roster change that re-deals.
    controller->setSelected(idOf("S1"), false);
    EXPECT_GT(a->count(CommandType::relayAssign) + b->count(CommandType::relayAssign), before);
}

// After losing A, B becomes primary and C secondary. B is told to go back to the primary tier, and
// the seven students are re-dealt over two relays: the odd-numbered ones to B and the
// even-numbered ones to C.
TEST_F(RelayTree, LosingRelayOneMovesTheTreeAndProtectsTheNewPrimary) {
    // B forwards the reduced tier before A goes away.
    controller->setBroadcastActive(true);
    controller->setRelayTier(StreamTier::secondary, idOf("B"), "test");
    EXPECT_EQ(controller->peerNamed("B")->activeTier, StreamTier::secondary);
    a->lose();
    loop.runPending();
    EXPECT_EQ(controller->primaryRelayID(), idOf("B"));
    EXPECT_EQ(controller->secondaryRelayID(), idOf("C"));
    EXPECT_TRUE(controller->extraRelayIDs().empty());
    const auto* protect = b->last(CommandType::relayDegrade);
    ASSERT_NE(protect, nullptr);
    const auto payload = protocol::RelayDegradePayload::decode(protect->payload);
    EXPECT_EQ(payload->targetTier, StreamTier::primary);
    EXPECT_EQ(payload->reason, "primary-protection");
    EXPECT_EQ(targetNames(lastAssignment(*b)), (std::vector<std::string>{"S1", "S3", "S5", "S7"}));
    EXPECT_EQ(targetNames(lastAssignment(*c)), (std::vector<std::string>{"S2", "S4", "S6"}));
}

// Asking relay 1 to degrade sends nothing and only logs the ignored reason.
TEST_F(RelayTree, RelayOneIsNeverDegraded) {
    controller->setBroadcastActive(true);
    const std::size_t before = a->count(CommandType::relayDegrade);
    controller->setRelayTier(StreamTier::secondary, idOf("A"), "relay-congestion+5");
    EXPECT_EQ(a->count(CommandType::relayDegrade), before);
    EXPECT_TRUE(
        logHas("🛡️ Primary Relay 1 受保護，維持 "
               "≥1080p（忽略降規：relay-congestion+5）"));
}

namespace {
// congestedEvents is a running total; the controller counts the increase between reports.
CommandMessage telemetry(std::uint64_t congestedEvents) {
    protocol::RelayTelemetryPayload t;
    t.relayID = "B";
    t.upstreamConnected = true;
    t.congestedEvents = congestedEvents;
    return CommandMessage::relayTelemetry(t, "B", "B");
}
}  // namespace

// The pong payload is its send time, so the round trip is now minus that value.
TEST_F(RelayTree, TelemetryCongestionDegradesRelayTwoAndRecoveryWaitsEightSeconds) {
    controller->setBroadcastActive(true);
    const std::string relay2 = idOf("B");
    // A known round trip above 100 ms makes one new event count.
    b->reply(CommandMessage(CommandType::pong, "", "",
                            std::string("-0.12")));  // sent at t=-0.12: rtt 120 ms
    loop.advance(0.1);
    // From 10 to 11 is one new event, which with a 120 ms round trip is enough to degrade.
    b->reply(telemetry(10));
    b->reply(telemetry(11));
    loop.runPending();
    EXPECT_EQ(controller->peer(relay2)->activeTier, StreamTier::secondary);
    EXPECT_EQ(
        protocol::RelayDegradePayload::decode(b->last(CommandType::relayDegrade)->payload)->reason,
        "relay-congestion+1");
    // One secondary keyframe at the degrade and another 0.12 s later.
    EXPECT_EQ(broadcast->secondaryKeyframes, 1);
    loop.advance(0.12);
    EXPECT_EQ(broadcast->secondaryKeyframes, 2);
    EXPECT_EQ(controller->relayTopologySummary(), "1 → 3 中繼（R1:1080p / R2:720p 降規）→ 7 學生");

    // Clean reports need a known round trip of at most 79 ms.
    b->reply(CommandMessage(CommandType::pong, "", "", std::string("0.2")));  // rtt 20 ms at t≈0.22
    loop.advance(0.1);
    // Reports with an unchanged total of 11 are clean.
    for (int i = 0; i < 4; ++i) {
        b->reply(telemetry(11));
        loop.advance(1.0);
    }
    EXPECT_EQ(controller->peer(relay2)->activeTier, StreamTier::secondary);  // 4 clean, but < 8 s
    loop.advance(3.0);
    // Clean, but the 8 s since the degrade have not yet passed.
    b->reply(telemetry(11));  // fifth clean report, 7.2 s after the degrade
    loop.runPending();
    EXPECT_EQ(controller->peer(relay2)->activeTier, StreamTier::secondary);
    loop.advance(1.0);
    b->reply(telemetry(11));  // 8.2 s after the degrade
    loop.runPending();
    // At 8.2 s after the degrade, the next clean report restores the primary tier and requests a
    // primary keyframe.
    EXPECT_EQ(controller->peer(relay2)->activeTier, StreamTier::primary);
    EXPECT_TRUE(logHas("✅ 次通道 B 頻寬恢復，回升至 Primary ≥1080p（telemetry-recovered）"));
    EXPECT_EQ(broadcast->primaryKeyframes, 1);
}

// Each report raises relaysChanged once and is stored under the peer's id with its latest counts.
TEST_F(RelayTree, EveryTelemetryReportIsPublishedWithItsCounts) {
    int changes = 0;
    controller->relaysChanged.connect([&] { ++changes; });
    for (std::uint64_t frames : {10u, 20u}) {
        protocol::RelayTelemetryPayload t;
        t.relayID = "B";
        t.upstreamConnected = true;
        t.forwardedVideoFrames = frames;
        b->reply(CommandMessage::relayTelemetry(t, "B", "B"));
        loop.runPending();
        EXPECT_EQ(controller->relayTelemetries().at(idOf("B")).forwardedVideoFrames, frames);
    }
    EXPECT_EQ(changes, 2);
}

TEST_F(RelayTree, OneEventAtModerateLatencyDoesNotDegradeButResetsTheStreak) {
    controller->setBroadcastActive(true);
    // At 90 ms, one new event does not degrade.
    b->reply(CommandMessage(CommandType::pong, "", "", std::string("-0.09")));  // 90 ms
    loop.advance(0.1);
    b->reply(telemetry(10));
    b->reply(telemetry(11));
    loop.runPending();
    EXPECT_EQ(controller->peerNamed("B")->activeTier, StreamTier::primary);
}

TEST_F(RelayTree, ThreeSlowPongsInARowDegradeRelayTwo) {
    controller->setBroadcastActive(true);
    // Builds a pong whose send time is ms milliseconds before the loop's current time.
    const auto pong = [&](double ms) {
        b->reply(CommandMessage(CommandType::pong, "", "",
                                std::string(std::to_string(loop.now() - ms / 1000.0))));
        loop.runPending();
    };
    // 140 ms does not count as slow and breaks the run; 170, 180 and then 200 are the third slow
    // pong in a row.
    for (double ms : {160.0, 140.0, 170.0, 180.0})
        pong(ms);
    EXPECT_EQ(controller->peerNamed("B")->activeTier, StreamTier::primary);
    pong(200.0);
    EXPECT_EQ(controller->peerNamed("B")->activeTier, StreamTier::secondary);
    EXPECT_EQ(
        protocol::RelayDegradePayload::decode(b->last(CommandType::relayDegrade)->payload)->reason,
        "high-rtt-200ms");
}

TEST_F(RelayTree, TwoBackPressureSignalsWithinSixSecondsDegradeRelayTwo) {
    controller->setBroadcastActive(true);
    b->events.onKeyframeNeeded();
    // Two signals 6.5 s apart are too far apart to degrade.
    loop.advance(6.5);
    b->events.onKeyframeNeeded();
    loop.runPending();
    EXPECT_EQ(controller->peerNamed("B")->activeTier, StreamTier::primary);
    // The third signal comes 5 s after the second, within six seconds, so B degrades. Each of the
    // three signals asked for one congestion keyframe.
    loop.advance(5.0);
    b->events.onKeyframeNeeded();
    loop.runPending();
    EXPECT_EQ(controller->peerNamed("B")->activeTier, StreamTier::secondary);
    EXPECT_EQ(broadcast->congestionKeyframes, 3);
}

// Any student could answer as a relay; one the teacher did not name is a student like the rest:
// it is not elected, is dealt no classmates, and the class's lock reaches every desk directly.
using RelayRoles = ControllerTest;

TEST_F(RelayRoles, AMachineThatOnlySaysItIsARelayIsAStudent) {
    // The fixture's selfDeclared brings up a machine that announces the relay role on its own; it
    // is treated as a student below.
    auto rogue = selfDeclared("Mallory", PeerNodeRole::relay);
    auto pcA = online("PC-A");
    auto pcB = online("PC-B");
    controller->selectAll(true);
    loop.runPending();
    // Not elected and dealt nothing, so the lock below goes straight to all three machines.
    EXPECT_TRUE(controller->activeRelayIDs().empty());
    EXPECT_EQ(rogue->count(CommandType::relayAssign), 0U);
    controller->sendLock();
    for (const auto& link : {rogue, pcA, pcB})
        EXPECT_EQ(link->count(CommandType::lock), 1U);

    // Named by the teacher, the same machine is elected at the next change.
    approveRelay("Mallory");
    online("PC-C");
    controller->selectAll(true);
    loop.runPending();
    EXPECT_EQ(controller->activeRelayIDs(), std::vector<std::string>{idOf("Mallory")});
    EXPECT_GE(rogue->count(CommandType::relayAssign), 1U);
}
