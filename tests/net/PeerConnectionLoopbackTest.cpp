// Real client and server connections over 127.0.0.1, plain and with TLS-PSK. Nothing here waits
// for a timer by sleeping: every wait is for an event, with a generous limit, and no duration is
// asserted.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LoopbackListener.hpp"
#include "net/PeerConnection.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "protocol/CommandMessage.hpp"
#include "runtime/DiagLog.hpp"
#include "runtime/ProcessArguments.hpp"
#include "runtime/SerialQueue.hpp"
#include "support/TempDir.hpp"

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

// Upper bound for every event wait and every raw-socket read. A slow machine only makes the wait
// longer, and a wait that runs out counts as a failed expectation instead of a hang.
constexpr auto patience = std::chrono::seconds(30);

// Moves the vector into the shared, immutable buffer type that the prepackaged send calls take.
SharedBytes shared(Bytes bytes) {
    return std::make_shared<const Bytes>(std::move(bytes));
}

// Builds a message that starts with `magic` and is padded with `fill` up to `size` bytes in total.
// For example, withMagic("KVS2", 16) gives the four magic bytes followed by twelve 0x5A bytes. A
// `size` below the magic's length truncates the magic.
Bytes withMagic(std::string_view magic, std::size_t size, std::uint8_t fill = 0x5A) {
    Bytes out(magic.begin(), magic.end());
    out.resize(size, fill);
    return out;
}

// Everything a connection delivers, in the order its queues ran the callbacks.
struct Events {
    // Guards every vector and counter below. Callbacks write under it from the connection's
    // queues, and the test thread reads under it through waitFor, hasState, lostCount or an
    // explicit lock.
    std::mutex mutex;
    // Notified after each recorded change, so that any waitFor in progress checks its predicate
    // again.
    std::condition_variable changed;
    // states and stateErrors are pushed together in one callback, so index i of one matches index
    // i of the other.
    std::vector<ConnectionState> states;
    std::vector<std::string> stateErrors;
    std::vector<CommandMessage> commands;
    std::vector<Bytes> frames;
    std::vector<Bytes> tier2;
    std::vector<Bytes> soundCasts;
    std::vector<kalvora::protocol::MultiDisplayStreamPacket> displays;
    std::vector<std::pair<Bytes, kalvora::protocol::AudioFormatInfo>> audio;
    std::vector<kalvora::protocol::AirPlayAudioPacket> airPlay;
    // Holds state names and "lost" entries in one sequence, which lets a test check that a state
    // change was delivered before the loss it caused.
    std::vector<std::string> commandQueueOrder;  // states and losses, as delivered
    // Number of connection-lost callbacks; the tests expect it to reach exactly one per
    // connection.
    int lost = 0;

    // Applies the change under the lock and notifies only after the lock is released, so woken
    // waiters do not block straight away on a mutex that is still held.
    template <class F>
    void record(F&& change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }

    // Waits until `done` holds (checked under the lock); false after `patience`.
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        // wait_for with a predicate checks `done` again on every wake, spurious ones included. It
        // returns the predicate's last value, so running out of patience gives false.
        return changed.wait_for(lock, patience, done);
    }

    // Looks for the state anywhere in the history, not only as the latest entry, so a state that
    // has already been passed still counts.
    bool reached(ConnectionState state) {
        return waitFor([&] {
            for (auto s : states) {
                if (s == state)
                    return true;
            }
            return false;
        });
    }
    // Checks the history once, as it stands now, without waiting.
    bool hasState(ConnectionState state) {
        std::lock_guard lock(mutex);
        for (auto s : states) {
            if (s == state)
                return true;
        }
        return false;
    }
    // Reads under the lock, because callbacks may still be incrementing the counter.
    int lostCount() {
        std::lock_guard lock(mutex);
        return lost;
    }
};

// Installs a recorder on every callback. Each lambda holds its own copy of the shared pointer, so
// the Events stay alive for as long as the connection keeps its callbacks, even after the test
// drops its handle.
std::shared_ptr<Events> watch(PeerConnection& connection) {
    auto events = std::make_shared<Events>();
    connection.setOnStateChange([events](ConnectionState state, const std::string& error) {
        // The inner lambda captures by reference and runs synchronously inside record, so `state`
        // and `error` are still valid when it reads them.
        events->record([&] {
            events->states.push_back(state);
            events->stateErrors.push_back(error);
            events->commandQueueOrder.push_back(std::string(connectionStateName(state)));
        });
    });
    connection.setOnCommand([events](const CommandMessage& message) {
        events->record([&] { events->commands.push_back(message); });
    });
    connection.setOnFrame([events](const SharedBytes& data) {
        // Copies the shared payload into the record, so later checks do not depend on the sender's
        // buffer.
        events->record([&] { events->frames.push_back(*data); });
    });
    connection.setOnKVT2([events](const SharedBytes& data) {
        events->record([&] { events->tier2.push_back(*data); });
    });
    connection.setOnSoundCast([events](const SharedBytes& data) {
        events->record([&] { events->soundCasts.push_back(*data); });
    });
    connection.setOnMultiDisplayFrame(
        [events](const kalvora::protocol::MultiDisplayStreamPacket& packet) {
            events->record([&] { events->displays.push_back(packet); });
        });
    connection.setOnAudio(
        [events](const Bytes& pcm, const kalvora::protocol::AudioFormatInfo& format) {
            events->record([&] { events->audio.emplace_back(pcm, format); });
        });
    connection.setOnAirPlayAudio([events](const kalvora::protocol::AirPlayAudioPacket& packet) {
        events->record([&] { events->airPlay.push_back(packet); });
    });
    connection.setOnConnectionLost([events] {
        events->record([&] {
            ++events->lost;
            events->commandQueueOrder.push_back("lost");
        });
    });
    return events;
}

