// The send side of a peer connection: the write queue under the link, commands, video and
// audio handed to the send queue's flow control, and the wire frames' packing.
#include <boost/asio/post.hpp>
#include <utility>

#include "net/PeerConnectionIo.hpp"
#include "protocol/TeacherSignature.hpp"
#include "runtime/Clocks.hpp"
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

// One serial queue, built on first use, takes keyframe requests from every connection instead of
// calling them on the strand.
const runtime::SerialQueue& keyframeRequestQueue() {
    static const runtime::SerialQueue queue("kalvora.peer.keyframe");
    return queue;
}

}  // namespace

// ---- Sending ----

void PeerConnection::queueWrite(SendKind kind, SharedBytes data, bool holdsConnection) {
    // queuedBytes counts only data waiting in writes, and a close frame with no data adds 0. A
    // holding entry stores a strong reference, which keeps the connection alive until that write
    // completes.
    io_->queuedBytes += data ? data->size() : 0;
    io_->writes.push_back({kind, std::move(data), holdsConnection ? shared_from_this() : nullptr});
}

// Starts the next write only when none is in flight; each completion calls this again, so the
// queue drains one message at a time and in order. While there is no link, entries stay queued.
void PeerConnection::pumpWrites() {
    auto& io = *io_;
    if (io.writing || io.writes.empty() || io.cancelled || !io.link)
        return;
    auto item = std::move(io.writes.front());
    io.writes.pop_front();
    io.writing = true;
    const std::size_t size = item.data ? item.data->size() : 0;
    // std::min keeps the unsigned count from wrapping below zero.
    io.queuedBytes -= std::min(io.queuedBytes, size);
    io.writingBytes = size;
    auto done = [weak = weak_from_this(), keep = std::move(item.keepAlive), kind = item.kind,
                 size](const error_code& error) {
        // The completion prefers the strong reference a holding entry carries; otherwise it is
        // dropped if the connection is already gone.
        auto self = keep ? keep : weak.lock();
        if (!self)
            return;
        self->writeCompleted(kind, size, static_cast<bool>(error),
                             error ? error.message() : std::string());
    };
    if (item.kind == SendKind::closeFrame) {
        // The peer has the drain delay to answer the close frame.
        io.link->close(io.finalDrainDelay, std::move(done));
    } else {
        io.link->write(std::move(item.data), std::move(done));
    }
}

// Runs on every write or close completion. It clears the in-flight state, counts bytes only for
// successful writes (even after cancel), then acts on the kind and starts the next write.
void PeerConnection::writeCompleted(SendKind kind, std::size_t size, bool failed,
                                    const std::string& error) {
    auto& io = *io_;
    io.writing = false;
    io.writingBytes = 0;
    if (!failed)
        io.bytesWritten += size;
    if (io.cancelled)
        return;
    auto reportError = [&] {
        if (!failed)
            return;
        if (auto handler = copySlot(_onError))
            dispatchCommand([handler, error] { handler(error); });
    };
    switch (kind) {
        case SendKind::command:
            reportError();
            break;
        // A final command is always followed by the close frame, even when the command's write
        // failed. The close frame is queued holding the connection so the close can finish after
        // the holder lets go.
        case SendKind::commandFinal:
            reportError();
            queueWrite(SendKind::closeFrame, nullptr, true);
            break;
        case SendKind::closeFrame:
            // A silent peer ends the closing handshake with a timeout; that is expected, not a
            // send error.
            closeAfter(io.finalDrainDelay);
            break;
        // Video and audio completions are reported to the send queue together with success and
        // readiness; the plan it returns may release held messages, which handOut queues.
        case SendKind::frame:
        case SendKind::audio: {
            auto plan = io.sendQueue.completed(kind, size, !failed, isReady());
            reportError();
            // With an empty handler, a keyframe request in this plan is not forwarded.
            handOut(std::move(plan), {});
            break;
        }
    }
    pumpWrites();
}

// Queues the plan's messages in order without holding the connection. It posts a keyframe request
// only when the plan asks for one and a handler was given, then starts writing.
void PeerConnection::handOut(PeerSendQueue::Plan plan, const EventHandler& keyframeNeeded) {
    for (auto& message : plan.messages)
        queueWrite(message.kind, std::move(message.data), false);
    if (plan.requestKeyframe && keyframeNeeded)
        keyframeRequestQueue().post(keyframeNeeded);
    pumpWrites();
}

// Reads every counter on the strand, so done sees one snapshot that is consistent with the writes.
// The wire figures include the write in flight.
void PeerConnection::inspectSendBacklog(std::function<void(const SendBacklog&)> done) const {
    asio::post(io_->strand, [io = io_, done = std::move(done)] {
        const auto& queue = io->sendQueue;
        SendBacklog backlog;
        backlog.wireMessages = io->writes.size() + (io->writing ? 1 : 0);
        backlog.wireBytes = io->queuedBytes + io->writingBytes;
        backlog.inFlightFrames = queue.inFlightFrames();
        backlog.inFlightBytes = queue.inFlightBytes();
        backlog.pendingVideoFrames = queue.pendingVideoFrames();
        backlog.pendingVideoBytes = queue.pendingVideoBytes();
        backlog.audioInFlight = queue.audioInFlight();
        backlog.pendingAudioPackets = queue.pendingAudioPackets();
        backlog.bytesWritten = io->bytesWritten;
        done(backlog);
    });
}

