// Broken, hostile and silent peers against real connections over 127.0.0.1. The peer side is a
// raw socket (or a bare WebSocket) that the test drives byte by byte. Timeouts are shortened per
// connection, and every wait is for an event with a generous limit: no test sleeps, and no
// duration is asserted beyond "it happened".
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "LoopbackListener.hpp"
#include "net/PeerConnection.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "protocol/CommandMessage.hpp"
#include "runtime/ProcessArguments.hpp"
#include "runtime/SerialQueue.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace kalvora::net;
using kalvora::protocol::CommandMessage;
using kalvora::protocol::CommandType;
using kalvora::runtime::Bytes;
using kalvora::runtime::SharedBytes;

namespace {

// The upper bound for every wait on an event in these tests.
constexpr auto patience = std::chrono::seconds(30);
// Short enough that a test never waits long, long enough that loopback setup always fits.
constexpr PeerConnection::Timeouts shortTimeouts{0.3, 0.3};

// Wraps bytes as shared const data, the form the prepacked send calls take.
SharedBytes shared(Bytes bytes) {
    return std::make_shared<const Bytes>(std::move(bytes));
}

// Puts the magic at the front and pads with 0x5A up to size. For example, KVFR with 65536 gives 4
// magic bytes followed by 65532 padding bytes.
Bytes withMagic(std::string_view magic, std::size_t size) {
    Bytes out(magic.begin(), magic.end());
    out.resize(size, 0x5A);
    return out;
}

// Collects everything a connection reports, so the test thread can wait on it.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ConnectionState> states;
    std::vector<std::string> stateErrors;
    std::vector<CommandMessage> commands;
    int lost = 0;

    // The change runs under the mutex, and waiters are notified after the lock is released.
    template <class F>
    void record(F&& change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }

    // done is evaluated with the mutex held, so it may read the fields directly. The call returns
    // false when the limit passes first.
    bool waitFor(const std::function<bool()>& done,
                 std::chrono::steady_clock::duration limit = patience) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, done);
    }

    std::size_t commandCount() {
        std::lock_guard lock(mutex);
        return commands.size();
    }
    int lostCount() {
        std::lock_guard lock(mutex);
        return lost;
    }

    // Looks for the state anywhere in the history, not only as the latest state.
    bool reached(ConnectionState state) {
        return waitFor(
            [&] { return std::find(states.begin(), states.end(), state) != states.end(); });
    }
};

// Each callback holds the Events by shared_ptr, so reports that arrive late still have somewhere
// to go after the test drops its own handle.
std::shared_ptr<Events> watch(PeerConnection& connection) {
    auto events = std::make_shared<Events>();
    connection.setOnStateChange([events](ConnectionState state, const std::string& error) {
        events->record([&] {
            events->states.push_back(state);
            events->stateErrors.push_back(error);
        });
    });
    connection.setOnCommand([events](const CommandMessage& message) {
        events->record([&] { events->commands.push_back(message); });
    });
    connection.setOnConnectionLost([events] { events->record([&] { ++events->lost; }); });
    return events;
}

using Listener = kalvora::testing::LoopbackListener;

// A plain connection uses the default parameters. TLS derives its key from the same pin 2580 that
// useSettings puts into the settings, so both sides agree.
PeerTransport::ConnectionParameters parametersFor(bool tls) {
    if (!tls)
        return {};
    return {true, kalvora::protocol::ClassroomAuth::derivedKeyData("2580")};
}

// A TLS record that announces a 64-byte ClientHello and carries less than half of it.
std::string halfClientHello() {
    // The record header announces 0x40 = 64 body bytes. The 4-byte handshake header, the 2 version
    // bytes and the 20 random bytes give only 26 of them, so the server waits for the rest.
    std::string bytes = {'\x16', '\x03', '\x01', '\x00', '\x40',  // handshake record, 64 bytes
                         '\x01', '\x00', '\x00', '\x3c',          // ClientHello, 60 bytes
                         '\x03', '\x03'};                         // TLS 1.2
    bytes.append(20, '\x11');                                     // part of the random
    return bytes;
}