using Listener = kalvora::testing::LoopbackListener;

// One connection per side plus their recorders. `server` and `serverEvents` stay null when the
// listener accepted nothing.
struct Pair {
    std::shared_ptr<PeerConnection> client;
    std::shared_ptr<PeerConnection> server;
    std::shared_ptr<Events> clientEvents;
    std::shared_ptr<Events> serverEvents;
};

// Default parameters. The tests pair them with --disable-tls on the client, so they stand for a
// server without TLS.
PeerTransport::ConnectionParameters plain() {
    return {};
}
// TLS on, with key data derived from the PIN. A server built from a different PIN therefore holds
// key data different from the client's.
PeerTransport::ConnectionParameters tlsWithPin(std::string_view pin) {
    return {true, kalvora::protocol::ClassroomAuth::derivedKeyData(pin)};
}

class PeerConnectionLoopback : public ::testing::Test {
  protected:
    // Restores the default arguments and removes any resolver, so one test's settings do not carry
    // over into the next.
    void TearDown() override {
        kalvora::runtime::setProcessArguments({"test"});
        installServiceResolver(nullptr);
    }

    // The client takes its parameters from the settings as they are when it is made.
    static void useSettings(std::optional<std::string> pin, bool tls) {
        // Starts from a fresh argument list on every call, so a PIN or TLS flag from an earlier
        // call does not remain.
        kalvora::runtime::Arguments arguments{"test"};
        if (pin) {
            arguments.push_back("--classroom-pin");
            arguments.push_back(*pin);
        }
        arguments.push_back(tls ? "--enable-tls" : "--disable-tls");
        kalvora::runtime::setProcessArguments(arguments);
    }

    // Every connection in a test posts to this one serial queue, which is why settleCommandQueue
    // can flush the callbacks of all of them.
    kalvora::runtime::Executor commandQueue() const {
        return kalvora::runtime::executorOf(commands_);
    }

    // Waits until everything dispatched to the command queue so far has run.
    void settleCommandQueue() const {
        // The empty task runs after everything queued before it. When sync returns, all earlier
        // callbacks have finished.
        commands_.sync([] {});
    }

    // The loss is posted to the command queue a moment after the terminal state: wait for it,
    // let anything queued behind it run, then count.
    void expectLostOnce(Events& events) const {
        // First waits until at least one loss has arrived, then settles and reads the count again,
        // so a duplicate posted later would show up as 2.
        EXPECT_TRUE(events.waitFor([&] { return events.lost >= 1; }));
        settleCommandQueue();
        EXPECT_EQ(events.lostCount(), 1);
    }

    // The client is created and watched before start, so no early state is missed. beforeStart
    // runs in between, which lets a test queue commands or set timeouts before the link exists.
    Pair connectPair(PeerTransport::ConnectionParameters serverParameters,
                     const std::function<void(PeerConnection&)>& beforeStart = {}) {
        Pair pair;
        pair.client = PeerConnection::connect("127.0.0.1", listener_.port(), commandQueue());
        pair.clientEvents = watch(*pair.client);
        if (beforeStart)
            beforeStart(*pair.client);
        pair.client->start();
        // Blocks for the next TCP connection the listener accepts and hands it the server-side
        // parameters. The result is empty if none came.
        auto accepted = listener_.next(std::move(serverParameters));
        EXPECT_TRUE(accepted);
        // Returns a half-built pair, so the caller's ASSERT on `server` stops the test instead of
        // dereferencing null.
        if (!accepted)
            return pair;
        pair.server = PeerConnection::accept(std::move(*accepted), commandQueue());
        pair.serverEvents = watch(*pair.server);
        pair.server->start();
        return pair;
    }

    // Both sides must report ready. The `serverEvents &&` check covers a pair whose accept failed.
    Pair readyPair(PeerTransport::ConnectionParameters serverParameters) {
        auto pair = connectPair(std::move(serverParameters));
        EXPECT_TRUE(pair.clientEvents->reached(ConnectionState::ready));
        EXPECT_TRUE(pair.serverEvents && pair.serverEvents->reached(ConnectionState::ready));
        return pair;
    }