// Signing and encoding happen on the caller's thread; if encoding fails, nothing is sent. On the
// strand, the command is dropped if the connection is cancelled or already closed.
void PeerConnection::send(const CommandMessage& message) {
    // Signed here, once per link: every link gets its own nonce and nothing sent escapes it.
    auto bytes = protocol::TeacherSignature::signedForSending(message).encoded();
    if (!bytes)
        return;
    asio::post(io_->strand, [weak = weak_from_this(), data = share(std::move(*bytes))] {
        auto self = weak.lock();
        if (!self || self->io_->cancelled)
            return;
        bool ready = false;
        {
            std::lock_guard lock(self->stateLock_);
            if (self->_isClosedState)
                return;
            ready = self->_isReady;
        }
        self->handOut(self->io_->sendQueue.sendCommand(data, ready), {});
    });
}

void PeerConnection::sendFrame(ByteView data) {
    auto packed = packWireFrame(data);
    sendPrepackedFrame(share(std::move(packed.wire)), packed.isKeyframe, packed.isH264);
}

// A null wire is ignored. The handler is copied under the lock together with readiness; the send
// queue is told whether one exists, and any keyframe request in its plan goes to that copy.
void PeerConnection::sendPrepackedFrame(SharedBytes wire, bool isKeyframe, bool isH264) {
    if (!wire)
        return;
    asio::post(io_->strand, [weak = weak_from_this(), wire = std::move(wire), isKeyframe, isH264] {
        auto self = weak.lock();
        if (!self || self->io_->cancelled)
            return;
        bool ready = false;
        EventHandler keyframeNeeded;
        {
            std::lock_guard lock(self->stateLock_);
            ready = self->_isReady;
            keyframeNeeded = self->_onKeyframeNeeded;
        }
        auto plan = self->io_->sendQueue.sendFrame(wire, isKeyframe, isH264, ready,
                                                   runtime::Clocks::wallUnixSeconds(),
                                                   static_cast<bool>(keyframeNeeded));
        self->handOut(std::move(plan), keyframeNeeded);
    });
}

void PeerConnection::sendMultiDisplayFrame(const protocol::MultiDisplayStreamPacket& packet) {
    asio::post(io_->strand, [weak = weak_from_this(), wire = share(packet.pack())] {
        auto self = weak.lock();
        if (!self || self->io_->cancelled)
            return;
        self->handOut(self->io_->sendQueue.sendMultiDisplayFrame(wire, self->isReady()), {});
    });
}

// PCM audio, AirPlay audio and sound cast all end here and enter the send queue's audio flow; a
// null wire is ignored.
void PeerConnection::sendPrepackedAudio(SharedBytes wire) {
    if (!wire)
        return;
    asio::post(io_->strand, [weak = weak_from_this(), wire = std::move(wire)] {
        auto self = weak.lock();
        if (!self || self->io_->cancelled)
            return;
        self->handOut(self->io_->sendQueue.sendAudio(wire, self->isReady()), {});
    });
}

void PeerConnection::sendAudio(ByteView pcm, const protocol::AudioFormatInfo& format) {
    // If packing fails, nothing is sent.
    if (auto packed = protocol::packAudio(pcm, format))
        sendPrepackedAudio(share(std::move(*packed)));
}

void PeerConnection::sendAirPlayAudio(const protocol::AirPlayAudioPacket& packet) {
    if (auto packed = packet.pack())
        sendPrepackedAudio(share(std::move(*packed)));
}

void PeerConnection::sendSoundCast(SharedBytes wire) {
    sendPrepackedAudio(std::move(wire));
}

// ---- Wire frames ----

PeerConnection::WireFrame PeerConnection::packWireFrame(ByteView data) {
    // Puts the frame magic in front of data. A payload that starts with the H.264 magic and has at
    // least one more byte is marked H.264, and it is a keyframe when that next byte is 1. A
    // payload exactly as long as the magic has no flag byte, so it stays unmarked.
    WireFrame frame;
    if (data.size() > h264Magic.size() && runtime::startsWith(data, h264Magic)) {
        frame.isH264 = true;
        frame.isKeyframe = data[h264Magic.size()] == 1;
    }
    frame.wire.reserve(frameMagic.size() + data.size());
    runtime::appendBytes(frame.wire, runtime::asBytes(frameMagic));
    runtime::appendBytes(frame.wire, data);
    return frame;
}

// Reads a wire frame's flags without unpacking it: the first is keyframe, the second H.264. For
// KVT2 the flag sits after the 17-byte header and the H.264 magic; for KVFR it sits after both
// magics.
PeerConnection::WireFrameKind PeerConnection::inspectWireFrame(ByteView data) {
    // KVT2: 17-byte header, then the KVHV access unit with its key flag right after the magic.
    constexpr std::size_t tier2KeyFlag = tier2HeaderSize + h264Magic.size();
    if (data.size() >= tier2KeyFlag + 1 && runtime::startsWith(data, tier2Magic) &&
        runtime::startsWith(data.subspan(tier2HeaderSize), h264Magic)) {
        return {data[tier2KeyFlag] == 1, true};
    }
    constexpr std::size_t frameKeyFlag = frameMagic.size() + h264Magic.size();
    if (data.size() < frameKeyFlag + 1 || !runtime::startsWith(data, frameMagic) ||
        !runtime::startsWith(data.subspan(frameMagic.size()), h264Magic)) {
        // Data in neither form is reported as a keyframe that is not H.264.
        return {true, false};
    }
    return {data[frameKeyFlag] == 1, true};
}

}  // namespace kalvora::net
