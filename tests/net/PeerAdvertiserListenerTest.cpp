// The advertiser's listener on loopback, with the fake discovery standing in for the responder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/PeerAdvertiser.hpp"
#include "platform/FakeDiscovery.hpp"
#include "runtime/DiagLog.hpp"
#include "RawTcp.hpp"
#include "runtime/UniqueFd.hpp"
#include "support/TempDir.hpp"
#include "support/DiagLogTail.hpp"

using kalvora::net::AcceptedConnection;
using kalvora::net::PeerAdvertiser;
using kalvora::platform::FakeDiscovery;
using kalvora::platform::TxtRecord;
using kalvora::protocol::PeerNodeRole;
using kalvora::runtime::UniqueFd;
using namespace std::chrono_literals;

using kalvora::testing::diagLog;
using kalvora::testing::DiagLogTail;
using kalvora::testing::closedByPeer;
using kalvora::testing::connectTo;

namespace {

// Returns the bound port in host byte order. It serves both for ephemeral listeners and for a
// client socket's own source port.
std::uint16_t localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A plain IPv4 listener on every address, as another program holding the port would have.
UniqueFd listenOn(std::uint16_t port) {
    // On a bind or listen failure, such as a port already in use, an empty UniqueFd is returned.
    // The backlog is 4.
    UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd.get(), 4) != 0) {
        return {};
    }
    return fd;
}

// A port nobody listens on right now.
std::uint16_t freePort() {
    // Binding port 0 makes the kernel choose a port. The probe closes when this function returns,
    // so the port is released but not held for the caller.
    const UniqueFd probe = listenOn(0);
    return localPort(probe.get());
}

int intOption(int fd, int level, int name) {
    // The -1 stays when getsockopt fails, so a failure never matches the expected 1 or 5.
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(fd, level, name, &value, &length);
    return value;
}


// Counts non-overlapping matches by resuming after each hit; for example, "aaaa" with needle "aa"
// counts 2.
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// Collects what the advertiser hands over.
class Inbox {
  public:
    // The handler captures this, so the Inbox must outlive every advertiser started with it. Each
    // hand-over is appended under the mutex and wakes any waitFor.
    PeerAdvertiser::ConnectionHandler handler() {
        return [this](AcceptedConnection connection) {
            std::lock_guard lock(mutex_);
            connections_.push_back(std::move(connection));
            changed_.notify_all();
        };
    }

    bool waitFor(std::size_t count, std::chrono::milliseconds within = 5s) {
        std::unique_lock lock(mutex_);
        // The predicate is checked under the lock, which guards against spurious wakeups. The call
        // returns false when fewer than count connections arrive within the limit.
        return changed_.wait_for(lock, within, [&] { return connections_.size() >= count; });
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        return connections_.size();
    }

    // The returned reference points into the vector, so it stays valid only until another
    // connection is pushed.
    AcceptedConnection& at(std::size_t index) {
        std::lock_guard lock(mutex_);
        return connections_.at(index);
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<AcceptedConnection> connections_;
};

}  // namespace