    // A raw TCP client whose socket the test drives itself.
    tcp::socket rawClient() {
        // Runs on rawIo_, apart from the connections' own I/O, so nothing reads this socket except
        // through peerClosed.
        tcp::socket socket(rawIo_);
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), listener_.port()));
        return socket;
    }

    // True when the peer closes the connection within patience; whatever it sent before is
    // read and ignored.
    bool peerClosed(tcp::socket& socket) {
        // Reads and discards until an error ends the chain; only that final error is inspected.
        std::array<char, 4096> scratch{};
        boost::system::error_code error;
        // The handler re-arms itself through readMore, which it captures by reference. Both live
        // in this frame, and the capture stays valid because run_for returns before the function
        // does.
        std::function<void()> readMore = [&] {
            socket.async_read_some(asio::buffer(scratch),
                                   [&](const boost::system::error_code& e, std::size_t) {
                                       if (!e)
                                           return readMore();
                                       error = e;
                                   });
        };
        readMore();
        // A context whose previous run ran out of work is left stopped, and restart is needed
        // before it can run again.
        rawIo_.restart();
        // Returns when the read chain ends or when patience runs out. In the second case `error`
        // stays empty and the result is false.
        rawIo_.run_for(patience);
        // Either an orderly close or a reset counts as closed. Any other error, or none, does not.
        return error == asio::error::eof || error == asio::error::connection_reset;
    }

    Listener listener_;
    asio::io_context rawIo_;
    kalvora::runtime::SerialQueue commands_{"kalvora.test.command"};
};

// Name suffix for the parameterized tests, so the two instances read as TLS and Plain.
std::string tlsName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "TLS" : "Plain";
}

// Runs each test twice through the bool parameter: once with TLS and once without.
class PeerConnectionLoopbackBothStacks : public PeerConnectionLoopback,
                                         public ::testing::WithParamInterface<bool> {};

}  // namespace

TEST_P(PeerConnectionLoopbackBothStacks, SamePinConnectsAndExchangesCommandsBothWays) {
    const bool tls = GetParam();
    // The client's settings and the server's parameters carry the same PIN and the same TLS
    // choice, so the handshake should succeed.
    useSettings("2580", tls);
    auto pair = readyPair(tls ? tlsWithPin("2580") : plain());
    EXPECT_TRUE(pair.client->isReady());
    EXPECT_EQ(pair.client->mode(), PeerConnection::Mode::client);
    EXPECT_EQ(pair.server->mode(), PeerConnection::Mode::server);
    EXPECT_EQ(pair.client->isEncrypted(), tls);
    EXPECT_EQ(pair.server->isEncrypted(), tls);
    // The client reports the host and port it dialled. For the server only the host is checked,
    // since the client's source port is not fixed.
    EXPECT_EQ(pair.client->remoteAddress(),
              (PeerConnection::RemoteAddress{"127.0.0.1", listener_.port()}));
    ASSERT_TRUE(pair.server->remoteAddress());
    EXPECT_EQ(pair.server->remoteAddress()->host, "127.0.0.1");

    // Commands go both ways, showing that each side both sends and receives.
    pair.client->send(CommandMessage(CommandType::ping, "teacher-1", "Teacher", "from client"));
    pair.server->send(CommandMessage(CommandType::pong, "student-7", "Student", "from server"));
    ASSERT_TRUE(pair.serverEvents->waitFor([&] { return !pair.serverEvents->commands.empty(); }));
    ASSERT_TRUE(pair.clientEvents->waitFor([&] { return !pair.clientEvents->commands.empty(); }));
    EXPECT_EQ(pair.serverEvents->commands[0].type, CommandType::ping);
    EXPECT_EQ(pair.serverEvents->commands[0].payload, "from client");
    EXPECT_EQ(pair.clientEvents->commands[0].type, CommandType::pong);
    EXPECT_EQ(pair.clientEvents->commands[0].senderID, "student-7");
    // Tagged with the PIN on the way out and verified on the way in.
    EXPECT_TRUE(pair.clientEvents->commands[0].authTag);

    // Closing the client cancels it locally, and the server then sees the link as lost.
    pair.client->close();
    EXPECT_TRUE(pair.clientEvents->reached(ConnectionState::cancelled));
    EXPECT_TRUE(pair.serverEvents->waitFor([&] { return pair.serverEvents->lost == 1; }));
    pair.server->close();
    EXPECT_TRUE(pair.serverEvents->reached(ConnectionState::cancelled));
    // Flushes the queued callbacks before comparing the whole state history, so no late state can
    // be missing from it.
    settleCommandQueue();
    EXPECT_EQ(pair.clientEvents->states,
              (std::vector<ConnectionState>{ConnectionState::setup, ConnectionState::preparing,
                                            ConnectionState::ready, ConnectionState::cancelled}));
    // Each end gets exactly one loss: the client from its own close, the server from the peer
    // going away. The server's later close adds none.
    expectLostOnce(*pair.clientEvents);
    expectLostOnce(*pair.serverEvents);
}

