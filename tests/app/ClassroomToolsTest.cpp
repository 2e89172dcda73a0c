// The console's classroom tools beyond the formats, in virtual time: a lock for a while, log
// off, a message, a web page, and waking the machines of an earlier lesson that it remembers.
#include <gmock/gmock.h>

#include "ControllerFixture.hpp"
#include "app/KnownMachines.hpp"
#include "protocol/ClassroomTools.hpp"

using namespace kalvora;
using kalvora::testing::ControllerTest;
using protocol::CommandMessage;
using protocol::CommandType;
using ::testing::HasSubstr;

namespace {

class ClassroomTools : public ControllerTest {
  protected:
    // The console as the program makes it, with the machines it remembers in `dir` and the
    // wake-up datagrams recorded instead of sent.
    void createRemembering() {
        controller.reset();
        auto d = freshDependencies({"kalvora-teacher"});
        d.knownMachines = std::make_shared<app::KnownMachines>(dir / "state" / "machines.json");
        d.sendWake = [this](const std::string& address, runtime::ByteView packet) {
            if (unreachable.count(address))
                return std::optional<std::string>(address + "：Network is unreachable");
            woken.push_back({address, runtime::Bytes(packet.begin(), packet.end())});
            return std::optional<std::string>();
        };
        controller = app::TeacherViewModel::create(std::move(d));
    }

    // A machine that answers with its network cards.
    std::shared_ptr<kalvora::testing::FakeLink> withCards(const std::string& name,
                                                          const std::string& mac) {
        auto link = discover(name);
        auto ack = CommandMessage::helloAck(protocol::PeerNodeRole::student, "node-" + name, name);
        ack.networkCards = std::vector<protocol::NetworkCard>{{mac, false, "10.254.0.255"}};
        link->reply(ack);
        loop.runPending();
        return link;
    }

    std::vector<std::pair<std::string, runtime::Bytes>> woken;
    std::set<std::string> unreachable;  // addresses the network cannot send to
};

TEST_F(ClassroomTools, ALockForAWhileCarriesItsTimeLeftAndEndsWithAnUnlock) {
    auto a = online("PC-A");
    controller->setSelected(idOf("PC-A"), true);
    controller->sendLockFor(10);
    ASSERT_TRUE(a->last(CommandType::lock));
    EXPECT_EQ(protocol::timedLockSeconds(a->last(CommandType::lock)->payload), 600);
    EXPECT_TRUE(logHas("已下發定時鎖定指令（1 台學生端，10 分鐘後自動解鎖）"));

    // A selected machine that comes halfway through gets the time that is left.
    loop.advance(300);
    auto b = discover("PC-B");
    controller->setSelected(idOf("PC-B"), true);
    b->reply(CommandMessage::helloAck(protocol::PeerNodeRole::student, "node-PC-B", "PC-B"));
    loop.runPending();
    ASSERT_TRUE(b->last(CommandType::lock));
    EXPECT_EQ(protocol::timedLockSeconds(b->last(CommandType::lock)->payload), 300);
    ASSERT_TRUE(controller->lockSecondsLeft());
    EXPECT_DOUBLE_EQ(*controller->lockSecondsLeft(), 300);

    loop.advance(300);
    EXPECT_FALSE(controller->isLocked());
    EXPECT_FALSE(controller->lockSecondsLeft());
    EXPECT_EQ(a->count(CommandType::unlock), 1u);
    EXPECT_EQ(b->count(CommandType::unlock), 1u);
    EXPECT_TRUE(logHas("定時鎖定時間到"));
    EXPECT_TRUE(logHas("已下發解鎖指令（2 台學生端）"));

    // A plain lock holds until unlocked, and an early unlock cancels the end.
    controller->sendLockFor(5);
    controller->sendUnlock();
    controller->sendLock();
    EXPECT_FALSE(a->last(CommandType::lock)->payload);
    loop.advance(3600);
    EXPECT_TRUE(controller->isLocked());
    EXPECT_EQ(a->count(CommandType::unlock), 2u);
}

TEST_F(ClassroomTools, MessagesAndWebPagesAreCheckedBeforeTheyGoOut) {
    auto a = online("PC-A");
    controller->setSelected(idOf("PC-A"), true);

    EXPECT_TRUE(controller->sendMessage("請打開課本第 12 頁\n<b>不是粗體</b>"));
    ASSERT_TRUE(a->last(CommandType::showMessage));
    const auto message =
        protocol::ClassMessage::decode(*a->last(CommandType::showMessage)->payload);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text, "請打開課本第 12 頁\n<b>不是粗體</b>");
    EXPECT_EQ(message->from, controller->teacherDisplayName());
    EXPECT_FALSE(message->from.empty());
    EXPECT_TRUE(logHas("已傳送訊息給 1 台學生端：請打開課本第 12 頁"));
    for (const std::string& refused :
         {std::string("  "), std::string(501, 'x'), std::string("\x1b[2J")})
        EXPECT_FALSE(controller->sendMessage(refused));
    EXPECT_EQ(a->count(CommandType::showMessage), 1u);
    EXPECT_TRUE(logHas("⚠️ 訊息未傳送：訊息超過 500 個字"));

