// A relay given the teacher's key: only the teacher that signs takes the upstream, only its
// signed and fresh messages are acted on, and they reach the students as signed.
#include <gtest/gtest.h>

#include "protocol/TeacherIdentity.hpp"
#include "protocol/TeacherSignature.hpp"
#include "relay/RelayFixture.hpp"
#include "runtime/Clocks.hpp"

using namespace kalvora::testing;
using kalvora::protocol::CommandMessage;
using kalvora::protocol::CommandType;
using kalvora::protocol::PeerNodeRole;
using kalvora::protocol::TeacherIdentity;
namespace TeacherSignature = kalvora::protocol::TeacherSignature;

namespace {

class RelayTeacherKey : public RelayFixture {
  protected:
    void SetUp() override {
        auto options = relayEngineOptions();
        options.teacherKey = teacherIdentity.publicKey();
        makeEngine(std::move(options));
        engine->start();
    }

    // Messages are dated by the engine's clock, as a teacher's clock near it would date them.
    CommandMessage dated(CommandType type, std::optional<std::string> payload = std::nullopt,
                         std::string id = "teacher-1", std::string name = "Ms Lin") {
        return CommandMessage::withPIN(
            std::nullopt, type, std::move(id), std::move(name), std::move(payload),
            loop.now() - kalvora::runtime::Clocks::referenceDateUnixSeconds);
    }
    // Signed for the relay, over the challenge it gave `link` (in the hello it greets with).
    CommandMessage signedFor(const TestPeer& link, const TeacherIdentity& identity,
                             CommandMessage message) {
        const auto greeting = link.events->lastOf(CommandType::hello);
        EXPECT_TRUE(greeting && greeting->linkNonce);
        const TeacherSignature::Recipient relay{relayID,
                                                greeting ? greeting->linkNonce.value_or("") : "",
                                                link.connection->linkChannel(true)};
        EXPECT_TRUE(TeacherSignature::sign(message, identity, relay));
        return message;
    }
    CommandMessage teacherHello(const TestPeer& link, const TeacherIdentity& identity,
                                const std::string& name) {
        return signedFor(link, identity,
                         dated(CommandType::hello, std::string("teacher"), "teacher-1", name));
    }

    TeacherIdentity teacherIdentity = *TeacherIdentity::generate();
    TeacherIdentity studentIdentity = *TeacherIdentity::generate();
};

}  // namespace