INSTANTIATE_TEST_SUITE_P(Stacks, PeerConnectionLoopbackBothStacks, ::testing::Bool(), tlsName);

TEST_F(PeerConnectionLoopback, DifferentPinFailsBothSidesWithoutDeliveringAnything) {
    // Both sides use TLS, but the server's key data comes from 9999 while the client's comes from
    // 2580, so the two cannot agree.
    useSettings("2580", true);
    auto pair = connectPair(tlsWithPin("9999"), [](PeerConnection& client) {
        // Queued before start; because ready never comes, the server must not receive it.
        client.send(CommandMessage(CommandType::ping, "teacher-1"));
    });
    ASSERT_TRUE(pair.server);
    // Likewise, this command must never reach the client.
    pair.server->send(CommandMessage(CommandType::pong, "student-7"));
    for (auto* events : {pair.clientEvents.get(), pair.serverEvents.get()}) {
        EXPECT_TRUE(events->reached(ConnectionState::failed));
        EXPECT_TRUE(events->waitFor([&] { return events->lost == 1; }));
    }
    EXPECT_FALSE(pair.client->isReady());
    EXPECT_TRUE(pair.client->isClosedState());
    // Closing a failed connection reports cancelled but never a second loss.
    pair.client->close();
    pair.server->close();
    EXPECT_TRUE(pair.clientEvents->reached(ConnectionState::cancelled));
    EXPECT_TRUE(pair.serverEvents->reached(ConnectionState::cancelled));
    settleCommandQueue();
    for (auto* events : {pair.clientEvents.get(), pair.serverEvents.get()}) {
        // Locks directly because the loop reads several fields together.
        std::lock_guard lock(events->mutex);
        EXPECT_EQ(events->lost, 1);
        EXPECT_TRUE(events->commands.empty());
        for (auto state : events->states)
            EXPECT_NE(state, ConnectionState::ready);
        // The last state is cancelled, from close, so the one before it is failed, and that
        // failure's error text must not be empty.
        EXPECT_FALSE(events->stateErrors[events->states.size() - 2].empty());  // failed(error)
    }
}

TEST_F(PeerConnectionLoopback, TlsOnOnlyOneSideFailsBothSides) {
    // Checks each direction of mismatch: a TLS client against a plain server, then a plain client
    // against a TLS server.
    for (const bool clientUsesTLS : {true, false}) {
        useSettings("2580", clientUsesTLS);
        auto pair = connectPair(clientUsesTLS ? plain() : tlsWithPin("2580"));
        ASSERT_TRUE(pair.server);
        EXPECT_TRUE(pair.clientEvents->reached(ConnectionState::failed)) << clientUsesTLS;
        EXPECT_TRUE(pair.serverEvents->reached(ConnectionState::failed)) << clientUsesTLS;
        EXPECT_FALSE(pair.clientEvents->hasState(ConnectionState::ready));
        EXPECT_FALSE(pair.serverEvents->hasState(ConnectionState::ready));
        // Closes both ends before the next iteration builds a new pair on the same listener and
        // queue.
        pair.client->close();
        pair.server->close();
    }
}

TEST_F(PeerConnectionLoopback, CommandsSentBeforeReadyArriveInOrderAndTheSixtyFifthIsLost) {
    // No PIN and no TLS keep this test about queueing alone.
    useSettings(std::nullopt, false);
    auto pair = connectPair(plain(), [](PeerConnection& client) {
        // 65 commands before start are one more than the 64 that can wait for the link, so the
        // last one is dropped.
        for (int i = 0; i < 65; ++i) {
            client.send(CommandMessage(CommandType::ping, "teacher-1", {}, std::to_string(i)));
        }
    });
    ASSERT_TRUE(pair.clientEvents->reached(ConnectionState::ready));
    // Sent after ready as an end marker. Once it arrives, every command queued earlier has already
    // been delivered in order.
    pair.client->send(CommandMessage(CommandType::pong, "teacher-1", {}, "after ready"));
    ASSERT_TRUE(pair.serverEvents->waitFor([&] {
        const auto& got = pair.serverEvents->commands;
        return !got.empty() && got.back().type == CommandType::pong;
    }));
    const auto& got = pair.serverEvents->commands;
    // The 64 queued commands plus the marker. The payload "64" is the one that was dropped.
    ASSERT_EQ(got.size(), 65U);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(got[static_cast<std::size_t>(i)].payload, std::to_string(i));
    }
    EXPECT_EQ(got[64].payload, "after ready");
    pair.client->close();
    pair.server->close();
}

