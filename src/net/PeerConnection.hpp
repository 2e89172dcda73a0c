#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/AcceptedConnection.hpp"
#include "net/PeerEndpoint.hpp"
#include "net/PeerReceiveRouting.hpp"
#include "net/PeerSendQueue.hpp"
#include "net/PeerTransport.hpp"
#include "protocol/AirPlayAudioPacket.hpp"
#include "protocol/AudioPacket.hpp"
#include "protocol/CommandMessage.hpp"
#include "protocol/MultiDisplayStreamPacket.hpp"
#include "runtime/Bytes.hpp"
#include "runtime/Executor.hpp"
#include "runtime/SerialQueue.hpp"

namespace kalvora::net {

// The connection's state as onStateChange reports it. Only ready and the two terminal states,
// failed and cancelled, change what the connection does; the others are progress.
enum class ConnectionState { setup, preparing, waiting, ready, failed, cancelled };

std::string_view connectionStateName(ConnectionState state);

// One message-oriented, two-way link between two classroom nodes: every unit is one whole
// WebSocket message over TCP, optionally inside TLS with the classroom's pre-shared key. It
// carries JSON control messages and binary media messages told apart by a four-byte magic, and
// adds a queue of control messages sent before the link is ready, video and audio flow control
// with bounded queues, routing of received messages to typed callbacks on fixed queues, an
// orderly sendAndClose, and a once-only notification that the link is lost.
//
// Shared by its holders and alive as long as any of them keeps it; dropping the last reference
// closes the socket. A closed connection is never reused: the holder makes a new one.
//
// Thread safety: every operation and callback slot may be used from any thread. The callback
// slots and the three flags are guarded by one mutex; callbacks are copied out under it and run
// later on their delivery queue, never under the lock, so a callback may call back in. All
// socket and send-queue work runs on the connection's own I/O strand ("kalvora.peer.io") of the
// shared I/O pool.
class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
  public:
    enum class Mode { client, server };

    using StateChangeHandler = std::function<void(ConnectionState, const std::string& error)>;
    using CommandHandler = std::function<void(const protocol::CommandMessage&)>;
    // The bytes are shared, so a relay can forward them to many connections without a copy.
    using BytesHandler = std::function<void(const runtime::SharedBytes&)>;
    using MultiDisplayFrameHandler = std::function<void(const protocol::MultiDisplayStreamPacket&)>;
    using AudioHandler =
        std::function<void(const runtime::Bytes& pcm, const protocol::AudioFormatInfo& format)>;
    using AirPlayAudioHandler = std::function<void(const protocol::AirPlayAudioPacket&)>;
    using EventHandler = std::function<void()>;
    // A control message that read but that the classroom PIN rule refused: its type, and
    // whether its tag failed (else: a high-risk command on a link without a PIN), and the sender
    // ID it claims.
    using RefusalHandler =
        std::function<void(protocol::CommandType type, bool tagFailed, const std::string& sender)>;
    using ErrorHandler = std::function<void(const std::string& error)>;

    static constexpr std::size_t maxInFlightFrames = PeerSendQueue::maxInFlightFrames;
    static constexpr std::size_t maxInFlightBytes = PeerSendQueue::maxInFlightBytes;
    static constexpr std::size_t maxAudioInFlight = PeerSendQueue::maxAudioInFlight;
    static constexpr std::size_t maxPendingAudioPackets = PeerSendQueue::maxPendingAudioPackets;
    static constexpr std::size_t maxPendingVideoFrames = PeerSendQueue::maxPendingVideoFrames;
    static constexpr std::size_t maxPendingVideoBytes = PeerSendQueue::maxPendingVideoBytes;
    static constexpr std::size_t maxPendingCommands = PeerSendQueue::maxPendingCommands;

    static constexpr std::string_view frameMagic = PeerReceiveRouting::frameMagic;
    static constexpr std::string_view tier2Magic = PeerReceiveRouting::tier2Magic;
    static constexpr std::size_t tier2HeaderSize = PeerReceiveRouting::tier2HeaderSize;
    static constexpr std::string_view audioMagic = PeerReceiveRouting::audioMagic;
    static constexpr std::string_view soundCastMagic = PeerReceiveRouting::soundCastMagic;
    static constexpr std::size_t soundCastHeaderSize = PeerReceiveRouting::soundCastMinimum;
    // The H.264 access-unit wrapper that frames may carry.
    static constexpr std::string_view h264Magic = "KVHV";