// A masked binary frame header that announces 16 MiB + 1 bytes of payload; no payload follows.
std::string oversizedFrameHeader() {
    // 0x82 is a final binary frame. 0xFF sets the mask bit with length code 127, so the eight
    // big-endian length bytes that follow carry the size. The last four bytes are the masking key
    // a client frame needs.
    const std::uint64_t length = PeerTransport::maxMessageSize + 1;
    std::string header = {'\x82', '\xFF'};
    for (int shift = 56; shift >= 0; shift -= 8)
        header.push_back(static_cast<char>((length >> shift) & 0xFF));
    header.append({'\x01', '\x02', '\x03', '\x04'});
    return header;
}

void setBufferSize(int fd, int option, int bytes) {
    // Because ASSERT_EQ fails inside this void helper, it ends only the helper, and the caller
    // carries on.
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes), 0);
}

PeerConnection::SendBacklog backlogOf(const PeerConnection& connection) {
    // The backlog is reported through a callback that may run on another thread. The promise is
    // shared so that callback can outlive this frame, and the wait is bounded by patience.
    auto promise = std::make_shared<std::promise<PeerConnection::SendBacklog>>();
    auto future = promise->get_future();
    connection.inspectSendBacklog(
        [promise](const PeerConnection::SendBacklog& backlog) { promise->set_value(backlog); });
    EXPECT_EQ(future.wait_for(patience), std::future_status::ready);
    return future.get();
}

// Both ends of one loopback link, each paired with its event recorder.
struct Healthy {
    std::shared_ptr<PeerConnection> client;
    std::shared_ptr<PeerConnection> server;
    std::shared_ptr<Events> clientEvents;
    std::shared_ptr<Events> serverEvents;
};

class PeerConnectionFaults : public ::testing::Test {
  protected:
    // Resets the process arguments so one test's TLS or pin settings never reach the next test.
    void TearDown() override { kalvora::runtime::setProcessArguments({"test"}); }

    // The client takes its parameters from the settings when it is made.
    static void useSettings(bool tls) {
        // The pin here must match parametersFor, or a TLS client and the server derive different
        // keys.
        kalvora::runtime::setProcessArguments(
            {"test", "--classroom-pin", "2580", tls ? "--enable-tls" : "--disable-tls"});
    }

    // Every connection delivers its reports on this one serial queue.
    kalvora::runtime::Executor commandQueue() const {
        return kalvora::runtime::executorOf(commands_);
    }

    // After the first loss arrives, an empty sync drains the command queue. A second loss queued
    // behind the first would then be counted, so exactly one is required.
    void expectLostOnce(Events& events) const {
        EXPECT_TRUE(events.waitFor([&] { return events.lost >= 1; }));
        commands_.sync([] {});
        EXPECT_EQ(events.lostCount(), 1);
    }

    // A server-mode connection on the next connection the listener takes.
    std::pair<std::shared_ptr<PeerConnection>, std::shared_ptr<Events>> acceptNext(
        bool tls, std::optional<PeerConnection::Timeouts> timeouts,
        const std::function<void(int fd)>& beforeStart = {}) {
        // Blocks until the next incoming connection or the listener's patience, which is why a
        // peer must already be connecting when this is called.
        auto accepted = listener_.next(parametersFor(tls));
        EXPECT_TRUE(accepted);
        if (!accepted)
            return {};
        // beforeStart sees the raw descriptor before the connection takes it over, for example to
        // shrink the send buffer.
        if (beforeStart)
            beforeStart(accepted->socket.get());
        auto server = PeerConnection::accept(std::move(*accepted), commandQueue());
        auto events = watch(*server);
        // Timeouts are set before start so they already apply during setup.
        if (timeouts)
            server->setTimeouts(*timeouts);
        server->start();
        return {server, events};
    }