TEST_F(PeerConnectionLoopback, EveryMediaKindReachesItsCallback) {
    useSettings(std::nullopt, false);
    auto pair = readyPair(plain());
    auto& got = *pair.clientEvents;
    // Waits until a collection reaches `count`, reading its size inside the lock through waitFor.
    auto waitCount = [&](const std::function<std::size_t()>& size, std::size_t count) {
        return got.waitFor([&] { return size() >= count; });
    };

    // An encoder output is wrapped in KVFR; the receiver gets it back unchanged.
    const Bytes accessUnit{'K', 'V', 'H', 'V', 1, 0, 0, 0, 0, 0xAB};
    pair.server->sendFrame(accessUnit);
    ASSERT_TRUE(waitCount([&] { return got.frames.size(); }, 1));
    EXPECT_EQ(got.frames[0], accessUnit);

    // Four bytes "KVFR" are no frame (and no JSON); five bytes carry a one-byte frame.
    pair.server->sendPrepackedAudio(shared(withMagic("KVFR", 4)));
    pair.server->sendPrepackedAudio(shared(Bytes{'K', 'V', 'F', 'R', 0x42}));
    // Only the five-byte message is counted, so the second frame is the single byte after the
    // magic.
    ASSERT_TRUE(waitCount([&] { return got.frames.size(); }, 2));
    EXPECT_EQ(got.frames[1], Bytes{0x42});

    const Bytes tier2 = withMagic("KVT2", 40);
    // KVT2 data reaches the tier-2 callback with its magic kept, whereas frames arrive with their
    // KVFR magic removed.
    pair.server->sendPrepackedFrame(shared(tier2), true, false);
    ASSERT_TRUE(waitCount([&] { return got.tier2.size(); }, 1));
    EXPECT_EQ(got.tier2[0], tier2);

    kalvora::protocol::MultiDisplayStreamPacket display;
    display.displayID = 3;
    display.isKeyframe = true;
    display.width = 1920;
    display.height = 1080;
    display.videoData = {1, 2, 3};
    pair.server->sendMultiDisplayFrame(display);
    ASSERT_TRUE(waitCount([&] { return got.displays.size(); }, 1));
    EXPECT_EQ(got.displays[0], display);

    // Every field of the format, including both flags, must come back equal.
    const kalvora::protocol::AudioFormatInfo format{48000, 2, 16, false, true};
    pair.server->sendAudio(Bytes{9, 8, 7, 6}, format);
    ASSERT_TRUE(waitCount([&] { return got.audio.size(); }, 1));
    EXPECT_EQ(got.audio[0].first, (Bytes{9, 8, 7, 6}));
    EXPECT_EQ(got.audio[0].second, format);

    kalvora::protocol::AirPlayAudioPacket airPlay;
    airPlay.sequenceNumber = 77;
    airPlay.sampleRate = 44100;
    airPlay.channels = 2;
    airPlay.bits = 32;
    airPlay.isFloat = true;
    airPlay.pcm = {1, 2, 3, 4};
    pair.server->sendAirPlayAudio(airPlay);
    ASSERT_TRUE(waitCount([&] { return got.airPlay.size(); }, 1));
    EXPECT_EQ(got.airPlay[0].sequenceNumber, 77);
    EXPECT_EQ(got.airPlay[0].pcm, airPlay.pcm);

    // 16 + 1440 bytes starting with KVS2; it is delivered whole, magic included.
    const Bytes cast = withMagic("KVS2", 16 + 1440);
    pair.server->sendSoundCast(shared(cast));
    ASSERT_TRUE(waitCount([&] { return got.soundCasts.size(); }, 1));
    EXPECT_EQ(got.soundCasts[0], cast);

    // Flushes first, then checks that no media message was read as a command and that no extra
    // frame arrived late from the four-byte message.
    settleCommandQueue();
    EXPECT_TRUE(got.commands.empty());
    EXPECT_EQ(got.frames.size(), 2U);
    pair.client->close();
    pair.server->close();
}

// Sends the same immutable buffer on three connections, and each one must deliver the full
// payload.
TEST_F(PeerConnectionLoopback, OneFrameBufferServesManyConnections) {
    useSettings(std::nullopt, false);
    std::vector<Pair> pairs;
    for (int i = 0; i < 3; ++i)
        pairs.push_back(readyPair(plain()));
    const SharedBytes frame = shared(withMagic("KVFR", 64 * 1024, 0x33));
    for (auto& pair : pairs)
        pair.server->sendPrepackedFrame(frame, true, false);
    for (auto& pair : pairs) {
        ASSERT_TRUE(pair.clientEvents->waitFor([&] { return !pair.clientEvents->frames.empty(); }));
        // The receiver drops the four-byte magic: 65536 - 4 = 65532 bytes.
        EXPECT_EQ(pair.clientEvents->frames[0].size(), frame->size() - 4);
    }
    for (auto& pair : pairs) {
        pair.client->close();
        pair.server->close();
    }
}

