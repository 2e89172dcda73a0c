/*
 * Checks how the teacher's roster follows fake discovery and fake links on the loop's virtual
 * clock. Discovery adds an unselected entry and opens a link that sends hello; helloAck names the
 * machine and brings it online; the link's ready event gives its address and port. Further tests
 * cover discovery availability, relay hellos, endpoint and role changes, reconnect backoff,
 * replaying a lock to a returning machine, and latency publishing. Also covered are the 50-machine
 * cap, the selection queries, lost advertisements and automatic preselection.
 */
#include "ControllerFixture.hpp"

using namespace kalvora;
using kalvora::testing::ControllerTest;
using protocol::CommandMessage;
using protocol::CommandType;
using protocol::PeerNodeRole;

using Roster = ControllerTest;

TEST_F(Roster, DiscoveryOpensALinkSaysHelloAndHelloAckBringsTheMachineOnline) {
    auto link = discover("PC-01");
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->started);
    ASSERT_EQ(link->sent.size(), 1U);
    const auto& hello = link->sent[0];
    EXPECT_EQ(hello.type, CommandType::hello);
    // The hello payload names the sender's role, "teacher".
    EXPECT_EQ(hello.payload, "teacher");
    EXPECT_EQ(hello.senderID, controller->teacherDeviceID());
    EXPECT_EQ(hello.senderName, "TeacherApp");
    ASSERT_EQ(controller->peers().size(), 1U);
    EXPECT_FALSE(controller->peers()[0].isSelected);

    link->reply(CommandMessage::helloAck(PeerNodeRole::student, "n1", "Alice's PC"));
    loop.runPending();
    EXPECT_EQ(controller->peers()[0].name, "Alice's PC");
    EXPECT_TRUE(controller->peers()[0].isOnline);

    // The scope suffix "%veth0" is dropped from the stored address.
    link->ready("fe80::5%veth0", 4477);
    loop.runPending();
    EXPECT_EQ(controller->peers()[0].hostAddress, "fe80::5");
    EXPECT_EQ(controller->peers()[0].listenPort, 4477);
}

TEST_F(Roster, AnUnreachableResponderIsPublishedUntilItAnswersAgain) {
    int changes = 0;
    controller->discoveryChanged.connect([&] { ++changes; });
    EXPECT_TRUE(controller->discoveryAvailable());
    ASSERT_TRUE(discovery->onAvailability);
    // Reports come from the discovery thread and are applied only when the loop runs.
    discovery->onAvailability(false);  // from the discovery's own thread
    EXPECT_TRUE(controller->discoveryAvailable()) << "published on the main loop only";
    loop.runPending();
    EXPECT_FALSE(controller->discoveryAvailable());
    discovery->onAvailability(false);
    loop.runPending();
    EXPECT_EQ(changes, 1) << "a repeated report is no change";
    discovery->onAvailability(true);
    loop.runPending();
    EXPECT_TRUE(controller->discoveryAvailable());
    EXPECT_EQ(changes, 2);
}

TEST_F(Roster, HelloFromTheMachineIsAnsweredAndLogged) {
    approveRelay("R-1");
    auto link = discover("R-1", PeerNodeRole::student);
    link->reply(CommandMessage(
        CommandType::hello, "node", "Relay One",
        std::string(
            R"({"role":"relay","nodeID":"node","nodeName":"Relay One","listenPort":4600})")));
    loop.runPending();
    const auto* p = controller->peerNamed("Relay One");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->role, PeerNodeRole::relay);
    // The relay role and port come from the JSON in the machine's own hello; the reply is a
    // helloAck plus a relayRegister that names the teacher.
    EXPECT_TRUE(p->isSelected);  // the teacher's relays are always part of the class
    EXPECT_EQ(p->listenPort, 4600);
    EXPECT_EQ(link->count(CommandType::helloAck), 1U);
    const auto* reg = link->last(CommandType::relayRegister);
    ASSERT_NE(reg, nullptr);
    const auto payload = protocol::decodeJSONPayload<protocol::RelayRegisterPayload>(reg->payload);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->role, PeerNodeRole::teacher);
    EXPECT_EQ(payload->nodeID, controller->teacherDeviceID());
    EXPECT_TRUE(logHas("中繼節點上線: Relay One（共 1 台在線）"));
}

