// The console's side of what machines say of themselves, in virtual time: reports kept one per
// machine and shown, refusals logged once, machines that stop answering, another classroom PIN.
#include <gtest/gtest.h>

#include "app/ControllerFixture.hpp"

namespace kalvora::testing {
namespace {

using protocol::CommandMessage;
using protocol::CommandType;
using protocol::StudentState;

CommandMessage report(const std::string& name, const StudentState& state) {
    return CommandMessage(CommandType::studentState, "node-" + name, name, state.encoded());
}

class Delivery : public ControllerTest {};

TEST_F(Delivery, EachMachinesLastReportIsKeptOnceAndShown) {
    auto link = ours("S1");
    ours("S2");
    int shown = 0;
    controller->statesChanged.connect([&] { ++shown; });
    StudentState locked;
    locked.lock = StudentState::Lock::locked;
    locked.lockedBy = "another-console";
    // A machine that reports fast only replaces its own report, and is shown in one go.
    for (int i = 0; i < 1000; ++i)
        link->reply(report("S1", locked));
    loop.advance(app::TeacherViewModel::stateFlushDelay);
    EXPECT_EQ(controller->reportedStates().size(), 1U);
    EXPECT_EQ(shown, 1);
    const auto status = controller->deskStatusOf(*controller->peerNamed("S1"));
    EXPECT_EQ(status.lockText, "LOCKED");
    EXPECT_EQ(status.lockDetail, "由另一台教師機鎖定");
    EXPECT_EQ(controller->deliverySummary().locked, 1);
    EXPECT_EQ(app::TeacherViewModel::deliveryLine(controller->deliverySummary(), false),
              "1 台已鎖定");

    // What does not read changes nothing; the machine's link gone, nothing it said holds.
    link->reply(
        CommandMessage(CommandType::studentState, "node-S1", "S1", std::string("{\"lock\":1}")));
    loop.runPending();
    EXPECT_EQ(controller->deskStatusOf(*controller->peerNamed("S1")).lockText, "LOCKED");
    link->lose();
    loop.runPending();
    EXPECT_TRUE(controller->reportedStates().empty());
}

TEST_F(Delivery, ARefusalOfThisConsolesCommandIsLoggedOnce) {
    auto link = ours("S1");
    StudentState refused;
    refused.refusedCommand = CommandType::deleteAllFiles;
    refused.refusal = StudentState::Refusal::missingPIN;
    for (int i = 0; i < 3; ++i)
        link->reply(report("S1", refused));
    refused.refusedFrom = "someone-else";
    refused.refusedCommand = CommandType::lock;
    link->reply(report("S1", refused));
    loop.runPending();
    const std::string line =
        "⚠️ S1 未接受「deleteAllFiles」指令：學生端未設定教室 "
        "PIN，拒絕高風險指令";
    EXPECT_EQ(std::count(controller->log().begin(), controller->log().end(), line), 1);
    for (const auto& entry : controller->log())
        EXPECT_EQ(entry.find("未接受「lock」"), std::string::npos) << entry;
}

TEST_F(Delivery, AMachineSilentForSixSecondsIsUnresponsiveUntilItAnswers) {
    auto talking = ours("S1");
    auto silent = ours("S2");
    EXPECT_EQ(controller->onlineCount(), 2U);
    // S1 answers every ping; S2 says nothing from now on.
    for (int tick = 0; tick < 24; ++tick) {
        loop.advance(app::TeacherViewModel::livenessTick);
        if (const auto* ping = talking->last(CommandType::ping); ping && tick % 4 == 0)
            talking->reply(CommandMessage(CommandType::pong, "node-S1", "S1", ping->payload));
    }
    EXPECT_FALSE(controller->peerNamed("S1")->unresponsive);
    EXPECT_TRUE(controller->peerNamed("S2")->unresponsive);
    EXPECT_EQ(controller->onlineCount(), 1U);
    EXPECT_TRUE(logHas("⚠️ S2 超過 6 秒無回應"));

    silent->reply(CommandMessage(CommandType::pong, "node-S2", "S2", std::string("1")));
    loop.runPending();
    EXPECT_FALSE(controller->peerNamed("S2")->unresponsive);
    EXPECT_EQ(controller->onlineCount(), 2U);
    EXPECT_TRUE(logHas("S2 恢復回應"));
    // A link that goes down is offline at once, whatever its reconnect does.
    silent->lose();
    loop.runPending();
    EXPECT_EQ(controller->onlineCount(), 1U);
}

TEST_F(Delivery, AMachineWithAnotherClassroomPINIsShownAsSuchUntilItReadsAgain) {
    auto link = ours("S1");
    for (int i = 0; i < 3; ++i)
        link->events.onRefused(true);
    loop.runPending();
    auto status = controller->deskStatusOf(*controller->peerNamed("S1"));
    EXPECT_EQ(status.lockText, "未接受指令");
    EXPECT_EQ(status.lockDetail, "教室 PIN 不符");
    const std::string line =
        "⚠️ S1 的教室 PIN 與本機不符：指令與回報都被拒絕";
    EXPECT_EQ(std::count(controller->log().begin(), controller->log().end(), line), 1);
    // Refused messages still show the machine alive.
    loop.advance(app::TeacherViewModel::unresponsiveAfter - 1);
    link->events.onRefused(true);
    loop.advance(2);
    EXPECT_FALSE(controller->peerNamed("S1")->unresponsive);
    // A message that reads: the PINs match again.
    link->reply(CommandMessage(CommandType::pong, "node-S1", "S1", std::string("1")));
    loop.runPending();
    EXPECT_EQ(controller->deskStatusOf(*controller->peerNamed("S1")).lockText, "READY");
}

}  // namespace
}  // namespace kalvora::testing