    EXPECT_TRUE(controller->sendOpenUrl("https://example.org/lesson"));
    EXPECT_EQ(a->last(CommandType::openUrl)->payload, "https://example.org/lesson");
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "https://a b"})
        EXPECT_FALSE(controller->sendOpenUrl(refused));
    EXPECT_EQ(a->count(CommandType::openUrl), 1u);
    EXPECT_TRUE(logHas(
        "⚠️ 未開啟網頁：只能開啟 http 或 https 網址（file:///etc/passwd）"));

    controller->sendLogOff();
    EXPECT_EQ(a->count(CommandType::logOff), 1u);
    EXPECT_TRUE(logHas("已下發登出學生帳號指令（1 台學生端）"));
}

// The machines of the last lesson come back in the roster, offline and with their cards; waking
// them sends each card's magic packet three times to both broadcast addresses, a machine that
// never told its card is named, and two minutes on the log says who came.
TEST_F(ClassroomTools, RememberedMachinesAreWokenAndCountedWhenTheyCome) {
    createRemembering();
    withCards("PC-A", "52:54:00:00:00:0a");
    online("PC-B");  // an older student program: no cards
    controller.reset();

    createRemembering();
    loop.runPending();
    const auto* a = controller->peerNamed("PC-A");
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->isOnline);
    EXPECT_TRUE(a->remembered);
    ASSERT_EQ(a->networkCards.size(), 1u);
    EXPECT_EQ(a->networkCards[0].broadcast, "10.254.0.255");
    ASSERT_TRUE(controller->peerNamed("PC-B"));
    EXPECT_TRUE(controller->peerNamed("PC-B")->networkCards.empty());

    controller->selectAll(true);
    controller->wakeSelected();
    loop.advance(1);
    ASSERT_EQ(woken.size(), 6u);
    const auto packet = protocol::wakePacket(*protocol::parseHardwareAddress("52:54:00:00:00:0a"));
    std::set<std::string> addresses;
    for (const auto& [address, sent] : woken) {
        addresses.insert(address);
        EXPECT_EQ(sent, packet);
    }
    EXPECT_EQ(addresses, (std::set<std::string>{"255.255.255.255", "10.254.0.255"}));
    EXPECT_TRUE(
        logHas("⚠️ PC-B "
               "從未回報網路卡位址，無法遠端開機（請先讓它開機連線一次）"));
    EXPECT_TRUE(logHas("已傳送遠端開機封包給 1 台學生端（1 台沒有網路卡位址）"));

    // It comes by itself: the same entry, online again.
    withCards("PC-A", "52:54:00:00:00:0a");
    EXPECT_TRUE(controller->peerNamed("PC-A")->isOnline);
    EXPECT_FALSE(controller->peerNamed("PC-A")->remembered);
    EXPECT_EQ(controller->peers().size(), 2u);
    loop.advance(app::TeacherViewModel::wakeWatchSeconds);
    EXPECT_TRUE(logHas("遠端開機：1 台中有 1 台在 2 分鐘內上線"));
}

// A network without a default route cannot reach the limited broadcast address; the subnet's
// still goes out, and only a machine none of whose datagrams left is reported.
TEST_F(ClassroomTools, OnlyAMachineNoneOfWhoseWakeUpsLeftIsReported) {
    createRemembering();
    withCards("PC-A", "52:54:00:00:00:0a");
    controller.reset();
    createRemembering();
    controller->selectAll(true);
    unreachable = {"255.255.255.255"};
    controller->wakeSelected();
    loop.advance(1);
    EXPECT_EQ(woken.size(), 3u);
    for (const auto& line : controller->log())
        EXPECT_EQ(line.find("未送出"), std::string::npos) << line;

    unreachable.insert("10.254.0.255");
    controller->wakeSelected();
    loop.advance(1);
    EXPECT_TRUE(logHas(
        "⚠️ PC-A 的遠端開機封包都未送出：10.254.0.255：Network is unreachable"));
}