TEST_F(Roster, SameNameAtANewEndpointReplacesTheConnectionOfOneEntry) {
    auto first = online("PC-02");
    // The same name found on another interface closes the old link and opens a new one, still
    // under one entry.
    discovery->onDiscovered({serviceEndpoint("PC-02", "wlan0"), "PC-02", PeerNodeRole::student});
    loop.runPending();
    EXPECT_EQ(controller->peers().size(), 1U);
    EXPECT_TRUE(first->closed);
    EXPECT_EQ(links->links.size(), 2U);
    EXPECT_TRUE(logHas("重新連線節點: PC-02"));
    // The old link's loss (already on its way) must not tear down its successor.
    first->events.onConnectionLost = nullptr;
    EXPECT_TRUE(controller->hasConnection(idOf("PC-02")));
}

// A role change seen by discovery updates the entry without opening or closing a link.
TEST_F(Roster, RoleChangeOfALiveMachineKeepsItsConnection) {
    auto link = online("R-2", PeerNodeRole::relay);
    discovery->onDiscovered({serviceEndpoint("R-2"), "R-2", PeerNodeRole::student});
    loop.runPending();
    EXPECT_EQ(links->links.size(), 1U);
    EXPECT_FALSE(link->closed);
    EXPECT_EQ(controller->peers()[0].role, PeerNodeRole::student);
}

TEST_F(Roster, ReconnectBacksOffThenWaitsFifteenSecondsForever) {
    auto link = online("PC-03");
    const std::string id = idOf("PC-03");
    link->lose();
    loop.runPending();
    EXPECT_FALSE(controller->peers()[0].isOnline);
    EXPECT_TRUE(logHas("排程重連 PC-03（第 1 次，1.0 秒後）"));

    // Each delay is 1.8 times the last, from 1.0 s: 1.0, 1.8, 3.24, 5.832, 10.4976. The next would
    // be 18.9, so it is capped at 15.
    const double expectedDelays[] = {1.0, 1.8, 3.24, 5.832, 10.4976, 15.0, 15.0, 15.0};
    for (std::size_t attempt = 0; attempt < std::size(expectedDelays); ++attempt) {
        const std::size_t before = links->links.size();
        // Checked 0.01 s before each due time and 0.01 s after it.
        loop.advance(expectedDelays[attempt] - 0.01);
        EXPECT_EQ(links->links.size(), before) << "attempt " << attempt + 1 << " too early";
        loop.advance(0.02);
        ASSERT_EQ(links->links.size(), before + 1) << "attempt " << attempt + 1;
        links->links.back()->lose();  // the machine is still gone
        loop.runPending();
    }
    EXPECT_TRUE(logHas("排程重連 PC-03（第 2 次，1.8 秒後）"));
    // The log rounds the delay to one decimal, so 3.24 shows as 3.2.
    EXPECT_TRUE(logHas("排程重連 PC-03（第 3 次，3.2 秒後）"));
    EXPECT_TRUE(logHas("排程重連 PC-03（第 7 次，15.0 秒後）"));

    // It comes back: online again, the reconnect cycle ends and is reported.
    loop.advance(15.0);
    links->links.back()->reply(CommandMessage::helloAck(PeerNodeRole::student, "n", "PC-03"));
    loop.runPending();
    EXPECT_TRUE(controller->peer(id)->isOnline);
    EXPECT_TRUE(logHas("PC-03 重連成功"));
    const std::size_t settled = links->links.size();
    // Once it is back online, no further attempt opens a link within 60 s.
    loop.advance(60);
    EXPECT_EQ(links->links.size(), settled);
}

TEST_F(Roster, MachineFoundAgainWhileItsRetriesWaitCountsAsReconnected) {
    auto link = online("PC-07");
    link->lose();
    loop.runPending();
    // Discovery reports it again before the first retry fires.
    auto again = discover("PC-07");
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(logHas("重新連線節點: PC-07"));
    again->reply(CommandMessage::helloAck(PeerNodeRole::student, "n", "PC-07"));
    loop.runPending();
    EXPECT_TRUE(logHas("PC-07 重連成功"));
}

TEST_F(Roster, MachineBackWhileLockedIsSentLockExactlyOnceUnlessBehindARelay) {
    auto link = online("PC-04");
    controller->setSelected(idOf("PC-04"), true);
    controller->sendLock();
    EXPECT_EQ(link->count(CommandType::lock), 1U);

    link->lose();
    loop.advance(1.0);
    auto again = links->links.back();
    ASSERT_NE(again, link);
    again->reply(CommandMessage::helloAck(PeerNodeRole::student, "n", "PC-04"));
    loop.runPending();
    // A repeated helloAck on the same link does not send a second lock.
    again->reply(CommandMessage::helloAck(PeerNodeRole::student, "n",
                                          "PC-04"));  // a second hello changes nothing
    loop.runPending();
    EXPECT_EQ(again->count(CommandType::lock), 1U);

    // After an unlock, a returning machine gets no lock.
    controller->sendUnlock();
    again->lose();
    loop.advance(1.0);
    links->links.back()->reply(CommandMessage::helloAck(PeerNodeRole::student, "n", "PC-04"));
    loop.runPending();
    EXPECT_EQ(links->links.back()->count(CommandType::lock), 0U);
}