// The dialling side writes its data frames itself while the WebSocket stream writes its
// keep-alive pings: with the reader held back, frames leave in several socket writes, and a
// ping between two of them would corrupt the stream and fail the link.
TEST_F(PeerConnectionLoopback, LargeFramesOfADiallingLinkArriveIntactBesideItsKeepAlivePings) {
    useSettings(std::nullopt, false);
    // Applied with setTimeouts before start, so the link runs with these values from the
    // beginning.
    constexpr PeerConnection::Timeouts pingEveryHalfSecond{10.0, 1.0};
    auto pair = connectPair(
        plain(), [&](PeerConnection& client) { client.setTimeouts(pingEveryHalfSecond); });
    ASSERT_TRUE(pair.clientEvents->reached(ConnectionState::ready));
    ASSERT_TRUE(pair.serverEvents && pair.serverEvents->reached(ConnectionState::ready));
    // Slows the server's reading, so the client's writes back up and are split across several
    // socket writes.
    pair.server->setReadRateLimit(320'000'000);  // about 1.5 s for everything below

    // Larger than the socket buffers take at once, so every frame waits for the reader.
    constexpr std::size_t frameCount = 30;
    // 30 frames of 2,000,000 bytes, 60,000,000 bytes in all.
    constexpr std::size_t frameSize = 2'000'000;
    // Makes every frame distinct. The fill byte is n, and every 997th byte after the magic becomes
    // n*7+i truncated to a byte, so a frame that was spliced, shifted or mixed with a ping no
    // longer matches.
    auto frameNumbered = [](std::size_t n) {
        Bytes frame = withMagic("KVFR", frameSize, static_cast<std::uint8_t>(n));
        for (std::size_t i = 4; i < frame.size(); i += 997)
            frame[i] = static_cast<std::uint8_t>(n * 7 + i);
        return frame;
    };
    auto& received = *pair.serverEvents;
    for (std::size_t n = 0; n < frameCount; ++n) {
        // One frame outstanding at a time, so flow control never drops one: the sender may not
        // yet have heard that the previous frame left when the reader already has it.
        ASSERT_TRUE(received.waitFor([&] { return received.frames.size() >= n; }));
        pair.client->sendPrepackedFrame(shared(frameNumbered(n)), true, false);
    }
    // Waits for the whole series before comparing any frame.
    ASSERT_TRUE(received.waitFor([&] { return received.frames.size() == frameCount; }));
    for (std::size_t n = 0; n < frameCount; ++n) {
        const Bytes expected = frameNumbered(n);
        // The expected bytes skip the four-byte magic, which the receiver strips.
        ASSERT_EQ(received.frames[n], Bytes(expected.begin() + 4, expected.end())) << n;
    }
    // No loss on either side shows that the keep-alive pings never broke the stream.
    EXPECT_EQ(received.lostCount(), 0);
    EXPECT_EQ(pair.clientEvents->lostCount(), 0);
    pair.client->close();
    pair.server->close();
}

TEST_F(PeerConnectionLoopback, SendAndCloseDeliversTheMessageThenANormalCloseFrame) {
    useSettings(std::nullopt, false);
    // A Beast stream over a raw socket, so the test sees the exact frames the server writes, the
    // close frame included.
    websocket::stream<tcp::socket> peer(rawClient());
    auto accepted = listener_.next(plain());
    ASSERT_TRUE(accepted);
    auto server = PeerConnection::accept(std::move(*accepted), commandQueue());
    auto events = watch(*server);
    server->start();
    // The test's WebSocket handshake is synchronous; the server's ready state follows from it.
    peer.handshake("127.0.0.1", "/");
    ASSERT_TRUE(events->reached(ConnectionState::ready));

    // Uses the default delay.
    server->sendAndClose(CommandMessage(CommandType::pong, "student-7", {}, "bye"));
    // The holder may let go at once: the last word still goes out.
    server.reset();

    beast::flat_buffer buffer;
    boost::system::error_code error;
    // The first read must return the final message as a binary frame that parses as a command.
    peer.read(buffer, error);
    ASSERT_FALSE(error) << error.message();
    const auto text = beast::buffers_to_string(buffer.data());
    const auto message = CommandMessage::parse(kalvora::runtime::asBytes(text));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->payload, "bye");
    EXPECT_TRUE(peer.got_binary());

    buffer.clear();
    // The second read ends on the close frame. Beast reports it as `closed` and exposes the peer's
    // close code.
    peer.read(buffer, error);
    EXPECT_EQ(error, websocket::error::closed);
    EXPECT_EQ(peer.reason().code, websocket::close_code::normal);
    // Callbacks still arrive after reset, because the recorder lambdas keep the Events alive.
    EXPECT_TRUE(events->reached(ConnectionState::cancelled));
    expectLostOnce(*events);
}

