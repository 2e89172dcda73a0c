// The receive side of a peer connection: reading the link (paced when a read rate is set) and
// routing each message to its handler; control messages are decoded and admitted here.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <utility>

#include "net/PeerConnectionIo.hpp"
#include "net/WebSocketLink.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "runtime/DiagLog.hpp"

namespace kalvora::net {

namespace asio = boost::asio;
using boost::system::error_code;
using peer_detail::share;
using protocol::CommandMessage;
using runtime::Bytes;
using runtime::ByteView;
using runtime::SharedBytes;

namespace {

// Prefix of the diagnostic line written when a read fails for a reason other than a close frame,
// the end of the stream or this side's own closing; the error text is appended to it.
constexpr std::string_view receiveInterruptedLog = "PeerConnection 接收中斷: ";

}  // namespace

// ---- Receiving ----

void PeerConnection::startReceive() {
    // Reads one message. The callback holds only a weak reference, so a completion arriving after
    // the connection is gone is dropped. A failed read is passed on with the close-frame and
    // end-of-stream cases told apart; a successful one passes the message with every failure flag
    // clear.
    io_->link->read([weak = weak_from_this()](const error_code& error, ByteView message) {
        auto self = weak.lock();
        if (!self)
            return;
        if (!error)
            return self->received(false, false, false, {}, message);
        self->received(true, WebSocketLink::isCloseFrame(error),
                       WebSocketLink::isEndOfStream(error), error.message(), {});
    });
}

// Handles every read completion. A failure ends reading: the hello deadline is stopped, the
// admission token is given back, the connection is marked closed and the loss is reported once. A
// success delivers a non-empty message and then hands the next read to pacing, so a new read
// starts only after this one is handled.
void PeerConnection::received(bool failed, bool closeFrame, bool endOfStream,
                              const std::string& error, ByteView message) {
    auto& io = *io_;
    // After cancel, even a failed read reports nothing, so no loss is signalled for a connection
    // that was cancelled.
    if (io.cancelled)
        return;
    if (failed) {
        // Our own closing ends the read as well; that is not an interruption worth a log line.
        const bool closingHere = io.sendQueue.isClosed() || isClosedState();
        if (!closeFrame && !endOfStream && !closingHere) {
            runtime::DiagLog::log(std::string(receiveInterruptedLog) + error);
        }
        // The socket stays as it is: the holder calls close() when it handles the loss.
        if (io.helloTimer)
            io.helloTimer->cancel();
        // Frees the listener's place as soon as reading fails rather than waiting for the holder
        // to close.
        io.admissionToken.reset();
        markClosed();
        notifyConnectionLostOnce();
        return;
    }
    const std::size_t size = message.size();
    if (!message.empty())
        deliver(message);
    // An empty message still goes through pacing: it adds no cost, but the next read still waits
    // out any earlier debt.
    pacedReceive(size);
}

// Bits per second, and 0 turns pacing off. It is stored under stateLock_, the same lock
// pacedReceive takes to read it.
void PeerConnection::setReadRateLimit(std::uint64_t bitsPerSecond) {
    std::lock_guard lock(stateLock_);
    _readRateLimit = bitsPerSecond;
}

// Charges the message just read against the rate and holds back the next read until that cost has
// passed. Example: 125,000 bytes at 1,000,000 bit/s is 1,000,000 bits, so the cost is 1 s; if
// readAllowedAt lies in the past, the next read waits until now + 1 s.
void PeerConnection::pacedReceive(std::size_t size) {
    std::uint64_t limit = 0;
    {
        std::lock_guard lock(stateLock_);
        limit = _readRateLimit;
    }
    auto& io = *io_;
    if (limit == 0)
        return startReceive();
    using namespace std::chrono;
    const auto now = steady_clock::now();
    const auto cost = duration_cast<steady_clock::duration>(
        duration<double>(static_cast<double>(size) * 8.0 / static_cast<double>(limit)));
    // Idle time earns no credit: a burst after a pause is paced like any other.
    io.readAllowedAt = std::max(io.readAllowedAt, now) + cost;
    // This holds only when the cost is zero ticks, because the size is 0 or the cost truncates to
    // nothing, and no earlier debt is left.
    if (io.readAllowedAt <= now)
        return startReceive();
    // The timer is built once on the strand and then reused, so its handler runs on the strand
    // like the read handlers.
    if (!io.readPaceTimer)
        io.readPaceTimer = std::make_shared<asio::steady_timer>(io.strand);
    io.readPaceTimer->expires_at(io.readAllowedAt);
    io.readPaceTimer->async_wait([weak = weak_from_this()](const error_code& error) {
        auto self = weak.lock();
        // An aborted wait or a cancelled connection does not restart reading.
        if (!self || error || self->io_->cancelled)
            return;
        self->startReceive();
    });
}

// Routes a message by its magic and by which callbacks are set, then posts the matching handler.
// Views are copied into shared bytes because the posted handler runs after deliver returns.
void PeerConnection::deliver(ByteView message) {
    auto routed = PeerReceiveRouting::route(message, receiveListeners());
    switch (routed.route) {
        case ReceiveRoute::dropped:
            return;
        case ReceiveRoute::soundCast:
            if (auto handler = copySlot(_onSoundCast)) {
                // Sound cast goes to its own audio callback queue. The other media routes post to
                // callbackQueue_, and commands and refusals go through dispatchCommand.
                audioCallbackQueue_.post(
                    [handler, data = share(routed.payload)] { handler(data); });
            }
            return;
        case ReceiveRoute::airPlayAudio:
            if (auto handler = copySlot(_onAirPlayAudio)) {
                // The router sets this route only when the packet was unpacked, so the optional is
                // filled here.
                callbackQueue_.post(
                    [handler, packet = std::move(*routed.airPlayAudio)] { handler(packet); });
            }
            return;
        case ReceiveRoute::audio:
            if (auto handler = copySlot(_onAudio)) {
                callbackQueue_.post([handler, packet = std::move(*routed.audio)] {
                    handler(packet.pcm, packet.format);
                });
            }
            return;
        case ReceiveRoute::multiDisplayFrame:
            if (auto handler = copySlot(_onMultiDisplayFrame)) {
                callbackQueue_.post(
                    [handler, packet = std::move(*routed.multiDisplayFrame)] { handler(packet); });
            }
            return;
        case ReceiveRoute::kvt2:
            if (auto handler = copySlot(_onKVT2)) {
                callbackQueue_.post([handler, data = share(routed.payload)] { handler(data); });
            }
            return;
        case ReceiveRoute::mediaTag:
            if (auto handler = copySlot(_onMediaTag)) {
                callbackQueue_.post([handler, data = share(routed.payload)] { handler(data); });
            }
            return;
        case ReceiveRoute::studentScreen:
            if (auto handler = copySlot(_onStudentScreen)) {
                callbackQueue_.post([handler, data = share(routed.payload)] { handler(data); });
            }
            return;
        case ReceiveRoute::frame:
            if (auto handler = copySlot(_onFrame)) {
                callbackQueue_.post([handler, data = share(routed.payload)] { handler(data); });
            }
            return;
        case ReceiveRoute::command: {
            // Decoded even without a listener: refusals write their own diagnostic lines.
            auto command = CommandMessage::decode(routed.payload);
            // A message that does not decode reaches onRefused only when it at least parses;
            // otherwise it is dropped without a word. The flag tells the handler whether the
            // classroom tag failed to verify.
            if (!command) {
                if (auto handler = copySlot(_onRefused))
                    if (const auto read = CommandMessage::parse(routed.payload)) {
                        const bool tagFailed = !protocol::ClassroomAuth::verify(*read);
                        dispatchCommand(
                            [handler, type = read->type, tagFailed, sender = read->senderID] {
                                handler(type, tagFailed, sender);
                            });
                    }
                return;
            }
            // Only the first hello stops the hello deadline. Every hello, the first included, is
            // still passed to onCommand.
            if (command->type == protocol::CommandType::hello && !io_->helloSeen) {
                io_->helloSeen = true;
                if (io_->helloTimer)
                    io_->helloTimer->cancel();
            }
            if (auto handler = copySlot(_onCommand)) {
                dispatchCommand([handler, command = std::move(*command)] { handler(command); });
            }
            return;
        }
    }
}

}  // namespace kalvora::net