TEST_F(RelayTeacherKey, OnlyAHelloSignedOverTheLinksChallengeTakesTheUpstream) {
    auto teacher = dialEngine();
    // A console that has not heard the challenge yet is answered with it and changes nothing.
    teacher.send(dated(CommandType::hello, std::string("teacher"), "teacher-1", "Ms Lin"));
    ASSERT_TRUE(teacher.events->waitForCommand(CommandType::helloAck));
    settleEngine();
    EXPECT_FALSE(engine->currentUpstreamName());
    EXPECT_EQ(teacher.events->lastOf(CommandType::helloAck)->linkNonce,
              teacher.events->lastOf(CommandType::hello)->linkNonce);
    const auto proof = teacherHello(teacher, teacherIdentity, "Ms Lin");
    teacher.send(proof);
    ASSERT_TRUE(teacher.events->waitForCommand(CommandType::helloAck, 2));
    settleEngine();
    EXPECT_EQ(engine->currentUpstreamName(), "Ms Lin");
    auto amy = connectStudent("s-amy", "Amy");

    // A classmate: unsigned (answered, nothing taken), signed with its own key over its own
    // link's challenge, and the teacher's own proof replayed on its link. The last two close.
    auto unsignedRogue = dialEngine();
    unsignedRogue.send(dated(CommandType::hello, std::string("teacher"), "rogue", "Teacher"));
    ASSERT_TRUE(unsignedRogue.events->waitForCommand(CommandType::helloAck));
    for (const bool replay : {false, true}) {
        auto rogue = dialEngine();
        rogue.send(replay ? proof : teacherHello(rogue, studentIdentity, "Teacher"));
        ASSERT_TRUE(rogue.events->waitForLoss());
        EXPECT_EQ(rogue.events->countOf(CommandType::helloAck), 0u);
    }
    settleEngine();
    EXPECT_EQ(engine->currentUpstreamName(), "Ms Lin");
    EXPECT_EQ(teacher.events->lostCount(), 0);
    EXPECT_TRUE(
        logged("⚠️ RelayEngine "
               "拒絕未通過教師簽章驗證的教師握手（wrong-key）：hello "
               "from=Teacher"));
    EXPECT_TRUE(
        logged("⚠️ RelayEngine "
               "拒絕未通過教師簽章驗證的教師握手（bad-signature）：hello "
               "from=Ms Lin"));

    // The teacher's lock signed for the relay reaches a student that reads only the formats.
    const auto lock =
        signedFor(teacher, teacherIdentity, dated(CommandType::lock, std::string("until-break")));
    teacher.send(lock);
    ASSERT_TRUE(amy.events->waitForCommand(CommandType::lock));
    EXPECT_EQ(amy.events->lastOf(CommandType::lock)->teacherSig, lock.teacherSig);

    // Replayed, unsigned, signed by someone else, or signed for another machine: not passed on.
    teacher.send(lock);
    teacher.send(dated(CommandType::unlock));
    teacher.send(signedFor(teacher, studentIdentity, dated(CommandType::unlock)));
    auto elsewhere = dated(CommandType::unlock);
    TeacherSignature::sign(elsewhere, teacherIdentity,
                           TeacherSignature::Recipient{"s-amy", "x", ""});
    teacher.send(elsewhere);
    teacher.send(signedFor(teacher, teacherIdentity, dated(CommandType::streamStop)));
    ASSERT_TRUE(amy.events->waitForCommand(CommandType::streamStop));
    EXPECT_EQ(amy.events->countOf(CommandType::lock), 1u);
    EXPECT_EQ(amy.events->countOf(CommandType::unlock), 0u);
    EXPECT_TRUE(logged(
        "⚠️ RelayEngine 拒絕未通過教師簽章驗證的教師指令（replayed）：lock "
        "from=Ms Lin"));
    EXPECT_TRUE(
        logged("⚠️ RelayEngine "
               "拒絕未通過教師簽章驗證的教師指令（unsigned）：unlock "
               "from=Ms Lin"));
}

// A student of ours behind the relay gave the relay a challenge of its own: the teacher sends it
// its own copies, so the relay passes it nothing the teacher signed for the relay, not even
// when it joins a locked class; a student that reads only the formats gets the relay's word.
TEST_F(RelayTeacherKey, StudentsOfOursBehindTheRelayGetNothingSignedForTheRelay) {
    auto teacher = dialEngine();
    teacher.send(teacherHello(teacher, teacherIdentity, "Ms Lin"));
    ASSERT_TRUE(teacher.events->waitForCommand(CommandType::helloAck));
    auto ours = dialEngine();
    auto greeting = CommandMessage::hello(PeerNodeRole::student, "s-ours", "Ours");
    greeting.linkNonce = "b3VyIG93biBjaGFsbGVuZ2U=";
    ours.send(greeting);
    ASSERT_TRUE(ours.events->waitForCommand(CommandType::helloAck));
    auto amy = connectStudent("s-amy", "Amy");
    teacher.send(signedFor(teacher, teacherIdentity, dated(CommandType::lock)));
    ASSERT_TRUE(amy.events->waitForCommand(CommandType::lock));
    auto ben = connectStudent("s-ben", "Ben");
    ASSERT_TRUE(ben.events->waitForCommand(CommandType::lock));
    EXPECT_FALSE(ben.events->lastOf(CommandType::lock)->teacherSig) << "the relay's own lock";
    settleEngine();
    EXPECT_EQ(ours.events->countOf(CommandType::lock), 0u);
}

TEST_F(RelayTeacherKey, WithoutAKeyTheRelayTakesAnyTeacherAndPassesSignaturesOnUnchanged) {
    makeEngine(relayEngineOptions());
    engine->start();
    auto teacher = connectTeacher("Ms Lin");  // unsigned, as before
    auto amy = connectStudent("s-amy", "Amy");
    const auto lock = signedFor(teacher, teacherIdentity, dated(CommandType::lock));
    teacher.send(lock);
    teacher.send(dated(CommandType::unlock));
    ASSERT_TRUE(amy.events->waitForCommand(CommandType::unlock));
    EXPECT_EQ(amy.events->lastOf(CommandType::lock)->teacherSig, lock.teacherSig);
}
