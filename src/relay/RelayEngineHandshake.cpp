// The relay engine's handshakes: our hello and helloAck with the link's challenge, which teacher
// may become the upstream (only one that signs over the link's challenge, where a key is
// enforced), students registering and what they are sent on arrival, and refused loops.
#include <utility>

#include "relay/RelayEngine.hpp"
#include "runtime/NumberText.hpp"
#include "runtime/PeerText.hpp"
#include "runtime/Uuid.hpp"

namespace kalvora::relay {

using protocol::CommandMessage;
using protocol::CommandType;
using protocol::PeerNodeRole;

namespace {

// Used when a peer's greeting carries no sender name.
constexpr std::string_view defaultTeacherName = "Teacher";
constexpr std::string_view defaultStudentName = "Student";

// Maps an empty id to no value, so an unnamed teacher leaves upstreamID_ unset rather than empty.
std::optional<std::string> nonEmpty(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    return text;
}

}  // namespace

// Our hello echoes the link's nonce when it has one, so the far end can sign over this link's
// challenge; without a nonce the hello is sent bare.
CommandMessage RelayEngine::helloOn(const PeerPtr& link) const {
    auto hello = CommandMessage::hello(PeerNodeRole::relay, nodeID_, nodeName_);
    if (!link->linkNonce().empty())
        hello.linkNonce = link->linkNonce();
    return hello;
}

CommandMessage RelayEngine::helloAckOn(const PeerPtr& link) const {
    auto ack = CommandMessage::helloAck(PeerNodeRole::relay, nodeID_, nodeName_);
    if (!link->linkNonce().empty())
        ack.linkNonce = link->linkNonce();
    return ack;
}

bool RelayEngine::teacherMessageAccepted(const PeerPtr& link, const CommandMessage& message,
                                         std::string_view what) {
    // The check binds the message to this node's id, the link's nonce and channel, and the current
    // time; any verdict other than accepted is logged with its label and refused.
    const auto verdict =
        teacherGuard_.check(message, {nodeID_, link->linkNonce(), link->linkChannel(false)}, now());
    if (verdict == protocol::TeacherSignature::Verdict::accepted)
        return true;
    log("⚠️ RelayEngine 拒絕未通過教師簽章驗證的" + std::string(what) + "（" +
        std::string(protocol::TeacherSignature::label(verdict)) + "）：" +
        std::string(protocol::rawValue(message.type)) + " from=" +
        runtime::PeerText::printable(message.senderName, runtime::PeerText::maxNameBytes));
    return false;
}

bool RelayEngine::teacherGreetingProven(const PeerPtr& link, const CommandMessage& message,
                                        std::string_view what) {
    // Without enforcement, a greeting passes unless its signature names another node as the
    // recipient.
    if (!teacherGuard_.enforcing())
        return !protocol::TeacherSignature::addressedElsewhere(message, nodeID_);
    const bool unbound = !message.teacherSig || !message.teacherSig->to;
    // A signature not bound to a recipient cannot be checked against this link, so we answer with
    // a helloAck carrying our nonce and refuse without closing, which leaves the teacher free to
    // greet again with a bound signature.
    if (unbound) {
        link->send(helloAckOn(link));
        return false;
    }
    if (teacherMessageAccepted(link, message, what))
        return true;
    // A bound signature that fails is a false claim, so the link is dropped.
    detachAndClose(link);
    return false;
}

// Called with stateLock_ held; it fills welcome with a snapshot of the upstream lock, stream and
// cached keyframe state, so sendWelcome can run after the lock is released.
RelayEngine::DownstreamPeerEntry RelayEngine::makeDownstreamEntry(const PeerPtr& peer,
                                                                  std::string id, std::string name,
                                                                  const PendingPeerEntry* pending,
                                                                  bool signedDirect,
                                                                  Welcome& welcome) {
    DownstreamPeerEntry entry;
    entry.peer = peer;
    entry.id = std::move(id);
    entry.name = runtime::PeerText::printable(name, runtime::PeerText::maxNameBytes);
    // Tier and direction come from the pending dial when there is one; a link with no pending
    // entry gets the default tier and counts as inbound.
    entry.tier = pending ? pending->tier : defaultDownstreamTier_;
    entry.isOutbound = pending ? pending->isOutbound : false;
    if (pending) {
        entry.host = pending->host;
        entry.port = pending->port;
    }
    entry.handshakeCompleted = true;
    entry.signedDirect = signedDirect;
    bool usedFallback = false;
    if (const auto* cached = cachedIDRFor(entry.tier, true, &usedFallback)) {
        // A primary keyframe lets a secondary student show a picture at once, but the deltas
        // that follow on its tier belong to another stream: it still waits for its own keyframe.
        entry.needsIDR = usedFallback;
        entry.lastCachedIDRServedAt = now();
        welcome.cachedIDR = cached->wireData;
        // The keyframe's tag goes only to a student whose greeting carried a link nonce; others
        // get the frame without it.
        welcome.cachedIDRTag = entry.signedDirect ? cached->tag : nullptr;
        ++cachedIDRsServed_;
    } else {
        // With nothing cached, the student must wait for the next keyframe on its tier.
        entry.needsIDR = true;
        entry.lastCachedIDRServedAt = 0;
    }
    welcome.peer = peer;
    welcome.name = entry.name;
    if (isUpstreamStreaming_)
        welcome.streamMode = upstreamStreamMode_;
    welcome.locked = upstreamLocked_;
    welcome.lockPayload = upstreamLockPayload_;
    welcome.signedDirect = entry.signedDirect;
    return entry;
}

// acknowledge is true for a student that greeted us and false for one that already answered our
// own hello.
void RelayEngine::sendWelcome(const Welcome& welcome, bool acknowledge) {
    if (acknowledge)
        welcome.peer->send(helloAckOn(welcome.peer));
    // A machine of ours hears its lock and stream from the teacher, signed for it; one that
    // reads only the formats takes the relay's word.
    if (welcome.locked && !welcome.signedDirect)
        welcome.peer->send(
            CommandMessage(CommandType::lock, nodeID_, nodeName_, welcome.lockPayload));
    if (welcome.streamMode && !welcome.signedDirect)
        welcome.peer->send(
            CommandMessage(CommandType::streamStart, nodeID_, nodeName_, *welcome.streamMode));
    // A cached keyframe is sent last, after any lock and stream start.
    if (welcome.cachedIDR)
        sendFrameTo(welcome.peer, true, welcome.cachedIDRTag, welcome.cachedIDR, true, true);
}

void RelayEngine::handleHandshake(const PeerPtr& peer, const CommandMessage& message,
                                  std::uint64_t generation) {
    // A hello whose payload, trimmed and lowercased, equals audioChannelHello opens the teacher's
    // audio link; it must pass the same teacher proof, then replaces any earlier audio link, which
    // is closed.
    if (message.type == CommandType::hello && message.payload &&
        runtime::lowercasedASCII(runtime::trimmed(*message.payload)) == audioChannelHello) {
        if (!teacherGreetingProven(peer, message, "教師音訊通道"))
            return;
        PeerPtr previous;
        {
            std::lock_guard lock(stateLock_);
            if (!isCurrent(generation))
                return;
            pendingPeers_.erase(peer.get());
            previous = std::exchange(upstreamAudioPeer_, peer);
        }
        if (previous && previous != peer)
            detachAndClose(previous);
        peer->send(helloAckOn(peer));
        return;
    }

    std::optional<PeerNodeRole> role;
    // The role in a registration payload takes precedence over the role the message declares.
    if (auto registration = protocol::RelayRegisterPayload::decode(
            message.payload, message.senderID, message.senderName)) {
        role = registration->role;
    }
    if (!role)
        role = message.declaredRole();

    // Relays do not chain: a relay behind a relay would multiply latency and hide students
    // from the teacher's election. A peer using our own id is this node looping back.
    if (role == PeerNodeRole::relay) {
        rejectLoop(peer, "節點角色=relay sender=" + message.senderName, generation);
        return;
    }
    if (!message.senderID.empty() && message.senderID == nodeID_) {
        const std::string roleText = role ? std::string(protocol::rawValue(*role)) : "self";
        rejectLoop(peer, "節點角色=" + roleText + " sender=" + message.senderName, generation);
        return;
    }

    // Checked before any state changes: a refused claim must not push the real teacher out.
    if (role == PeerNodeRole::teacher && !teacherGreetingProven(peer, message, "教師握手"))
        return;

    std::unique_lock lock(stateLock_);
    if (!isCurrent(generation))
        return;
    const PendingPeerEntry* pending = nullptr;
    if (auto it = pendingPeers_.find(peer.get());
        it != pendingPeers_.end() && it->second.peer == peer)
        pending = &it->second;
    DownstreamPeerEntry* downstream = nullptr;
    if (auto it = downstreamPeers_.find(peer.get());
        it != downstreamPeers_.end() && it->second.peer == peer)
        downstream = &it->second;

    // A repeat greeting on the current upstream only refreshes the id and name, keeping the
    // earlier values when the new ones are empty, and is acknowledged.
    if (role == PeerNodeRole::teacher) {
        if (upstreamPeer_ == peer) {
            if (!message.senderID.empty())
                upstreamID_ = message.senderID;
            if (!message.senderName.empty())
                upstreamName_ = message.senderName;
            lock.unlock();
            peer->send(helloAckOn(peer));
            return;
        }
        // A link proved as teacher leaves the pending and student maps before it becomes the
        // upstream; the replaced upstream is closed after the lock is released.
        pendingPeers_.erase(peer.get());
        downstreamPeers_.erase(peer.get());
        peer->provedTeacher();
        PeerPtr previous = std::exchange(upstreamPeer_, peer);
        upstreamID_ = nonEmpty(message.senderID);
        upstreamName_ =
            message.senderName.empty() ? std::string(defaultTeacherName) : message.senderName;
        const std::string name = *upstreamName_;
        lock.unlock();
        if (previous && previous != peer)
            detachAndClose(previous);
        peer->send(helloAckOn(peer));
        log("RelayEngine 上游教師已註冊：" + name);
        notifyTopology();
        return;
    }

    // With no declared role, a peer counts as a student only if it is pending and either we
    // dialled it or it sent a hello; a roleless helloAck on an accepted link is ignored.
    const bool actsAsStudent =
        role == PeerNodeRole::student ||
        (!role && pending && (pending->isOutbound || message.type == CommandType::hello));
    if (!actsAsStudent)
        return;

    // An already registered student that greets again only updates its name and is acknowledged.
    if (downstream) {
        if (!message.senderName.empty())
            downstream->name = message.senderName;
        lock.unlock();
        peer->send(helloAckOn(peer));
        return;
    }

    // The pending entry is copied before it is erased, since makeDownstreamEntry still reads it.
    std::optional<PendingPeerEntry> pendingCopy;
    if (pending)
        pendingCopy = *pending;
    pendingPeers_.erase(peer.get());
    // Id precedence is the sender's id, then the id we dialled for, then a random UUID: an empty
    // senderID with expectedID "s1" registers as "s1". The name follows the same order and ends at
    // defaultStudentName.
    std::string id = !message.senderID.empty() ? message.senderID
                     : (pendingCopy && pendingCopy->expectedID && !pendingCopy->expectedID->empty())
                         ? *pendingCopy->expectedID
                         : runtime::randomUuidText();
    std::string name =
        !message.senderName.empty() ? message.senderName
        : (pendingCopy && pendingCopy->expectedName && !pendingCopy->expectedName->empty())
            ? *pendingCopy->expectedName
            : std::string(defaultStudentName);
    Welcome welcome;
    // A link nonce in the greeting marks the student as signedDirect.
    downstreamPeers_[peer.get()] = makeDownstreamEntry(peer, std::move(id), std::move(name),
                                                       pendingCopy ? &*pendingCopy : nullptr,
                                                       message.linkNonce.has_value(), welcome);
    lock.unlock();
    sendWelcome(welcome, true);
    log("RelayEngine 下游節點已註冊：" + welcome.name);
    notifyTopology();
}

void RelayEngine::handleHelloAck(const PeerPtr& peer, const CommandMessage& message,
                                 std::uint64_t generation) {
    std::unique_lock lock(stateLock_);
    if (!isCurrent(generation))
        return;
    auto it = pendingPeers_.find(peer.get());
    // Only our own dial is completed by an acknowledgement; the teacher's answer to our hello
    // on the upstream link, for one, changes nothing.
    if (it == pendingPeers_.end() || it->second.peer != peer || !it->second.isOutbound)
        return;
    // Moved out before the erase; the id and name come only from what we dialled for, since the
    // acknowledgement is not consulted for them.
    PendingPeerEntry pending = std::move(it->second);
    pendingPeers_.erase(it);
    std::string id = pending.expectedID && !pending.expectedID->empty() ? *pending.expectedID
                                                                        : runtime::randomUuidText();
    std::string name = pending.expectedName && !pending.expectedName->empty()
                           ? *pending.expectedName
                           : std::string(defaultStudentName);
    Welcome welcome;
    downstreamPeers_[peer.get()] = makeDownstreamEntry(
        peer, std::move(id), std::move(name), &pending, message.linkNonce.has_value(), welcome);
    lock.unlock();
    // The student already answered our hello: it is sent no acknowledgement of its own.
    sendWelcome(welcome, false);
    log("RelayEngine 出站下游連線已就緒：" + welcome.name);
    notifyTopology();
}

void RelayEngine::rejectLoop(const PeerPtr& peer, const std::string& reason,
                             std::uint64_t generation) {
    bool current = false;
    bool topologyChanged = false;
    {
        std::lock_guard lock(stateLock_);
        // A stale generation means the link belongs to an earlier run, so it is only closed and
        // current state is left alone.
        current = generation_ == generation;
        if (current) {
            pendingPeers_.erase(peer.get());
            topologyChanged = downstreamPeers_.erase(peer.get()) > 0;
            if (upstreamPeer_ == peer) {
                upstreamPeer_.reset();
                upstreamID_.reset();
                upstreamName_.reset();
                topologyChanged = true;
            }
        }
    }
    if (!current) {
        peer->close();
        return;
    }
    // The loss callback is cleared first so that closing this link does not also run
    // handleConnectionLost; the peer then receives a loopRejectedAck before the link closes.
    peer->setOnConnectionLost(nullptr);
    peer->sendAndClose(CommandMessage::loopRejectedAck(nodeID_, nodeName_));
    log("RelayEngine 拒絕環路連線（" + reason + "）");
    if (topologyChanged)
        notifyTopology();
}

}  // namespace kalvora::relay