    static constexpr double defaultDrainDelay = 0.05;

    // TCP connect, TLS handshake and WebSocket handshake together must finish within this, or
    // the connection fails: a peer that connects and then says nothing must not hold a
    // connection in preparing for good. Ten seconds is far beyond any classroom network.
    static constexpr double setupTimeoutSeconds = 10.0;
    // An established link from which nothing arrives gets a ping after half of this and fails
    // when the whole passes without an answer. A healthy peer answers pings within
    // milliseconds, so only a dead or stalled one (it still acknowledges TCP but neither reads
    // nor answers) is cut, within about this long.
    static constexpr double idleTimeoutSeconds = 20.0;

    struct Timeouts {
        double setupSeconds = setupTimeoutSeconds;
        double idleSeconds = idleTimeoutSeconds;
    };

    // Client mode: dials the endpoint with the connection parameters as they are now (PIN and
    // TLS switch are read here, so a later change reaches only later connections). No I/O
    // starts before start().
    static std::shared_ptr<PeerConnection> connect(PeerEndpoint endpoint,
                                                   runtime::Executor commandQueue);
    // Client mode to PeerTransport::endpoint(host, port).
    static std::shared_ptr<PeerConnection> connect(std::string host, std::uint16_t port,
                                                   runtime::Executor commandQueue);
    // Server mode: wraps a connection a listener accepted, with the listener's parameters.
    static std::shared_ptr<PeerConnection> accept(AcceptedConnection connection,
                                                  runtime::Executor commandQueue);

    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    Mode mode() const { return mode_; }

    // Callback slots. Setting one to nothing stops its deliveries from then on; a delivery
    // already dispatched still runs. Delivered on: commandQueue (state, command, lost, error),
    // "kalvora.peer.callback" (video, non-cast audio), "kalvora.peer.audiocallback" (sound cast),
    // a shared background queue (keyframe requests).
    void setOnStateChange(StateChangeHandler handler);
    StateChangeHandler onStateChange() const;
    void setOnCommand(CommandHandler handler);
    CommandHandler onCommand() const;
    void setOnFrame(BytesHandler handler);
    BytesHandler onFrame() const;
    void setOnKVT2(BytesHandler handler);
    BytesHandler onKVT2() const;
    // A broadcast frame's tag (KVMA), on the same queue as the frames, so that it is in before
    // the frame it precedes.
    void setOnMediaTag(BytesHandler handler);
    // KVSC messages: pictures of the machine's screen (a console sets it; a machine does not).
    void setOnStudentScreen(BytesHandler handler);
    // On the command queue, so that a refusal is seen in order with what was accepted.
    void setOnRefused(RefusalHandler handler);
    void setOnMultiDisplayFrame(MultiDisplayFrameHandler handler);
    MultiDisplayFrameHandler onMultiDisplayFrame() const;
    void setOnAudio(AudioHandler handler);
    AudioHandler onAudio() const;
    void setOnAirPlayAudio(AirPlayAudioHandler handler);
    AirPlayAudioHandler onAirPlayAudio() const;
    void setOnSoundCast(BytesHandler handler);
    BytesHandler onSoundCast() const;
    void setOnKeyframeNeeded(EventHandler handler);
    EventHandler onKeyframeNeeded() const;
    void setOnConnectionLost(EventHandler handler);
    EventHandler onConnectionLost() const;
    void setOnError(ErrorHandler handler);
    ErrorHandler onError() const;