// A free preferred port is used as given. Exactly one publication appears with the name, service
// type, port and TXT record. The first connection arrives with the peer's address and WebSocket
// parameters, carries keepalive and no-delay options, and is the client's own socket.
TEST(PeerAdvertiserListener, AcceptsOnThePreferredPortAndHandsOverAConfiguredSocket) {
    auto discovery = std::make_shared<FakeDiscovery>();
    const std::uint16_t port = freePort();
    auto advertiser =
        PeerAdvertiser::create("Room 101 PC 7", port, PeerNodeRole::relay, "n-7", discovery);
    Inbox inbox;
    // start reports failure through its return value, so a false value here means it succeeded.
    ASSERT_FALSE(advertiser->start(inbox.handler()));
    EXPECT_EQ(advertiser->actualPort(), port);

    const auto published = discovery->publications();
    ASSERT_EQ(published.size(), 1U);
    EXPECT_EQ(published[0].registration.name, "Room 101 PC 7");
    EXPECT_EQ(published[0].registration.type, "_classroom-ctrl._tcp");
    EXPECT_EQ(published[0].registration.port, port);
    // Role comes before id in the record, and the id appears because it is non-empty here.
    EXPECT_EQ(published[0].registration.txt, (TxtRecord{{"role", "relay"}, {"id", "n-7"}}));

    const UniqueFd client = connectTo(port);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(inbox.waitFor(1));
    AcceptedConnection& accepted = inbox.at(0);
    EXPECT_EQ(accepted.remoteHost, "127.0.0.1");
    // The accepted remote port equals the client's source port, which ties the hand-over to this
    // exact client.
    EXPECT_EQ(accepted.remotePort, localPort(client.get()));
    EXPECT_EQ(accepted.parameters, kalvora::net::PeerTransport::webSocketParameters());
    ASSERT_TRUE(accepted.socket.valid());
    EXPECT_EQ(intOption(accepted.socket.get(), IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(intOption(accepted.socket.get(), SOL_SOCKET, SO_KEEPALIVE), 1);
    // The expected idle value is 5, which is what the advertiser sets on each accepted socket.
    EXPECT_EQ(intOption(accepted.socket.get(), IPPROTO_TCP, TCP_KEEPIDLE), 5);
    ASSERT_EQ(send(client.get(), "k", 1, 0), 1);
    char byte = 0;
    // A byte sent by the client is read back on the handed-over socket, proving the descriptor is
    // the live connection.
    EXPECT_EQ(recv(accepted.socket.get(), &byte, 1, 0), 1) << "really the client's connection";
    EXPECT_EQ(byte, 'k');
}

TEST(PeerAdvertiserListener, TakenPreferredPortMovesOnceToASystemPortAndPublishesThatPort) {
    auto discovery = std::make_shared<FakeDiscovery>();
    // holder keeps the preferred port bound for the whole test, so the advertiser's first bind
    // must fail.
    const UniqueFd holder = listenOn(0);
    const std::uint16_t taken = localPort(holder.get());
    auto advertiser = PeerAdvertiser::create("PC 8", taken, PeerNodeRole::student, "", discovery);
    Inbox inbox;
    // The tail is opened before start, so it captures every line that start logs.
    const DiagLogTail tail;
    ASSERT_FALSE(advertiser->start(inbox.handler()));

    const auto port = advertiser->actualPort();
    ASSERT_TRUE(port);
    EXPECT_NE(*port, taken);
    EXPECT_NE(*port, 0);
    const auto published = discovery->publications();
    ASSERT_EQ(published.size(), 1U) << "nothing is published for the port that failed";
    EXPECT_EQ(published[0].registration.port, *port);
    const std::string log = tail.text();
    const std::string failed = "Advertiser 監聽失敗 (port=" + std::to_string(taken) + "): ";
    const std::string retry = "Advertiser 預設埠佔用，自動切換動態埠重試\n";
    // Exactly two advertiser lines appear: one failure line naming the taken port and one retry
    // line. Nothing else mentions the advertiser.
    EXPECT_EQ(occurrences(log, "Advertiser"), 2U) << log;
    EXPECT_EQ(occurrences(log, failed), 1U);
    EXPECT_EQ(occurrences(log, retry), 1U);
    // The failure line must come before the retry line.
    EXPECT_LT(log.find(failed), log.find(retry));

    const UniqueFd client = connectTo(*port);
    ASSERT_TRUE(client.valid());
    EXPECT_TRUE(inbox.waitFor(1));
}

TEST(PeerAdvertiserListener, WithoutPreferredPortTheSystemChoosesAndNothingIsRetried) {
    // Both no port and port 0 mean the system chooses. Neither case counts as a listening failure,
    // so no retry is logged.
    for (const std::optional<std::uint16_t> preferred :
         {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{0}}) {
        SCOPED_TRACE(preferred ? "port 0" : "no port");
        auto discovery = std::make_shared<FakeDiscovery>();
        const DiagLogTail tail;
        auto advertiser =
            PeerAdvertiser::create("PC 9", preferred, PeerNodeRole::student, "", discovery);
        Inbox inbox;
        ASSERT_FALSE(advertiser->start(inbox.handler()));
        const auto port = advertiser->actualPort();
        ASSERT_TRUE(port);
        EXPECT_NE(*port, 0);
        // The published port is the one the system assigned, never 0.
        EXPECT_EQ(discovery->publications().at(0).registration.port, *port);
        EXPECT_EQ(occurrences(tail.text(), "Advertiser"), 0U) << "no listening failure, no retry";
        const UniqueFd client = connectTo(*port);
        EXPECT_TRUE(inbox.waitFor(1));
    }
}

TEST(PeerAdvertiserListener, TxtRecordCarriesTheIdOnlyWhenThereIsOneAndFollowsUpdateRole) {
    // txtRecord is static. The id key is left out when the id is empty.
    EXPECT_EQ(PeerAdvertiser::txtRecord(PeerNodeRole::teacher, ""),
              (TxtRecord{{"role", "teacher"}}));
    EXPECT_EQ(PeerAdvertiser::txtRecord(PeerNodeRole::relay, "n-1"),
              (TxtRecord{{"role", "relay"}, {"id", "n-1"}}));

    auto discovery = std::make_shared<FakeDiscovery>();
    auto advertiser =
        PeerAdvertiser::create("PC 10", std::nullopt, PeerNodeRole::student, "", discovery);
    Inbox inbox;
    ASSERT_FALSE(advertiser->start(inbox.handler()));
    EXPECT_EQ(discovery->publications().at(0).registration.txt, (TxtRecord{{"role", "student"}}));

    // While running, each updateRole replaces the TXT record of the live publication, and the
    // replacements are kept in call order.
    advertiser->updateRole(PeerNodeRole::relay, "n-2");
    advertiser->updateRole(PeerNodeRole::teacher, "");
    EXPECT_EQ(discovery->publications().at(0).replacements,
              (std::vector<TxtRecord>{{{"role", "relay"}, {"id", "n-2"}}, {{"role", "teacher"}}}));

    // After stop, updateRole publishes nothing but is remembered, so the next start publishes
    // student with n-3 as a fresh second publication.
    advertiser->stop();
    advertiser->updateRole(PeerNodeRole::student, "n-3");
    EXPECT_EQ(discovery->publications().at(0).replacements.size(), 2U)
        << "nothing published while stopped";
    ASSERT_FALSE(advertiser->start(inbox.handler()));
    const auto published = discovery->publications();
    ASSERT_EQ(published.size(), 2U);
    EXPECT_EQ(published[1].registration.txt, (TxtRecord{{"role", "student"}, {"id", "n-3"}}));
}

// A second start withdraws the first publication and replaces the listener, and connections go
// only to the new handler. stop withdraws the second publication and clears actualPort. A later
// start works again.
TEST(PeerAdvertiserListener, StopClosesAndWithdrawsAndStartingAgainReplacesTheListener) {
    auto discovery = std::make_shared<FakeDiscovery>();
    auto advertiser =
        PeerAdvertiser::create("PC 11", std::nullopt, PeerNodeRole::student, "", discovery);
    Inbox first;
    ASSERT_FALSE(advertiser->start(first.handler()));
    const std::uint16_t firstPort = *advertiser->actualPort();

    Inbox second;
    ASSERT_FALSE(advertiser->start(second.handler()));
    const std::uint16_t secondPort = *advertiser->actualPort();
    auto published = discovery->publications();
    ASSERT_EQ(published.size(), 2U);
    EXPECT_TRUE(published[0].withdrawn);
    EXPECT_FALSE(published[1].withdrawn);
    const UniqueFd client = connectTo(secondPort);
    ASSERT_TRUE(second.waitFor(1));
    // The first handler stays untouched once replaced.
    EXPECT_EQ(first.size(), 0U);

    advertiser->stop();
    EXPECT_FALSE(advertiser->actualPort());
    EXPECT_TRUE(discovery->publications().at(1).withdrawn);
    // The listening socket closes on the I/O pool shortly after stop() returns.
    bool refused = false;
    // Polls up to 100 times, 20 ms apart, or about 2 s, until both the old and the new port refuse
    // connections.
    for (int attempt = 0; attempt < 100 && !refused; ++attempt) {
        refused = !connectTo(secondPort).valid() && !connectTo(firstPort).valid();
        if (!refused)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(refused);

    Inbox third;
    ASSERT_FALSE(advertiser->start(third.handler()));
    // The third start listens on a fresh port, and its handler receives the new connection.
    const UniqueFd again = connectTo(*advertiser->actualPort());
    EXPECT_TRUE(third.waitFor(1));
}

TEST(PeerAdvertiserListener, ConnectionArrivingAfterStopIsClosedAndNeverHandedOver) {
    auto discovery = std::make_shared<FakeDiscovery>();
    auto advertiser =
        PeerAdvertiser::create("PC 12", std::nullopt, PeerNodeRole::student, "", discovery);
    // The first hand-over holds the advertiser's queue until released, so the next connection
    // waits behind it until after stop().
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
        std::vector<AcceptedConnection> handed;
    };
    auto gate = std::make_shared<Gate>();
    ASSERT_FALSE(advertiser->start([gate](AcceptedConnection connection) {
        std::unique_lock lock(gate->mutex);
        gate->handed.push_back(std::move(connection));
        // Later hand-overs are recorded but return at once; the test expects none of them.
        if (gate->handed.size() > 1)
            return;
        gate->entered = true;
        gate->changed.notify_all();
        // wait releases the mutex while blocked, so the test thread can set released.
        gate->changed.wait(lock, [&] { return gate->released; });
    }));
    const std::uint16_t port = *advertiser->actualPort();

    const UniqueFd early = connectTo(port);
    {
        std::unique_lock lock(gate->mutex);
        // Waiting until the first handler has entered guarantees the queue is busy before the late
        // connection is made.
        ASSERT_TRUE(gate->changed.wait_for(lock, 5s, [&] { return gate->entered; }));
    }
    const UniqueFd late = connectTo(port);
    ASSERT_TRUE(late.valid());
    // Give the listener time to accept it; whether it did or not, it must end up closed.
    std::this_thread::sleep_for(200ms);
    advertiser->stop();
    {
        std::lock_guard lock(gate->mutex);
        // Releasing only after stop makes any queued hand-over of the late connection run after
        // stop, where it must be dropped.
        gate->released = true;
        gate->changed.notify_all();
    }

    // The late socket must see its peer close. The short sleep then gives a wrongful hand-over
    // time to appear before the count is checked.
    EXPECT_TRUE(closedByPeer(late.get()));
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(gate->mutex);
    EXPECT_EQ(gate->handed.size(), 1U);
}

TEST(PeerAdvertiserListener, PublicationFailureOfTheCurrentListenerIsLogged) {
    auto discovery = std::make_shared<FakeDiscovery>();
    auto advertiser =
        PeerAdvertiser::create("PC 13", std::nullopt, PeerNodeRole::student, "", discovery);
    Inbox inbox;
    // Two starts make publication 0 stale and publication 1 current.
    ASSERT_FALSE(advertiser->start(inbox.handler()));
    ASSERT_FALSE(advertiser->start(inbox.handler()));
    const DiagLogTail tail;
    // The tail is opened after both starts, so it holds only what these two failure reports
    // produce.
    discovery->failPublication(0, "stale refusal");
    discovery->failPublication(1, "current refusal");
    // Reports run on the advertiser's queue; a connection handed over after them proves they ran.
    const UniqueFd client = connectTo(*advertiser->actualPort());
    ASSERT_TRUE(inbox.waitFor(1));
    const std::string log = tail.text();
    // Only the current listener's failure is logged, in the exact form with its message and a
    // newline.
    EXPECT_EQ(occurrences(log, "Advertiser 發布失敗: current refusal\n"), 1U);
    EXPECT_EQ(occurrences(log, "stale refusal"), 0U);
    // A publication failure leaves the listener running.
    EXPECT_TRUE(advertiser->actualPort()) << "the listener keeps serving direct connections";
}