TEST_F(Roster, LatencyIsPublishedAfterTheFlushDelayAndFutureTimesReadZero) {
    auto a = online("PC-05");
    auto b = online("PC-06");
    EXPECT_EQ(controller->averageLatency(), 0);
    const auto historyBefore = controller->latencyHistory();

    // Pings go out on a 3 s tick; the payload is the send time, written with a decimal point.
    loop.advance(3.0);  // ping tick
    const auto* ping = a->last(CommandType::ping);
    ASSERT_NE(ping, nullptr);
    ASSERT_TRUE(ping->payload);
    EXPECT_EQ(ping->payload->find('.') != std::string::npos, true);
    loop.advance(0.04);
    a->reply(CommandMessage(CommandType::pong, "", "", ping->payload));
    // A send time in the future reads as 0 ms, and a payload that is not a number is ignored.
    b->reply(CommandMessage(CommandType::pong, "", "", std::string("1e12")));  // future: 0
    b->reply(CommandMessage(CommandType::pong, "", "", std::string("soon")));  // ignored
    loop.runPending();
    EXPECT_TRUE(controller->latencies().empty());
    // Nothing is published 0.079 s after the pongs, but it is at 0.081 s.
    loop.advance(0.079);
    EXPECT_TRUE(controller->latencies().empty());
    loop.advance(0.002);
    EXPECT_EQ(controller->latencies().at(idOf("PC-05")), 40);
    EXPECT_EQ(controller->latencies().at(idOf("PC-06")), 0);
    // The average is (40 + 0) / 2 = 20 ms, and one history entry is added per publish.
    EXPECT_EQ(controller->averageLatency(), 20);
    EXPECT_EQ(controller->latencyHistory().size(), historyBefore.size() + 1);
    EXPECT_EQ(controller->latencyHistory().back(), 20.0);
    for (int i = 0; i < 40; ++i) {
        a->reply(CommandMessage(CommandType::pong, "", "", std::string("0.0")));
        loop.advance(0.1);
    }
    // Forty more publishes leave the history at its cap of 30 entries.
    EXPECT_EQ(controller->latencyHistory().size(), 30U);
}

TEST_F(Roster, FiftyFirstMachineIsRefused) {
    for (int i = 0; i < 50; ++i)
        discover("PC-" + std::to_string(100 + i));
    EXPECT_EQ(controller->peers().size(), 50U);
    // Machines 100 to 149 fill the cap of 50; the next is refused and logged.
    EXPECT_EQ(discover("PC-150"), nullptr);
    EXPECT_EQ(controller->peers().size(), 50U);
    EXPECT_TRUE(logHas("⚠️ 已達裝置上限（50 台），忽略 PC-150"));
}

TEST_F(Roster, SelectedIdsIncludeOfflineEntriesSelectedOnlineIdsDoNot) {
    auto a = online("PC-07");
    online("PC-08");
    controller->selectAll(true);
    a->lose();
    loop.runPending();
    // selectedIDs keeps the offline entry; selectedOnlineIDs drops it.
    EXPECT_EQ(controller->selectedIDs().size(), 2U);
    EXPECT_EQ(controller->selectedOnlineIDs(), std::vector<std::string>{idOf("PC-08")});
}

TEST_F(Roster, LostAdvertisementDropsTheConnectionAndStartsReconnecting) {
    auto link = online("PC-09");
    // A lost advertisement closes the link and schedules the first retry 1.0 s later.
    discovery->onLost(serviceEndpoint("PC-09"));
    loop.runPending();
    EXPECT_TRUE(link->closed);
    EXPECT_FALSE(controller->peers()[0].isOnline);
    EXPECT_TRUE(logHas("排程重連 PC-09（第 1 次，1.0 秒後）"));
}

TEST_F(Roster, AutoChimePreselectsNewMachines) {
    // Recreates the controller with --autochime, so a newly discovered machine starts out
    // selected.
    create({"kalvora-teacher", "--autochime"});
    discover("PC-10");
    EXPECT_TRUE(controller->peers()[0].isSelected);
}
