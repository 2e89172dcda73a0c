// What one machine on the network can hold of a node's listener before it has said hello: a
// bounded number of links, each for a few seconds. Loopback only; 127.0.0.2 plays the attacker.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "RawTcp.hpp"
#include "net/LinkAdmission.hpp"
#include "net/PeerAdvertiser.hpp"
#include "net/PeerConnection.hpp"
#include "platform/FakeDiscovery.hpp"
#include "runtime/ProcessArguments.hpp"
#include "runtime/SerialQueue.hpp"
#include "runtime/UniqueFd.hpp"

using kalvora::net::AcceptedConnection;
using kalvora::net::ConnectionState;
using kalvora::net::LinkAdmission;
using kalvora::net::PeerAdvertiser;
using kalvora::net::PeerConnection;
using kalvora::platform::FakeDiscovery;
using kalvora::protocol::CommandMessage;
using kalvora::protocol::CommandType;
using kalvora::protocol::PeerNodeRole;
using kalvora::runtime::UniqueFd;
using kalvora::testing::closedByPeer;
using kalvora::testing::connectTo;
using namespace std::chrono_literals;

namespace {

// Wraps every handed-over connection as a node would and records what happens to it.
class Node {
  public:
    explicit Node(PeerAdvertiser::LinkLimits limits) {
        kalvora::runtime::setProcessArguments({"test"});
        advertiser_ = PeerAdvertiser::create("Desk", 0, PeerNodeRole::student, "n-1",
                                             std::make_shared<FakeDiscovery>());
        advertiser_->setLinkLimits(limits);
        EXPECT_FALSE(advertiser_->start(
            [this](AcceptedConnection accepted) { adopt(std::move(accepted)); }));
    }
    ~Node() {
        advertiser_->stop();
        std::vector<std::shared_ptr<PeerConnection>> links;
        {
            std::lock_guard lock(mutex_);
            links.swap(links_);
        }
        for (auto& link : links) {
            link->setOnStateChange(nullptr);
            link->setOnCommand(nullptr);
            link->close();
        }
    }

    std::uint16_t port() const { return *advertiser_->actualPort(); }

    template <class Predicate>
    bool waitFor(Predicate done, std::chrono::milliseconds within = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [&] { return done(); });
    }
    // These three are read inside waitFor's predicate, under the lock.
    std::size_t accepted() const { return links_.size(); }
    std::size_t failed() const { return failures_.size(); }
    std::size_t helloCount() const { return hellos_.size(); }
    std::vector<std::string> failures() {
        std::lock_guard lock(mutex_);
        return failures_;
    }
    std::vector<std::string> hellos() {
        std::lock_guard lock(mutex_);
        return hellos_;
    }

  private:
    void adopt(AcceptedConnection accepted) {
        auto link =
            PeerConnection::accept(std::move(accepted), kalvora::runtime::executorOf(queue_));
        link->setOnStateChange([this](ConnectionState state, const std::string& error) {
            if (state != ConnectionState::failed)
                return;
            std::lock_guard lock(mutex_);
            failures_.push_back(error);
            changed_.notify_all();
        });
        std::weak_ptr<PeerConnection> weak = link;
        link->setOnCommand([this, weak](const CommandMessage& message) {
            if (message.type == CommandType::hello) {
                if (auto l = weak.lock())
                    l->send(CommandMessage::helloAck(PeerNodeRole::student, "n-1", "Desk"));
            }
            std::lock_guard lock(mutex_);
            hellos_.push_back(message.senderName);
            changed_.notify_all();
        });
        {
            std::lock_guard lock(mutex_);
            links_.push_back(link);
            changed_.notify_all();
        }
        link->start();
    }

    kalvora::runtime::SerialQueue queue_{"test.node"};
    std::shared_ptr<PeerAdvertiser> advertiser_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<PeerConnection>> links_;
    std::vector<std::string> failures_;
    std::vector<std::string> hellos_;
};

// The teacher's side: dials, says hello, waits for the answer.
bool teacherReaches(std::uint16_t port) {
    kalvora::runtime::SerialQueue queue("test.teacher");
    auto client = PeerConnection::connect("127.0.0.1", port, kalvora::runtime::executorOf(queue));
    std::mutex mutex;
    std::condition_variable changed;
    bool answered = false;
    client->setOnCommand([&](const CommandMessage& message) {
        std::lock_guard lock(mutex);
        answered = answered || message.type == CommandType::helloAck;
        changed.notify_all();
    });
    client->start();
    client->send(CommandMessage::hello(PeerNodeRole::teacher, "t-1", "TeacherApp"));
    std::unique_lock lock(mutex);
    const bool ok = changed.wait_for(lock, 10s, [&] { return answered; });
    lock.unlock();
    client->setOnCommand(nullptr);
    client->close();
    queue.sync([] {});
    return ok;
}

}  // namespace

TEST(LinkAdmission, CountsPerAddressAndInTotalAndGivesPlacesBackWithTheirTokens) {
    auto admission = LinkAdmission::create(5, 3);
    std::vector<LinkAdmission::Token> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(admission->admit("10.0.0.9"));
    EXPECT_FALSE(admission->admit("10.0.0.9")) << "fourth link from one address";
    held.push_back(admission->admit("10.0.0.7"));
    held.push_back(admission->admit("10.0.0.8"));
    for (const auto& token : held)
        EXPECT_TRUE(token);
    EXPECT_EQ(admission->refusedCount(), 1u);
    EXPECT_EQ(admission->linkCount("10.0.0.9"), 3u);

    held.erase(held.begin());  // one of 10.0.0.9's links ends
    EXPECT_EQ(admission->linkCount(), 4u);
    auto again = admission->admit("10.0.0.9");
    EXPECT_TRUE(again);
    // Tokens may outlive the admission's owner.
    std::weak_ptr<LinkAdmission> weak = admission;
    admission.reset();
    EXPECT_FALSE(weak.expired());
    held.clear();
    again.reset();
    EXPECT_TRUE(weak.expired());
}

