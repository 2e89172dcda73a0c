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
    CommandMessage signedBy(const TeacherIdentity& identity, CommandMessage message) {
        EXPECT_TRUE(TeacherSignature::sign(message, identity));
        return message;
    }
    CommandMessage teacherHello(const TeacherIdentity& identity, const std::string& name) {
        auto hello = dated(CommandType::hello, std::string("teacher"), "teacher-1", name);
        return signedBy(identity, hello);
    }

    TeacherIdentity teacherIdentity = *TeacherIdentity::generate();
    TeacherIdentity studentIdentity = *TeacherIdentity::generate();
};

}  // namespace

TEST_F(RelayTeacherKey, ForgedTeacherHellosAreRefusedAndTheTeacherKeepsItsClass) {
    auto teacher = dialEngine();
    teacher.send(teacherHello(teacherIdentity, "Ms Lin"));
    ASSERT_TRUE(teacher.events->waitForCommand(CommandType::helloAck));
    settleEngine();
    EXPECT_EQ(engine->currentUpstreamName(), "Ms Lin");
    auto amy = connectStudent("s-amy", "Amy");

    // A classmate holding the PIN claims to be the teacher: unsigned, then signed with its own key.
    for (const auto& forged :
         {dated(CommandType::hello, std::string("teacher"), "rogue", "Teacher"),
          teacherHello(studentIdentity, "Teacher")}) {
        auto rogue = dialEngine();
        rogue.send(forged);
        ASSERT_TRUE(rogue.events->waitForLoss());
        settleEngine();
        EXPECT_EQ(rogue.events->countOf(CommandType::helloAck), 0u);
        EXPECT_EQ(engine->currentUpstreamName(), "Ms Lin");
        EXPECT_EQ(teacher.events->lostCount(), 0);
    }

    // The teacher's signed lock reaches the student with its signature, which verifies there.
    const auto lock =
        signedBy(teacherIdentity, dated(CommandType::lock, std::string("until-break")));
    teacher.send(lock);
    ASSERT_TRUE(amy.events->waitForCommand(CommandType::lock));
    const auto received = *amy.events->lastOf(CommandType::lock);
    EXPECT_EQ(received.teacherSig, lock.teacherSig);
    TeacherSignature::TeacherMessageGuard desk(teacherIdentity.publicKey());
    EXPECT_EQ(desk.check(received, loop.now()), TeacherSignature::Verdict::accepted);

    // Replayed, unsigned or signed by someone else on the teacher's own link: not passed on.
    teacher.send(lock);
    teacher.send(dated(CommandType::unlock));
    teacher.send(signedBy(studentIdentity, dated(CommandType::unlock)));
    teacher.send(signedBy(teacherIdentity, dated(CommandType::streamStop)));
    ASSERT_TRUE(amy.events->waitForCommand(CommandType::streamStop));
    EXPECT_EQ(amy.events->countOf(CommandType::lock), 1u);
    EXPECT_EQ(amy.events->countOf(CommandType::unlock), 0u);
    EXPECT_TRUE(logged(
        "⚠️ RelayEngine 拒絕未通過教師簽章驗證的教師指令（replayed）：lock "
        "from=Ms "
        "Lin"));
    EXPECT_TRUE(
        logged("⚠️ RelayEngine "
               "拒絕未通過教師簽章驗證的教師指令（unsigned）：unlock "
               "from=Ms "
               "Lin"));
    EXPECT_TRUE(
        logged("⚠️ RelayEngine "
               "拒絕未通過教師簽章驗證的教師握手（wrong-key）：hello "
               "from=Teacher"));

    // A student joining the locked class is given the teacher's own signed lock, which its key
    // accepts, rather than one in the relay's name.
    auto ben = connectStudent("s-ben", "Ben");
    ASSERT_TRUE(ben.events->waitForCommand(CommandType::lock));
    EXPECT_EQ(ben.events->lastOf(CommandType::lock)->teacherSig, lock.teacherSig);
}

TEST_F(RelayTeacherKey, WithoutAKeyTheRelayTakesAnyTeacherAndPassesSignaturesOnUnchanged) {
    makeEngine(relayEngineOptions());
    engine->start();
    auto teacher = connectTeacher("Ms Lin");  // unsigned, as before
    auto amy = connectStudent("s-amy", "Amy");
    const auto lock = signedBy(teacherIdentity, dated(CommandType::lock));
    teacher.send(lock);
    teacher.send(dated(CommandType::unlock));
    ASSERT_TRUE(amy.events->waitForCommand(CommandType::unlock));
    EXPECT_EQ(amy.events->lastOf(CommandType::lock)->teacherSig, lock.teacherSig);
}