    // A pair with the default timeouts, both sides ready.
    Healthy healthyPair(bool tls) {
        useSettings(tls);
        Healthy pair;
        // The client is started before acceptNext, so the listener has a pending connection to
        // take.
        pair.client = PeerConnection::connect("127.0.0.1", listener_.port(), commandQueue());
        pair.clientEvents = watch(*pair.client);
        pair.client->start();
        std::tie(pair.server, pair.serverEvents) = acceptNext(tls, std::nullopt);
        EXPECT_TRUE(pair.clientEvents->reached(ConnectionState::ready));
        // acceptNext returns empty pointers when nothing arrived, so the server events are checked
        // before they are used.
        EXPECT_TRUE(pair.serverEvents && pair.serverEvents->reached(ConnectionState::ready));
        return pair;
    }

    // One command each way; true when both arrived.
    static bool exchange(Healthy& pair, const std::string& text) {
        // Counts taken before sending mean only a newer command with this exact payload satisfies
        // each wait.
        const auto clientSeen = pair.clientEvents->commandCount();
        const auto serverSeen = pair.serverEvents->commandCount();
        pair.client->send(CommandMessage(CommandType::ping, "teacher-1", "Teacher", text));
        pair.server->send(CommandMessage(CommandType::pong, "student-7", "Student", text));
        const bool server = pair.serverEvents->waitFor([&] {
            return pair.serverEvents->commands.size() > serverSeen &&
                   pair.serverEvents->commands.back().payload == text;
        });
        const bool client = pair.clientEvents->waitFor([&] {
            return pair.clientEvents->commands.size() > clientSeen &&
                   pair.clientEvents->commands.back().payload == text;
        });
        return server && client;
    }

    static void closeBoth(Healthy& pair) {
        pair.client->close();
        pair.server->close();
    }

    // The receive buffer is sized before connect, because TCP settles its window scaling during
    // the handshake.
    tcp::socket rawClient(int receiveBuffer = 0) {
        tcp::socket socket(rawIo_);
        socket.open(tcp::v4());
        if (receiveBuffer > 0)
            setBufferSize(socket.native_handle(), SO_RCVBUF, receiveBuffer);
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), listener_.port()));
        return socket;
    }

    // Everything the peer sent until it closed the connection, or nothing when it did not
    // close within patience.
    std::optional<std::string> readUntilClosed(tcp::socket& socket) {
        // Chains reads, appending each chunk, until the first error. Only end of stream or a reset
        // counts as closed. A timeout leaves error at its default value and yields nullopt, as
        // does any other error.
        std::array<char, 4096> scratch{};
        std::string received;
        boost::system::error_code error;
        std::function<void()> readMore = [&] {
            socket.async_read_some(asio::buffer(scratch),
                                   [&](const boost::system::error_code& e, std::size_t n) {
                                       received.append(scratch.data(), n);
                                       if (!e)
                                           return readMore();
                                       error = e;
                                   });
        };
        readMore();
        rawIo_.restart();
        rawIo_.run_for(patience);
        if (error != asio::error::eof && error != asio::error::connection_reset)
            return std::nullopt;
        return received;
    }

    Listener listener_;
    asio::io_context rawIo_;
    kalvora::runtime::SerialQueue commands_{"kalvora.test.faults.command"};
};

}  // namespace