// Full of links that proved nothing (a classmate's flood from many addresses): the teacher's
// link still comes in on probation and, once it proves itself, takes the oldest one's place.
// Probation places that proved nothing make way for newcomers only after their time.
TEST(LinkAdmission, TheTeachersLinkTakesThePlaceOfTheOldestThatProvedNothing) {
    double now = 0;
    auto admission = LinkAdmission::create(4, 2, [&] { return now; });
    std::vector<LinkAdmission::Token> flood;
    std::vector<int> evicted;
    for (int i = 0; i < 4; ++i) {
        flood.push_back(admission->admit("10.254.0." + std::to_string(i)));
        LinkAdmission::setEvictAction(flood.back(), [&evicted, i] { evicted.push_back(i); });
    }
    LinkAdmission::prove(flood[0]);  // an earlier teacher's link: never let go for another
    std::vector<LinkAdmission::Token> probation;
    for (std::size_t i = 0; i < LinkAdmission::probationPlaces; ++i)
        probation.push_back(admission->admit("10.254.1." + std::to_string(i)));
    EXPECT_FALSE(admission->admit("10.254.2.1")) << "every probation place is fresh";
    now += LinkAdmission::probationSeconds;
    auto teacher = admission->admit("10.254.9.9");
    ASSERT_TRUE(teacher) << "a stale probation place made way";
    EXPECT_EQ(admission->evictedCount(), 1u);

    LinkAdmission::prove(teacher);
    EXPECT_EQ(evicted, std::vector<int>{1}) << "the oldest link that proved nothing";
    EXPECT_EQ(admission->evictedCount(), 2u);
    flood[1].reset();  // the evicted link closes: its place was already counted out
    EXPECT_EQ(admission->linkCount(), 4u + LinkAdmission::probationPlaces - 1);
    // The per-address limit holds on probation too.
    auto second = admission->admit("10.254.9.9");
    EXPECT_TRUE(second);
    EXPECT_FALSE(admission->admit("10.254.9.9"));
}

TEST(ListenerLimits, AFloodOfIdleLinksFromOneMachineDoesNotKeepTheTeacherOut) {
    // The hello deadline is not what this case is about: on a loaded machine the flood can take
    // longer than it, and links it closes would free places for more of the flood.
    PeerAdvertiser::LinkLimits limits;
    limits.helloDeadlineSeconds = 600;
    Node node(limits);
    // Far more than the listener would hold, from one address; each costs the node nothing
    // past the per-address limit, and the ones it took are still pending their hello.
    std::vector<UniqueFd> flood;
    for (int i = 0; i < 1025; ++i) {
        auto fd = connectTo(node.port(), "127.0.0.2");
        if (fd.valid())
            flood.push_back(std::move(fd));
    }
    ASSERT_TRUE(
        node.waitFor([&] { return node.accepted() == LinkAdmission::defaultMaxLinksPerAddress; }));
    EXPECT_TRUE(teacherReaches(node.port()));
    // The node's record of the hello can come after its answer reached the teacher.
    EXPECT_TRUE(node.waitFor([&] { return node.helloCount() >= 1; }));
    EXPECT_EQ(node.hellos(), std::vector<std::string>{"TeacherApp"});
    // The refused ones were closed at once, not left in the backlog.
    std::size_t closed = 0;
    for (const auto& fd : flood)
        closed += closedByPeer(fd.get(), 0ms) ? 1 : 0;
    EXPECT_GE(closed, flood.size() - LinkAdmission::defaultMaxLinksPerAddress - 1);
}

TEST(ListenerLimits, ALinkThatNeverSaysHelloIsClosedAndOneThatDoesStays) {
    PeerAdvertiser::LinkLimits limits;
    limits.helloDeadlineSeconds = 0.3;
    Node node(limits);

    // A complete WebSocket link whose peer answers pings but says nothing.
    kalvora::runtime::SerialQueue queue("test.silent");
    auto silent =
        PeerConnection::connect("127.0.0.1", node.port(), kalvora::runtime::executorOf(queue));
    std::mutex mutex;
    std::condition_variable changed;
    bool lost = false;
    silent->setOnConnectionLost([&] {
        std::lock_guard lock(mutex);
        lost = true;
        changed.notify_all();
    });
    silent->start();
    ASSERT_TRUE(node.waitFor([&] { return node.failed() == 1; }));
    EXPECT_NE(node.failures()[0].find("hello"), std::string::npos) << node.failures()[0];
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return lost; }));
    }
    silent->setOnConnectionLost(nullptr);
    silent->close();

    // A teacher that says hello keeps its link past the deadline.
    kalvora::runtime::SerialQueue teacherQueue("test.teacher");
    auto teacher = PeerConnection::connect("127.0.0.1", node.port(),
                                           kalvora::runtime::executorOf(teacherQueue));
    teacher->start();
    teacher->send(CommandMessage::hello(PeerNodeRole::teacher, "t-1", "TeacherApp"));
    ASSERT_TRUE(node.waitFor([&] { return node.helloCount() == 1; }));
    // Waiting for a failure that must not come: several deadlines long.
    EXPECT_FALSE(node.waitFor([&] { return node.failed() > 1; }, 1500ms));
    teacher->send(CommandMessage(CommandType::ping, "t-1", "TeacherApp", "1"));
    EXPECT_TRUE(node.waitFor([&] { return node.helloCount() == 2; }));
    teacher->close();
    queue.sync([] {});
    teacherQueue.sync([] {});
}