TEST_F(PeerConnectionLoopback, SendAndCloseOnALinkThatNeverBecomesReadyClosesIt) {
    useSettings(std::nullopt, false);
    // With no handshake the server never becomes ready, so the final message can only wait for a
    // link that never comes.
    auto silent = rawClient();  // connects but never starts the WebSocket handshake
    auto accepted = listener_.next(plain());
    ASSERT_TRUE(accepted);
    auto server = PeerConnection::accept(std::move(*accepted), commandQueue());
    auto events = watch(*server);
    server->start();
    ASSERT_TRUE(events->reached(ConnectionState::preparing));
    // With the link not ready, the final message waits, and the connection still has to end in
    // cancelled.
    server->sendAndClose(CommandMessage(CommandType::pong, "student-7"), 0.02);
    EXPECT_TRUE(events->reached(ConnectionState::cancelled));
    // The server must close the TCP socket even though no handshake ever took place.
    EXPECT_TRUE(peerClosed(silent));
    expectLostOnce(*events);
    // Ready must never appear in the history.
    EXPECT_FALSE(events->hasState(ConnectionState::ready));
}

TEST_F(PeerConnectionLoopback, LossIsNotifiedOnceHoweverTheLinkEnds) {
    // Three ways for the link to end: the peer sends a close frame, the peer's object is dropped,
    // or only the local side closes.
    enum class Ending { peerCloseFrame, peerDropped, closeOnly };
    for (const auto ending : {Ending::peerCloseFrame, Ending::peerDropped, Ending::closeOnly}) {
        // Labels each failure with the ending it came from.
        SCOPED_TRACE(static_cast<int>(ending));
        useSettings(std::nullopt, false);
        auto pair = readyPair(plain());
        auto& events = *pair.clientEvents;
        if (ending == Ending::peerCloseFrame) {
            pair.server->sendAndClose(CommandMessage(CommandType::pong, "student-7"));
        } else if (ending == Ending::peerDropped) {
            // The server's loss callback is cleared, then its last holder is dropped, ending the
            // link from that side without sendAndClose.
            pair.server->setOnConnectionLost(nullptr);
            pair.server.reset();
        }
        if (ending != Ending::closeOnly) {
            // The client must learn of the loss from the peer alone, before its own close.
            ASSERT_TRUE(events.waitFor([&] { return events.lost == 1; }));
            EXPECT_TRUE(pair.client->isClosedState());
        }
        // Closing twice checks that a repeated close adds no second loss.
        pair.client->close();
        pair.client->close();
        ASSERT_TRUE(events.reached(ConnectionState::cancelled));
        expectLostOnce(events);
        if (ending == Ending::closeOnly) {
            // The state change comes before the loss it causes.
            const std::vector<std::string> tail(events.commandQueueOrder.end() - 2,
                                                events.commandQueueOrder.end());
            EXPECT_EQ(tail, (std::vector<std::string>{"cancelled", "lost"}));
        }
        if (pair.server)
            pair.server->close();
    }
}

TEST_F(PeerConnectionLoopback, MessageAboveSixteenMebibytesFailsTheReceivingSide) {
    useSettings(std::nullopt, false);
    auto pair = readyPair(plain());
    // Exactly the limit is still a message.
    pair.client->sendSoundCast(shared(withMagic("KVS2", PeerTransport::maxMessageSize)));
    ASSERT_TRUE(pair.serverEvents->waitFor([&] { return !pair.serverEvents->soundCasts.empty(); }));
    EXPECT_EQ(pair.serverEvents->soundCasts[0].size(), PeerTransport::maxMessageSize);

    // One byte over the limit.
    pair.client->sendSoundCast(shared(withMagic("KVS2", PeerTransport::maxMessageSize + 1)));
    ASSERT_TRUE(pair.serverEvents->waitFor([&] { return pair.serverEvents->lost == 1; }));
    EXPECT_TRUE(pair.server->isClosedState());
    // The oversized message never reaches the callback; only the first one did.
    EXPECT_EQ(pair.serverEvents->soundCasts.size(), 1U);
    // Flushes so that the log file already holds the connection's line before it is read.
    kalvora::runtime::DiagLog::flush();
    const auto log = kalvora::testing::readFile(kalvora::runtime::DiagLog::logFile());
    // Matches the fixed prefix the connection writes to the diagnostic log when receiving stops.
    EXPECT_NE(log.find("PeerConnection 接收中斷: "), std::string::npos);
    pair.client->close();
    pair.server->close();
}