// For each broken or silent setup, the server side goes from setup to preparing to failed with a
// non-empty error, reports the loss once, and drops the peer. The plain HTTP request is first
// answered with a 400. A healthy pair on the same listener keeps working during and after the
// failure, and a later close reports no second loss.
TEST_F(PeerConnectionFaults, BrokenSetupFailsTheServerSideOnceAndSparesTheNextConnection) {
    struct Case {
        const char* name;
        bool tls;
        std::string sent;
        const char* reply;  // what the peer must be told before it is dropped, if anything
    };
    // The explicit length of 25 keeps the embedded zero byte, which would otherwise end the string
    // early.
    const std::string garbage = std::string("\x05\xff\x00 not a request\r\n\x7f\r\n\r\n", 25);
    const std::vector<Case> cases = {
        {"garbage", false, garbage, nullptr},
        {"garbage over TLS", true, garbage, nullptr},
        {"HTTP without the upgrade", false, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         "HTTP/1.1 400"},
        {"half a request", false, "GET / HTTP/1.1\r\nHost: 12", nullptr},
        {"nothing", false, "", nullptr},
        {"nothing over TLS", true, "", nullptr},
        {"half a ClientHello", true, halfClientHello(), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The raw peer connects first, so acceptNext takes this connection and not the healthy
        // one.
        auto peer = rawClient();
        auto [server, events] = acceptNext(c.tls, shortTimeouts);
        ASSERT_TRUE(server);
        // An empty case sends nothing and leaves the peer silent until the short timeouts expire.
        if (!c.sent.empty())
            asio::write(peer, asio::buffer(c.sent));
        // A well-behaved classroom machine on the same listener meanwhile.
        auto healthy = healthyPair(c.tls);
        EXPECT_TRUE(exchange(healthy, "during"));

        ASSERT_TRUE(events->reached(ConnectionState::failed));
        EXPECT_FALSE(events->stateErrors.back().empty());
        EXPECT_EQ(events->states,
                  (std::vector<ConnectionState>{ConnectionState::setup, ConnectionState::preparing,
                                                ConnectionState::failed}));
        expectLostOnce(*events);
        EXPECT_TRUE(server->isClosedState());
        const auto told = readUntilClosed(peer);
        ASSERT_TRUE(told) << "the broken peer was never disconnected";
        if (c.reply) {
            // rfind with position 0 succeeds only when the reply is a prefix of what was received.
            EXPECT_EQ(told->rfind(c.reply, 0), 0U) << *told;
        }

        EXPECT_TRUE(exchange(healthy, "after"));
        server->close();
        // Closing an already failed connection must not report the loss again.
        expectLostOnce(*events);
        closeBoth(healthy);
    }
}

// A client whose server stays silent or answers with something other than a WebSocket upgrade
// fails once through setup, preparing and failed. It closes its socket, and its later close
// reports no second loss.
TEST_F(PeerConnectionFaults, BrokenOrSilentServerFailsTheClientOnce) {
    struct Case {
        const char* name;
        bool tls;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"silent", false, ""},
        {"silent over TLS", true, ""},
        {"garbage", false, "\x01\x02 no HTTP here\r\n\r\n"},
        {"HTTP without the upgrade", false, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useSettings(c.tls);
        auto client = PeerConnection::connect("127.0.0.1", listener_.port(), commandQueue());
        auto events = watch(*client);
        client->setTimeouts(shortTimeouts);
        // A command is queued before start; the handshake still fails, and the command is never
        // delivered.
        client->send(CommandMessage(CommandType::ping, "teacher-1"));
        client->start();
        auto accepted = listener_.next({});
        ASSERT_TRUE(accepted);
        // The accepted descriptor is handed to an asio socket on the test's own context, so the
        // test can drive the peer end directly.
        tcp::socket peer(rawIo_, tcp::v4(), accepted->socket.release());
        if (!c.reply.empty())
            asio::write(peer, asio::buffer(c.reply));

        ASSERT_TRUE(events->reached(ConnectionState::failed));
        EXPECT_EQ(events->states,
                  (std::vector<ConnectionState>{ConnectionState::setup, ConnectionState::preparing,
                                                ConnectionState::failed}));
        expectLostOnce(*events);
        EXPECT_TRUE(readUntilClosed(peer)) << "the client kept the socket open";
        client->close();
        expectLostOnce(*events);
    }
}

// After a good handshake, a frame header that announces more than the maximum message size must
// end this link, even though the peer sends no payload and answers neither the close frame nor
// pings. The healthy pair keeps working.
TEST_F(PeerConnectionFaults, OversizedFrameHeaderFromASilentPeerEndsOnlyThatLink) {
    auto healthy = healthyPair(false);
    websocket::stream<tcp::socket> peer(rawClient());
    auto [server, events] = acceptNext(false, shortTimeouts);
    ASSERT_TRUE(server);
    // The handshake blocks until the server side, already started by acceptNext, answers it.
    peer.handshake("127.0.0.1", "/");
    ASSERT_TRUE(events->reached(ConnectionState::ready));
    // The header alone must be refused: nothing of the announced 16 MiB ever arrives, and the
    // peer answers neither the close frame nor pings.
    asio::write(peer.next_layer(), asio::buffer(oversizedFrameHeader()));

    expectLostOnce(*events);
    EXPECT_TRUE(server->isClosedState());
    EXPECT_TRUE(readUntilClosed(peer.next_layer())) << "the link to the peer stayed open";
    EXPECT_TRUE(exchange(healthy, "after"));
    server->close();
    closeBoth(healthy);
}

// In both server and client mode, a peer that stops reading makes writes stall. Further video and
// audio then stay within every backlog limit, and the idle limit cuts the link. Whatever was
// queued for the wire is then released.
TEST_F(PeerConnectionFaults, PeerThatStopsReadingIsCutWhileTheBacklogStaysBounded) {
    constexpr std::size_t frameSize = 64 * 1024;
    constexpr std::size_t audioSize = 1024;
    // A long idle limit leaves time to fill the window before the link is cut for silence.
    constexpr PeerConnection::Timeouts stallTimeouts{5.0, 2.0};
    for (const auto mode : {PeerConnection::Mode::server, PeerConnection::Mode::client}) {
        SCOPED_TRACE(mode == PeerConnection::Mode::server ? "server" : "client");
        auto healthy = healthyPair(false);

        std::shared_ptr<PeerConnection> connection;
        std::shared_ptr<Events> events;
        std::optional<websocket::stream<tcp::socket>> peer;
        if (mode == PeerConnection::Mode::server) {
            // Small buffers, 4096 bytes on the peer's receive side and on the server's send side
            // before start, make the window fill after little data.
            peer.emplace(rawClient(4096));
            std::tie(connection, events) = acceptNext(
                false, stallTimeouts, [](int fd) { setBufferSize(fd, SO_SNDBUF, 4096); });
            ASSERT_TRUE(connection);
            peer->handshake("127.0.0.1", "/");
        } else {
            connection = PeerConnection::connect("127.0.0.1", listener_.port(), commandQueue());
            events = watch(*connection);
            connection->setTimeouts(stallTimeouts);
            connection->start();
            auto accepted = listener_.next({});
            ASSERT_TRUE(accepted);
            // The buffers stay as the kernel sizes them: a receive buffer far below the loopback
            // segment size would leave what is already sent trickling out through window
            // probes after the cut.
            peer.emplace(tcp::socket(rawIo_, tcp::v4(), accepted->socket.release()));
            // Here the raw peer plays the server and answers the client's WebSocket handshake.
            peer->accept();
        }
        ASSERT_TRUE(events->reached(ConnectionState::ready));

        // Offer frames until the writes stall: nothing more leaves while frames are in flight.
        const auto frame = shared(withMagic("KVFR", frameSize));
        const auto audio = shared(withMagic("KVS2", audioSize));
        PeerConnection::SendBacklog last;
        int stalledRounds = 0;
        // Each round offers four frames and inspects the backlog. A round counts as stalled when
        // in-flight frames are at their maximum and the written byte count has not moved since the
        // last round. Twenty stalled rounds in a row end the loop, and 5000 rounds is the cap.
        for (int round = 0; round < 5000 && stalledRounds < 20; ++round) {
            for (int i = 0; i < 4; ++i)
                connection->sendPrepackedFrame(frame, true, false);
            const auto now = backlogOf(*connection);
            const bool stalled = now.inFlightFrames == PeerConnection::maxInFlightFrames &&
                                 now.bytesWritten == last.bytesWritten;
            stalledRounds = stalled ? stalledRounds + 1 : 0;
            last = now;
        }
        ASSERT_GE(stalledRounds, 20) << "the peer's window never filled";

        // Far more than the limits, video and audio: what is held stays within them.
        for (int i = 0; i < 300; ++i) {
            connection->sendPrepackedFrame(frame, true, false);
            connection->sendSoundCast(audio);
        }
        // The timeouts may already have cut the link, and the limits are checked only while it is
        // still open.
        const auto held = backlogOf(*connection);
        if (!connection->isClosedState()) {
            // An unchanged written count shows that nothing more reached the socket while the
            // sends piled up.
            EXPECT_EQ(held.bytesWritten, last.bytesWritten);
            EXPECT_LE(held.inFlightFrames, PeerConnection::maxInFlightFrames);
            EXPECT_LE(held.inFlightBytes, PeerConnection::maxInFlightBytes);
            EXPECT_LE(held.pendingVideoFrames, PeerConnection::maxPendingVideoFrames);
            EXPECT_LE(held.audioInFlight, PeerConnection::maxAudioInFlight);
            EXPECT_LE(held.pendingAudioPackets, PeerConnection::maxPendingAudioPackets);
            // Messages held for the wire cannot exceed the frame and audio in-flight limits
            // combined. Their bytes cannot exceed the frame byte limit plus one 1024-byte packet
            // per audio slot.
            EXPECT_LE(held.wireMessages,
                      PeerConnection::maxInFlightFrames + PeerConnection::maxAudioInFlight);
            EXPECT_LE(held.wireBytes, PeerConnection::maxInFlightBytes +
                                          PeerConnection::maxAudioInFlight * audioSize);
        }

        // The peer neither reads nor answers pings: the idle limit ends the link.
        expectLostOnce(*events);
        EXPECT_TRUE(connection->isClosedState());
        EXPECT_TRUE(readUntilClosed(peer->next_layer()));
        // What was queued for the wire fails out and is let go.
        const auto giveUp = std::chrono::steady_clock::now() + patience;
        std::size_t stillHeld = 0;
        do {
            stillHeld = backlogOf(*connection).wireMessages;
        } while (stillHeld > 0 && std::chrono::steady_clock::now() < giveUp);
        EXPECT_EQ(stillHeld, 0U);

        EXPECT_TRUE(exchange(healthy, "after"));
        connection->close();
        expectLostOnce(*events);
        closeBoth(healthy);
    }
}

// With no traffic at all, a wait of 2.5 s, five times the 0.5 setting, must pass with no loss on
// either side. Both ends must still be ready and exchange commands afterwards.
TEST_F(PeerConnectionFaults, HealthyLinkOutlivesManyIdlePeriods) {
    // Neither side sends anything: only the pings and their answers keep the link alive.
    constexpr PeerConnection::Timeouts quick{5.0, 0.5};
    useSettings(false);
    Healthy pair;
    pair.client = PeerConnection::connect("127.0.0.1", listener_.port(), commandQueue());
    pair.clientEvents = watch(*pair.client);
    pair.client->setTimeouts(quick);
    pair.client->start();
    std::tie(pair.server, pair.serverEvents) = acceptNext(false, quick);
    ASSERT_TRUE(pair.clientEvents->reached(ConnectionState::ready));
    ASSERT_TRUE(pair.serverEvents->reached(ConnectionState::ready));

    // This wait is expected to run its full 2.5 s; a false result means no loss happened on the
    // client.
    EXPECT_FALSE(pair.clientEvents->waitFor([&] { return pair.clientEvents->lost > 0; },
                                            std::chrono::milliseconds(2500)));
    EXPECT_EQ(pair.serverEvents->lostCount(), 0);
    EXPECT_TRUE(pair.client->isReady());
    EXPECT_TRUE(pair.server->isReady());
    EXPECT_TRUE(exchange(pair, "still here"));
    closeBoth(pair);
}
