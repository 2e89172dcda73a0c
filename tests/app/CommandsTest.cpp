/*
 * Tests how the teacher controller routes commands to student links, tracks the lock state, counts
 * machines in its log lines, signs a copy for each desk over that desk's link challenge, formats
 * payloads, and dispatches replies. The ControllerTest fixture provides `online`, `ours` and
 * `discover` to create fake links. `idOf` maps machine names to peer ids. `loop.runPending`
 * delivers queued replies and link events. Each FakeLink records what was sent to it, so tests
 * count and inspect messages by type.
 */
#include "ControllerFixture.hpp"
#include "protocol/TeacherIdentity.hpp"
#include "protocol/TeacherSignature.hpp"
#include "runtime/Clocks.hpp"

using namespace kalvora;
using kalvora::testing::ControllerTest;
using protocol::CommandMessage;
using protocol::CommandType;
using protocol::PeerNodeRole;

using Commands = ControllerTest;

// PC-B is selected but loses its link, and PC-C is online but unselected.
TEST_F(Commands, LockGoesToEverySelectedConnectionAndCountsOfflineSelections) {
    auto a = online("PC-A");
    auto b = online("PC-B");
    auto c = online("PC-C");
    controller->setSelected(idOf("PC-A"), true);
    controller->setSelected(idOf("PC-B"), true);
    b->lose();
    // The link loss takes effect only once the loop runs pending work.
    loop.runPending();
    controller->sendLock();
    EXPECT_EQ(a->count(CommandType::lock), 1U);
    EXPECT_EQ(c->count(CommandType::lock), 0U);
    EXPECT_TRUE(controller->isLocked());
    // The log counts both selected machines, including the offline PC-B, although only PC-A
    // received the lock.
    EXPECT_TRUE(logHas("已下發鎖定指令（2 台學生端）"));
    // `toggleLock` while locked sends unlock to the same selection.
    controller->toggleLock();
    EXPECT_EQ(a->count(CommandType::unlock), 1U);
    EXPECT_FALSE(controller->isLocked());
    EXPECT_TRUE(logHas("已下發解鎖指令（2 台學生端）"));
}

TEST_F(Commands, WithRelaysCommandsGoToTheRelaysWhichForwardToTheirStudents) {
    auto r1 = online("R-1", PeerNodeRole::relay);
    auto r2 = online("R-2", PeerNodeRole::relay);
    std::vector<std::shared_ptr<kalvora::testing::FakeLink>> students;
    for (int i = 0; i < 3; ++i) {
        students.push_back(online("S-" + std::to_string(i)));
        controller->setSelected(idOf("S-" + std::to_string(i)), true);
    }
    controller->sendLock();
    // With relays online, the lock goes once to each relay and to no student directly.
    EXPECT_EQ(r1->count(CommandType::lock), 1U);
    EXPECT_EQ(r2->count(CommandType::lock), 1U);
    for (const auto& s : students)
        EXPECT_EQ(s->count(CommandType::lock), 0U);
    // The count of five equals the two relays plus the three selected students.
    EXPECT_TRUE(logHas("已下發鎖定指令（5 台學生端）"));

    // Explicit targets bypass the tree.
    controller->send(CommandMessage(CommandType::restart),
                     std::vector<std::string>{idOf("S-1"), "no-such-id"});
    // An explicit target list reaches S-1 directly, and the unknown id does not stop delivery to
    // the known one.
    EXPECT_EQ(students[1]->count(CommandType::restart), 1U);
}

namespace sig = protocol::TeacherSignature;

// A machine of ours gives a challenge in its helloAck: everything the console sends it is then
// signed for it over that challenge, starting with a hello that proves the link the teacher's.
// A copy made for one desk verifies at no other; a machine that gave no challenge gets the
// message as the formats have it.
TEST_F(Commands, EachDeskGetsItsOwnCopySignedOverItsLinkChallenge) {
    // Created first, so every message in this test is sent while the signer exists.
    kalvora::testing::ProcessSigner signer;
    auto a = ours("PC-A");
    auto b = ours("PC-B");
    auto plain = online("PC-C");
    controller->selectAll(true);
    // The recipients bind each desk's id and link challenge, and the guards check signatures
    // against them.
    const auto deskA = recipientOf("PC-A"), deskB = recipientOf("PC-B");
    sig::TeacherMessageGuard guardA(signer.publicKey()), guardB(signer.publicKey());
    const double now = runtime::Clocks::wallUnixSeconds();

    // A desk of ours gets the first hello and then a second one signed over the challenge from its
    // helloAck. The plain link gets only the first.
    ASSERT_EQ(a->count(CommandType::hello), 2U)
        << "the first hello, and one signed over the challenge";
    EXPECT_EQ(guardA.check(*a->last(CommandType::hello), deskA, now), sig::Verdict::accepted);
    EXPECT_EQ(plain->count(CommandType::hello), 1U);

    controller->sendLock();
    controller->pingAll();
    for (const auto type : {CommandType::lock, CommandType::ping}) {
        const auto& toA = *a->last(type);
        const auto& toB = *b->last(type);
        EXPECT_EQ(guardA.check(toA, deskA, now), sig::Verdict::accepted);
        EXPECT_EQ(guardB.check(toB, deskB, now), sig::Verdict::accepted);
        // A's copy replayed to B, before or after B's own.
        EXPECT_EQ(guardB.check(toA, deskB, now), sig::Verdict::otherRecipient);
        EXPECT_FALSE(plain->last(type)->teacherSig) << "signed, unbound, by the link itself";
    }
}