    // Where the peer is, as the socket sees it once the link is ready (an IPv4 peer reached
    // over an IPv6 socket is given as IPv4 text). Nothing before then.
    struct RemoteAddress {
        std::string host;
        std::uint16_t port = 0;
        bool operator==(const RemoteAddress&) const = default;
    };
    std::optional<RemoteAddress> remoteAddress() const;
    // The link as both ends name it, the teacher's end first: "host port > host port" from the
    // addresses the socket sees once ready (empty before). A signed copy covers it, so a copy
    // made for one link verifies on no other, even where a classmate passed a machine's
    // challenge on as its own: its link to that machine has other ends.
    std::string linkChannel(bool teacherEnd) const;
    // Whether the link runs inside TLS with the classroom key (fixed when it was made).
    bool isEncrypted() const { return parameters_.useTLS; }
    // This end's challenge for the link (base64 of 16 random bytes, made with the link): a
    // machine gives it in its hello or helloAck, and takes from the teacher on this link only
    // what is signed over it. Empty if the random source failed: nothing signed then passes.
    const std::string& linkNonce() const { return linkNonce_; }
    // The peer proved itself the teacher (a message signed over linkNonce()): a link a listener
    // accepted then keeps its place, and takes one from a link that proved nothing if the
    // listener was full. Any thread.
    void provedTeacher();

    // The link is usable for sending.
    bool isReady() const;
    // The link has been closed or lost; never becomes false again.
    bool isClosedState() const;

    // Replaces the limits above for this connection; used before start(), later calls change
    // nothing. A value that is not a positive number keeps its default.
    void setTimeouts(Timeouts timeouts);

    // Reads no faster than this many bits per second on average (0, the default, reads as fast
    // as messages come): after each message the next read waits until the message's bits have
    // been paid for, so the kernel's receive buffer fills and TCP slows the sender. For test
    // machines that must produce back-pressure and congestion on purpose. Any time, any thread.
    void setReadRateLimit(std::uint64_t bitsPerSecond);

    // Starts dialling (client) or the handshakes (server). Once only; nothing after close().
    void start();
    // Shuts the link at once. onStateChange(cancelled) and, if not yet notified,
    // onConnectionLost follow; a holder that does not want them clears the slots first.
    void close();

    // A control message. Before the link is ready up to 64 wait and go out in order once it is;
    // more, and any sent after close, are dropped.
    void send(const protocol::CommandMessage& message);
    // One last control message, then a WebSocket close frame (code 1000), then close() after
    // the drain delay (at least 0.01 s). Queued media is discarded.
    void sendAndClose(const protocol::CommandMessage& message,
                      double drainDelay = defaultDrainDelay);

    // Video. An encoder output (KVHV or other) is wrapped in KVFR first.
    void sendFrame(runtime::ByteView data);
    // A complete KVFR or KVT2 wire message, queued under flow control as it is: the buffer is
    // shared with every other connection it is queued on.
    void sendPrepackedFrame(runtime::SharedBytes wire, bool isKeyframe, bool isH264);
    void sendMultiDisplayFrame(const protocol::MultiDisplayStreamPacket& packet);

    // Audio: one complete wire message (KVAU, APAU, KVS2).
    void sendPrepackedAudio(runtime::SharedBytes wire);
    // PCM packed as KVAU; dropped when the format cannot be written.
    void sendAudio(runtime::ByteView pcm, const protocol::AudioFormatInfo& format);
    // Dropped when the packet cannot be written.
    void sendAirPlayAudio(const protocol::AirPlayAudioPacket& packet);
    // An already packed KVS2 message.
    void sendSoundCast(runtime::SharedBytes wire);

    // What the send side holds at one moment, for diagnostics and tests: messages handed to the
    // socket and not yet written out (their bytes included), media under flow control, and the
    // bytes written so far.
    struct SendBacklog {
        std::size_t wireMessages = 0;
        std::size_t wireBytes = 0;
        std::size_t inFlightFrames = 0;
        std::size_t inFlightBytes = 0;
        std::size_t pendingVideoFrames = 0;
        std::size_t pendingVideoBytes = 0;
        std::size_t audioInFlight = 0;
        std::size_t pendingAudioPackets = 0;
        std::uint64_t bytesWritten = 0;
    };
    // `done` runs on the I/O strand after every send asked for before this call was handled;
    // it must not wait for the connection.
    void inspectSendBacklog(std::function<void(const SendBacklog&)> done) const;

    struct WireFrame {
        runtime::Bytes wire;
        bool isKeyframe = true;
        bool isH264 = false;
    };
    struct WireFrameKind {
        bool isKeyframe = true;
        bool isH264 = false;
        bool operator==(const WireFrameKind&) const = default;
    };
    // "KVFR" + data; a KVHV access unit inside is H.264 and a keyframe when its flag byte is 1,
    // anything else counts as a keyframe that is not H.264.
    static WireFrame packWireFrame(runtime::ByteView data);
    // Classifies a KVFR or KVT2 wire message without changing it.
    static WireFrameKind inspectWireFrame(runtime::ByteView data);