// The tools cards count the machines' answers to their last command: who carried it out, who
// failed and why; a second answer, an answer to nothing sent and an unreadable one count nothing.
TEST_F(ClassroomTools, TheMachinesAnswersAreCountedPerCommand) {
    auto a = online("PC-A");
    auto b = online("PC-B");
    online("PC-C");
    controller->setSelected(idOf("PC-A"), true);
    controller->setSelected(idOf("PC-B"), true);
    controller->sendBrightness(0.5);
    const auto* tally = controller->commandTally(CommandType::setBrightness);
    ASSERT_TRUE(tally);
    EXPECT_EQ(app::TeacherViewModel::tallyLine(*tally), "已傳送給 2 台 · 0 台完成");

    const auto answer = [](const std::string& name, CommandType type, bool ok, const std::string& text) {
        return CommandMessage(CommandType::commandResult, "node-" + name, name,
                              protocol::CommandResult{type, ok, text}.encoded());
    };
    a->reply(answer("PC-A", CommandType::setBrightness, true, "亮度已設為 50%"));
    a->reply(answer("PC-A", CommandType::setBrightness, true, "亮度已設為 50%"));
    b->reply(answer("PC-B", CommandType::setBrightness, false, "無法調整亮度：沒有背光裝置"));
    b->reply(answer("PC-B", CommandType::restart, true, "已要求系統重新啟動"));
    b->reply(CommandMessage(CommandType::commandResult, "node-PC-B", "PC-B", std::string("{")));
    loop.runPending();
    EXPECT_EQ(app::TeacherViewModel::tallyLine(*controller->commandTally(CommandType::setBrightness)),
              "已傳送給 2 台 · 1 台完成 · 1 台失敗：PC-B：無法調整亮度：沒有背光裝置");
    EXPECT_FALSE(controller->commandTally(CommandType::restart));

    // The next command of a card is the one its line is about.
    controller->sendRestart();
    controller->sendLogOff();
    EXPECT_EQ(controller->latestCommand({CommandType::shutdown, CommandType::restart, CommandType::logOff}),
              CommandType::logOff);
}

TEST(CommandResult, ReadsBackWhatItWritesAndRefusesTheRest) {
    const protocol::CommandResult result{CommandType::openUrl, false, "拒絕開啟網址：只能開啟 http 或 https 網址"};
    EXPECT_EQ(protocol::CommandResult::decode(result.encoded()), result);
    for (const char* bad : {"", "{}", R"({"command":"nope","ok":true,"text":""})",
                            R"({"command":"openUrl","ok":"yes","text":""})",
                            R"({"command":"openUrl","ok":true})"})
        EXPECT_FALSE(protocol::CommandResult::decode(bad)) << bad;
    EXPECT_FALSE(protocol::CommandResult::decode(
        protocol::CommandResult{CommandType::openUrl, true, std::string(600, 'x')}.encoded()));
}

TEST(KnownMachines, KeepsCardsAcrossLessonsAndSurvivesABrokenFile) {
    kalvora::testing::TempDir dir;
    const auto file = dir / "machines.json";
    {
        app::KnownMachines known(file);
        EXPECT_TRUE(known.remember(
            {"PC-A", {{"52:54:00:00:00:0a", false, "10.254.0.255"}}, "10.254.0.10", 1}));
        // On Wi-Fi today: the wired card is still known.
        EXPECT_TRUE(
            known.remember({"PC-A", {{"52:54:00:00:00:0b", true, std::nullopt}}, std::nullopt, 2}));
    }
    app::KnownMachines again(file);
    const auto a = again.machine("PC-A");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->cards.size(), 2u);
    EXPECT_EQ(a->lastAddress, "10.254.0.10");
    EXPECT_EQ(a->lastSeen, 2);

    kalvora::testing::writeFile(file, "{ not json");
    EXPECT_TRUE(app::KnownMachines(file).machines().empty());
    kalvora::testing::writeFile(
        file,
        R"({"kalvora.machines":"[{\"name\":\"PC-X\",\"cards\":[{\"mac\":\"bad\"},{\"mac\":\"52:54:00:00:00:0c\"}]},7,{\"cards\":[]}]"})");
    const auto machines = app::KnownMachines(file).machines();
    ASSERT_EQ(machines.size(), 1u);
    EXPECT_EQ(machines[0].name, "PC-X");
    ASSERT_EQ(machines[0].cards.size(), 1u);
    EXPECT_EQ(machines[0].cards[0].mac, "52:54:00:00:00:0c");
}

}  // namespace
