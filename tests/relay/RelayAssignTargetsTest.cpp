// A relayAssign names the machines a relay is to dial: at most one class of them, and only at
// addresses a classroom machine can have.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "RelayFixture.hpp"
#include "relay/LoopbackHost.hpp"
#include "relay/RelayEngine.hpp"

using namespace kalvora;
using kalvora::protocol::CommandMessage;
using kalvora::protocol::CommandType;
using kalvora::protocol::PeerNodeRole;
using kalvora::protocol::RelayAssignPayload;
using kalvora::protocol::RelayDownstreamTarget;
using kalvora::relay::RelayEngine;
using kalvora::testing::LoopbackListener;
using Class = RelayEngine::TargetAddressClass;

TEST(RelayAssignTargets, AddressClassesOfTargetHosts) {
    const std::pair<const char*, Class> cases[] = {
        {"10.254.0.12", Class::dialable},
        {"192.168.1.20", Class::dialable},
        {"desk-07.local", Class::dialable},
        {"fd00::12", Class::dialable},
        {"127.0.0.1", Class::loopback},
        {"127.3.2.1", Class::loopback},
        {"::1", Class::loopback},
        {"[::1]", Class::loopback},
        {"::ffff:127.0.0.1", Class::loopback},
        {" LocalHost ", Class::loopback},
        {"printer.localhost", Class::loopback},
        {"169.254.10.1", Class::refused},
        {"fe80::1", Class::refused},
        {"224.0.0.1", Class::refused},
        {"239.255.42.99", Class::refused},
        {"ff02::1", Class::refused},
        {"255.255.255.255", Class::refused},
        {"0.0.0.0", Class::refused},
        {"::", Class::refused},
        {"::ffff:169.254.1.1", Class::refused},
    };
    for (const auto& [host, expected] : cases)
        EXPECT_EQ(RelayEngine::targetAddressClass(host), expected) << host;
}

// A console on the relay's own machine may dial it through a LAN address (found by DNS-SD), so
// "teacher on this machine" means any address of ours, not only loopback.
TEST(RelayAssignTargets, AddressesOfThisMachine) {
    // Stays empty on a machine with no non-loopback IPv4 address, and then the checks at the end
    // are skipped.
    std::string ownAddress;
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    // The loop stops at the first usable address, because the condition also tests
    // ownAddress.empty().
    for (const ifaddrs* entry = list; entry && ownAddress.empty(); entry = entry->ifa_next) {
        // Entries without an address, and IPv6 entries, are skipped so that the cast below to
        // sockaddr_in is only made for AF_INET.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        // rfind with position 0 is a prefix test, so every address starting with "127." is passed
        // over and the first other IPv4 address is kept.
        if (std::string(text).rfind("127.", 0) != 0)
            ownAddress = text;
    }
    // ownAddress is a std::string copy of the text, so it stays valid after the interface list is
    // freed.
    freeifaddrs(list);

    EXPECT_TRUE(relay::isAddressOfThisMachine("127.0.0.1"));
    EXPECT_TRUE(relay::isAddressOfThisMachine("::ffff:127.0.0.1"));
    EXPECT_TRUE(relay::isAddressOfThisMachine("::1"));
    EXPECT_FALSE(relay::isAddressOfThisMachine("192.0.2.77"));  // documentation range
    EXPECT_FALSE(relay::isAddressOfThisMachine("desk-07.local"));
    EXPECT_FALSE(relay::isAddressOfThisMachine(""));
    if (!ownAddress.empty()) {
        EXPECT_TRUE(relay::isAddressOfThisMachine(ownAddress)) << ownAddress;
        // The IPv4-mapped IPv6 spelling of the same LAN address must also count as this machine.
        EXPECT_TRUE(relay::isAddressOfThisMachine("::ffff:" + ownAddress)) << ownAddress;
    }
}

// SetUp starts the engine, so every test in this fixture begins with a running relay.
class RelayAssignLimits : public kalvora::testing::RelayFixture {
  protected:
    void SetUp() override {
        RelayFixture::SetUp();
        engine->start();
    }
    // Builds a relayAssign for this relay with slot 1 and replaceExisting set, sent under the
    // teacher's id and name.
    static CommandMessage assign(std::vector<RelayDownstreamTarget> targets) {
        return CommandMessage::relayAssign(RelayAssignPayload{relayID, 1, std::move(targets), true},
                                           "teacher-1", "TeacherApp");
    }
};

TEST_F(RelayAssignLimits, MoreTargetsThanAClassIsRefusedWholeAndBadAddressesAreSkipped) {
    auto teacher = connectTeacher();
    LoopbackListener students;
    std::vector<RelayDownstreamTarget> tooMany;
    // The bound is inclusive, so the list holds maxAssignedTargets + 1 targets; the log line below
    // shows that this is 51 against a limit of 50.
    for (std::size_t i = 0; i <= RelayEngine::maxAssignedTargets; ++i)
        tooMany.push_back(
            {"s-" + std::to_string(i), "Desk " + std::to_string(i), "127.0.0.1", students.port()});
    teacher.send(assign(tooMany));
    ASSERT_TRUE(waitForLog("RelayEngine 拒絕分派：目標數 51 超過上限 50"));
    // An order that is refused whole leaves the slot unset, so slot 1 from the order was never
    // stored.
    EXPECT_EQ(engine->relaySlot(), std::nullopt) << "nothing of the refused order was applied";

    // Link-local, multicast and broadcast targets are dropped; the teacher sits on this machine
    // (loopback), so a loopback target is still a desk it may mean.
    teacher.send(assign({{"s-ll", "LinkLocal", "169.254.7.7", 4477},
                         {"s-mc", "Group", "239.255.42.99", 4477},
                         {"s-bc", "Everyone", "255.255.255.255", 4477},
                         {"s-amy", "Amy", "127.0.0.1", students.port()}}));
    // Amy being dialled shows the order was applied even though three of its four targets were
    // skipped.
    auto amy = acceptDialledStudent(students);
    ASSERT_TRUE(amy.events->waitForCommand(CommandType::hello));
    EXPECT_TRUE(logged("RelayEngine 拒絕分派目標：LinkLocal（169.254.7.7）"));
    EXPECT_TRUE(logged("RelayEngine 拒絕分派目標：Group（239.255.42.99）"));
    EXPECT_TRUE(logged("RelayEngine 拒絕分派目標：Everyone（255.255.255.255）"));
    // The slot from the partly skipped order is stored, unlike the refused one above.
    EXPECT_EQ(engine->relaySlot(), 1);
}