  private:
    struct IoState;
    struct PassKey {};

  public:
    PeerConnection(PassKey, Mode mode, PeerTransport::ConnectionParameters parameters,
                   std::optional<PeerEndpoint> endpoint, AcceptedConnection* accepted,
                   runtime::Executor commandQueue);

  private:
    template <class Handler>
    Handler copySlot(const Handler& slot) const;
    template <class Handler>
    void setSlot(Handler& slot, Handler handler);
    ReceiveListeners receiveListeners() const;
    void dispatchCommand(std::function<void()> task) const;

    // Everything below runs on the I/O strand.
    void begin();
    void dial(const std::string& host, std::uint16_t port, const std::string& hostHeader);
    void linkEstablished();
    void setupFailed(const std::string& error);
    void armSetupDeadline();
    void armHelloDeadline();
    void setupTimedOut();
    void reportState(ConnectionState state, const std::string& error = {});
    void notifyConnectionLostOnce();
    void markClosed();
    void startReceive();
    // The next read, at once or when the read rate limit allows after a message of `size`.
    void pacedReceive(std::size_t size);
    void received(bool failed, bool closeFrame, bool endOfStream, const std::string& error,
                  runtime::ByteView message);
    void deliver(runtime::ByteView message);
    void closeOnStrand();
    void handOut(PeerSendQueue::Plan plan, const EventHandler& keyframeNeeded);
    void queueWrite(SendKind kind, runtime::SharedBytes data, bool holdsConnection);
    void pumpWrites();
    void writeCompleted(SendKind kind, std::size_t size, bool failed, const std::string& error);
    void closeAfter(double seconds);
    void sendFinal(const PeerSendQueue::FinalMessageDecision& decision);

    const Mode mode_;
    const PeerTransport::ConnectionParameters parameters_;
    const std::optional<PeerEndpoint> endpoint_;
    const runtime::Executor commandQueue_;
    const runtime::SerialQueue callbackQueue_;
    const runtime::SerialQueue audioCallbackQueue_;

    // Guards the eleven callback slots and the state below; never held while a callback runs
    // or while another lock is taken.
    mutable std::mutex stateLock_;
    StateChangeHandler _onStateChange;
    CommandHandler _onCommand;
    BytesHandler _onFrame;
    BytesHandler _onKVT2;
    BytesHandler _onMediaTag;
    BytesHandler _onStudentScreen;
    RefusalHandler _onRefused;
    MultiDisplayFrameHandler _onMultiDisplayFrame;
    AudioHandler _onAudio;
    AirPlayAudioHandler _onAirPlayAudio;
    BytesHandler _onSoundCast;
    EventHandler _onKeyframeNeeded;
    EventHandler _onConnectionLost;
    ErrorHandler _onError;
    bool _isReady = false;
    bool _isClosedState = false;
    bool _didNotifyConnectionLost = false;
    bool _started = false;
    Timeouts _timeouts;
    std::uint64_t _readRateLimit = 0;  // bits per second; 0 = none
    std::optional<RemoteAddress> _remoteAddress;
    std::optional<RemoteAddress> _localAddress;

    // The socket, the send queue and the rest of the strand-confined state. Shared with the
    // destructor's last task, which closes the socket on the strand after this object is gone.
    std::shared_ptr<IoState> io_;
    const std::string linkNonce_;
};

// Defined here, not in PeerConnection.cpp: the send half (PeerConnectionSend.cpp) reads slots too,
// and an optimised build inlines away the instantiations one translation unit would emit.
template <class Handler>
Handler PeerConnection::copySlot(const Handler& slot) const {
    std::lock_guard lock(stateLock_);
    return slot;
}

template <class Handler>
void PeerConnection::setSlot(Handler& slot, Handler handler) {
    Handler previous;
    {
        std::lock_guard lock(stateLock_);
        previous = std::exchange(slot, std::move(handler));
    }
    // `previous` is destroyed here, outside the lock: what it captured may hold anything.
}

}  // namespace kalvora::net