TEST_F(PeerConnectionLoopback, DroppingTheLastHolderClosesTheSocketEvenWithIoInFlight) {
    useSettings(std::nullopt, false);
    {
        // Mid-transfer: megabyte keyframes and commands are on their way.
        auto pair = readyPair(plain());
        // Eight rounds of a 1 MiB frame, a sound cast and a command, queued without waiting, so
        // writes are still outstanding when the client is dropped.
        for (int i = 0; i < 8; ++i) {
            pair.client->sendPrepackedFrame(shared(withMagic("KVFR", 1 << 20)), true, false);
            pair.client->sendSoundCast(shared(withMagic("KVS2", 4096)));
            pair.client->send(CommandMessage(CommandType::ping, "teacher-1"));
        }
        // Releases the only holder; the server must then see the link as lost.
        pair.client.reset();
        EXPECT_TRUE(pair.serverEvents->waitFor([&] { return pair.serverEvents->lost == 1; }));
        pair.server->close();
    }
    {
        // Mid-handshake, server side: the raw peer sees its connection closed.
        auto peer = rawClient();
        auto accepted = listener_.next(plain());
        ASSERT_TRUE(accepted);
        auto server = PeerConnection::accept(std::move(*accepted), commandQueue());
        server->start();
        // Dropped after start but before any WebSocket handshake.
        server.reset();
        EXPECT_TRUE(peerClosed(peer));
    }
    {
        // Never started: dropping still closes the accepted socket.
        auto peer = rawClient();
        auto accepted = listener_.next(plain());
        ASSERT_TRUE(accepted);
        auto server = PeerConnection::accept(std::move(*accepted), commandQueue());
        // Dropped without ever being started.
        server.reset();
        EXPECT_TRUE(peerClosed(peer));
    }
    {
        // Client mid-handshake against a listener that never answers.
        auto client = PeerConnection::connect("127.0.0.1", listener_.port(), commandQueue());
        client->start();
        auto accepted = listener_.next(plain());
        ASSERT_TRUE(accepted);
        client.reset();
        // Takes over the accepted socket's native handle on rawIo_, so that peerClosed can read
        // from it.
        tcp::socket held(rawIo_, tcp::v4(), accepted->socket.release());
        EXPECT_TRUE(peerClosed(held));
    }
}

TEST_F(PeerConnectionLoopback, ServiceEndpointIsDialledThroughTheInstalledResolver) {
    useSettings(std::nullopt, false);
    // The endpoint that the resolver has to turn into an address.
    const ServiceEndpoint service{"Room 101 PC 7", "_classroom-ctrl._tcp", "local", 1, "lo"};
    // Without a resolver, dialling a service endpoint fails, and the error text names the
    // endpoint.
    installServiceResolver(nullptr);
    {
        auto client = PeerConnection::connect(service, commandQueue());
        auto events = watch(*client);
        client->start();
        ASSERT_TRUE(events->reached(ConnectionState::failed));
        EXPECT_NE(events->stateErrors.back().find(service.text()), std::string::npos);
        EXPECT_TRUE(events->waitFor([&] { return events->lost == 1; }));
    }
    const std::uint16_t port = listener_.port();
    // Resolves only this one name to the listener's port; any other name resolves to nothing.
    installServiceResolver([port](const ServiceEndpoint& endpoint, ServiceResolveCallback done) {
        if (endpoint.name == "Room 101 PC 7") {
            done(ResolvedAddress{"127.0.0.1", port});
        } else {
            done(std::nullopt);
        }
    });
    auto client = PeerConnection::connect(service, commandQueue());
    auto events = watch(*client);
    client->start();
    auto accepted = listener_.next(plain());
    ASSERT_TRUE(accepted);
    auto server = PeerConnection::accept(std::move(*accepted), commandQueue());
    server->start();
    EXPECT_TRUE(events->reached(ConnectionState::ready));

    // A copy under another name, for which the installed resolver answers nullopt, so the dial
    // fails.
    auto unknown = ServiceEndpoint{service};
    unknown.name = "Elsewhere";
    auto stranger = PeerConnection::connect(unknown, commandQueue());
    auto strangerEvents = watch(*stranger);
    stranger->start();
    EXPECT_TRUE(strangerEvents->reached(ConnectionState::failed));
    client->close();
    server->close();
}

TEST_F(PeerConnectionLoopback, NobodyListeningFailsOnce) {
    useSettings(std::nullopt, false);
    std::uint16_t closedPort = 0;
    {
        // The listener is destroyed at the end of this scope, so its port is taken for a
        // connection attempt after it has closed.
        Listener gone;
        closedPort = gone.port();
    }
    auto client = PeerConnection::connect("127.0.0.1", closedPort, commandQueue());
    auto events = watch(*client);
    // Queued before start on a link that will never become ready.
    client->send(CommandMessage(CommandType::ping, "teacher-1"));
    client->start();
    ASSERT_TRUE(events->reached(ConnectionState::failed));
    // The failure carries a non-empty error.
    EXPECT_FALSE(events->stateErrors.back().empty());
    client->close();
    ASSERT_TRUE(events->reached(ConnectionState::cancelled));
    expectLostOnce(*events);
    // A closed connection does not start again.
    client->start();
    // Flushes the queue, so any state caused by the second start would already be recorded; the
    // last state must still be cancelled.
    settleCommandQueue();
    EXPECT_EQ(events->states.back(), ConnectionState::cancelled);
}