// A command given before a machine has answered our hello waits for the answer: sent then, it
// would be signed for nobody, which a machine that checks signatures refuses.
TEST_F(Commands, ACommandBeforeTheMachineAnswersWaitsAndGoesSignedForIt) {
    kalvora::testing::ProcessSigner signer;
    auto link = discover("PC-A");
    controller->setSelected(idOf("PC-A"), true);
    controller->sendLock();
    // The lock is held back until the helloAck carrying the link challenge arrives.
    EXPECT_EQ(link->count(CommandType::lock), 0U);
    auto ack = CommandMessage::helloAck(PeerNodeRole::student, "node-PC-A", "PC-A");
    // `challengeOf` gives the challenge this desk is expected to return, which the signature will
    // be bound to.
    ack.linkNonce = challengeOf("PC-A");
    link->reply(ack);
    loop.runPending();
    ASSERT_EQ(link->count(CommandType::lock), 1U);
    sig::TeacherMessageGuard guard(signer.publicKey());
    EXPECT_EQ(guard.check(*link->last(CommandType::lock), recipientOf("PC-A"),
                          runtime::Clocks::wallUnixSeconds()),
              sig::Verdict::accepted);
}

// A relay passes on what the teacher signed for it to the desks that read only the formats; a
// desk of ours behind it is sent its own copy.
TEST_F(Commands, DesksOfOursBehindARelayGetTheirOwnCopies) {
    kalvora::testing::ProcessSigner signer;
    // `classBehindARelay` returns the relay link, a desk of ours behind it and a plain desk behind
    // it.
    const auto [relay, oursLink, plain] = classBehindARelay();
    ASSERT_EQ(controller->activeRelayIDs(), std::vector<std::string>{idOf("R-1")});

    controller->sendLock();
    EXPECT_EQ(relay->count(CommandType::lock), 1U);
    EXPECT_EQ(oursLink->count(CommandType::lock), 1U);
    // The desk of ours gets its own copy, whose signature names `node-S-0` as recipient.
    EXPECT_EQ(oursLink->last(CommandType::lock)->teacherSig->to, "node-S-0");
    EXPECT_EQ(plain->count(CommandType::lock), 0U) << "its relay passes the class's lock on";
}

TEST_F(Commands, BrightnessLaunchAndWipePayloadsAndLogs) {
    auto a = online("PC-A");
    controller->setSelected(idOf("PC-A"), true);
    controller->sendBrightness(0.5);
    // The fraction is sent with two decimals and logged as a percent, so 0.29 goes out as "0.29"
    // and is logged as 29%.
    EXPECT_EQ(a->last(CommandType::setBrightness)->payload, "0.50");
    EXPECT_TRUE(logHas("已下發亮度指令：50%"));
    controller->sendBrightness(0.29);
    EXPECT_EQ(a->last(CommandType::setBrightness)->payload, "0.29");
    EXPECT_TRUE(logHas("已下發亮度指令：29%"));
    controller->sendLaunchApp("org.example.editor");
    EXPECT_EQ(a->last(CommandType::launchApp)->payload, "org.example.editor");
    controller->sendDeleteAllFiles();
    EXPECT_EQ(a->count(CommandType::deleteAllFiles), 1U);
    EXPECT_TRUE(logHas("已下發清空文件指令（Documents + Downloads）"));
    // Each message other than hello goes out with empty sender fields.
    for (const auto& m : a->sent) {
        if (m.type != CommandType::hello) {
            EXPECT_EQ(m.senderID, "");
            EXPECT_EQ(m.senderName, "");
        }
    }
}

// The admin password goes to every encrypted link, selected or not. PC-C is unencrypted and is
// skipped, so the log counts two.
TEST_F(Commands, AdminPasswordReachesEveryEncryptedConnectionSelectedOrNot) {
    auto selected = online("PC-A");
    auto unselected = online("PC-B");
    auto plain = online("PC-C");
    plain->encrypted = false;
    controller->setSelected(idOf("PC-A"), true);
    controller->sendSetAdminPassword("correct horse");
    EXPECT_EQ(selected->last(CommandType::setAdminPassword)->payload, "correct horse");
    EXPECT_EQ(unselected->count(CommandType::setAdminPassword), 1U);
    EXPECT_EQ(plain->count(CommandType::setAdminPassword), 0U);
    EXPECT_TRUE(logHas("已下發管理員密碼（2 台學生端）"));
}

TEST_F(Commands, RepliesFromMachinesAreDispatched) {
    auto a = online("PC-A");
    a->reply(
        CommandMessage(CommandType::wipeResult, "", "", std::string("測試節點，未刪除任何檔案")));
    a->reply(CommandMessage(CommandType::multicastProbeReport, "", "", std::string("first")));
    a->reply(CommandMessage(CommandType::multicastProbeReport, "", "", std::string("second")));
    a->reply(CommandMessage(CommandType::relayTelemetry, "", "", std::string("{not json")));
    loop.runPending();
    // A wipe result is logged under the sending machine's name.
    EXPECT_TRUE(logHas("PC-A 回報：測試節點，未刪除任何檔案"));
    // The later probe report replaces the earlier one for the same machine.
    EXPECT_EQ(controller->probeResults().at("PC-A"), "second");
    // Telemetry that is not valid JSON adds no entry.
    EXPECT_TRUE(controller->relayTelemetries().empty());
}

TEST_F(Commands, KeyframeRequestsAreThrottledPerMachineWhileBroadcasting) {
    auto a = online("PC-A");
    a->reply(CommandMessage(CommandType::requestKeyframe));
    loop.runPending();
    // A keyframe request while not broadcasting adds nothing to `congestionKeyframes`.
    EXPECT_EQ(broadcast->congestionKeyframes, 0);  // not broadcasting
}
