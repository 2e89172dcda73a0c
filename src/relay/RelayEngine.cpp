// The relay engine's core: start and stop, control messages and assignments. The handshake,
// connections, media and reports have files of their own (RelayEngineHandshake.cpp,
// RelayEngineConnections.cpp, RelayEngineMedia.cpp, RelayEngineReports.cpp).
#include "relay/RelayEngine.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cmath>
#include <utility>

#include "net/PeerTransport.hpp"
#include "relay/LoopbackHost.hpp"
#include "runtime/Clocks.hpp"
#include "runtime/DiagLog.hpp"
#include "runtime/Executor.hpp"
#include "runtime/NumberText.hpp"
#include "runtime/PeerText.hpp"
#include "runtime/Uuid.hpp"

namespace kalvora::relay {

using protocol::CommandMessage;
using protocol::CommandType;
using protocol::PeerNodeRole;
using protocol::StreamTier;

namespace {

// Logged in place of the teacher's name when an upstream that never gave one is lost.
constexpr std::string_view lostTeacherName = "教師端";
// The mode taken when a streamStart has no payload; stop() also restores it.
constexpr std::string_view defaultStreamMode = "unicast";
// The reason handed to rejectLoop when the other end answers with a loop-rejected message.
constexpr std::string_view loopRejectedReplyReason = "收到對方 loop-rejected 回應";

}  // namespace

// handleUpstreamControl forwards streamStart and streamStop as well, though they are not listed
// here. It applies relayAssign, relayDegrade and ping itself, and it drops every other type not
// listed.
bool RelayEngine::isForwardedDownstream(CommandType type) {
    switch (type) {
        case CommandType::lock:
        case CommandType::unlock:
        case CommandType::shutdown:
        case CommandType::restart:
        case CommandType::launchApp:
        case CommandType::deleteAllFiles:
        case CommandType::setAdminPassword:
        case CommandType::setBrightness:
        case CommandType::logOff:
        case CommandType::showMessage:
        case CommandType::openUrl:
        case CommandType::switchDisplay:
        case CommandType::multicastProbeStart:
        case CommandType::multicastProbeStop:
            return true;
        default:
            return false;
    }
}

// The constructor is private, so create is the only way to get an engine, and the engine it
// returns is always owned by a shared_ptr. weak_from_this in start() depends on that.
std::shared_ptr<RelayEngine> RelayEngine::create(Options options, runtime::MainLoop& timerLoop) {
    return std::shared_ptr<RelayEngine>(new RelayEngine(std::move(options), timerLoop));
}

// The telemetry interval falls back to the default when it is NaN or infinite. A finite one is
// raised to the minimum: 0.05 or -1 both become 0.2.
RelayEngine::RelayEngine(Options options, runtime::MainLoop& timerLoop)
    : nodeID_(std::move(options.nodeID)),
      nodeName_(std::move(options.nodeName)),
      telemetryInterval_(std::isfinite(options.telemetryInterval)
                             ? std::max(options.telemetryInterval, minimumTelemetryInterval)
                             : defaultTelemetryInterval),
      wallClock_(options.wallClock ? std::move(options.wallClock)
                                   : std::function<double()>(runtime::Clocks::wallUnixSeconds)),
      timerLoop_(timerLoop),
      controlQueue_(std::string(controlQueueLabel)),
      teacherGuard_(protocol::TeacherSignature::TeacherTrust::of(
          options.teacherKey, options.moreTeacherKeys, options.trustTeacherOnFirstUse,
          options.requireTeacherKey)) {}

RelayEngine::~RelayEngine() {
    // Nothing can call back in any more (callbacks hold the engine weakly); release the loop's
    // timer and the sockets now rather than when the connections' last holders let go.
    telemetryTimer_.cancel();
    // Peers are collected first and then closed one by one. detachAndClose clears each peer's loss
    // callback, so closing it is not handled as a lost connection.
    std::vector<PeerPtr> peers;
    if (upstreamPeer_)
        peers.push_back(upstreamPeer_);
    if (upstreamAudioPeer_)
        peers.push_back(upstreamAudioPeer_);
    for (auto& [key, entry] : pendingPeers_)
        peers.push_back(entry.peer);
    for (auto& [key, entry] : downstreamPeers_)
        peers.push_back(entry.peer);
    for (auto& peer : peers)
        detachAndClose(peer);
}

// --- small helpers -------------------------------------------------------------------------

double RelayEngine::now() const {
    return wallClock_();
}

RelayEngine::TargetAddressClass RelayEngine::targetAddressClass(std::string_view host) {
    std::string text(runtime::trimmed(host));
    // Brackets around a v6 literal are removed, so "[fe80::1]" is parsed as fe80::1. Text that
    // does not parse is a name: "localhost" and "*.localhost" count as loopback, and any other
    // name is dialable.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    const std::string lower = runtime::lowercasedASCII(text);
    if (lower == "localhost" || lower.ends_with(".localhost"))
        return TargetAddressClass::loopback;
    boost::system::error_code error;
    auto address = boost::asio::ip::make_address(text, error);
    if (error)
        return TargetAddressClass::dialable;  // a name: resolved when dialled
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    if (address.is_loopback())
        return TargetAddressClass::loopback;
    if (address.is_unspecified() || address.is_multicast())
        return TargetAddressClass::refused;
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        const bool linkLocal = bytes[0] == 169 && bytes[1] == 254;
        const bool broadcast = address.to_v4() == boost::asio::ip::address_v4::broadcast();
        return linkLocal || broadcast ? TargetAddressClass::refused : TargetAddressClass::dialable;
    }
    // A v6 address in fe80::/10 is refused; any other v6 address that reached this line is
    // dialable.
    return address.to_v6().is_link_local() ? TargetAddressClass::refused
                                           : TargetAddressClass::dialable;
}

void RelayEngine::log(const std::string& message) const {
    // Lines name students and teachers as they named themselves.
    const std::string text = runtime::PeerText::printable(message, runtime::PeerText::maxLineBytes);
    runtime::DiagLog::log(text);
    // The callback is copied under the lock and run after the lock is released, so a callback that
    // calls back into the engine cannot deadlock on stateLock_.
    LogCallback callback;
    {
        std::lock_guard lock(stateLock_);
        callback = _onLog;
    }
    if (callback)
        callback(text);
}

runtime::Executor RelayEngine::controlExecutor() const {
    return runtime::executorOf(controlQueue_);
}

// The caller holds stateLock_. A callback wired under generation g stops acting after the next
// start() or stop(), because both raise generation_.
bool RelayEngine::isCurrent(std::uint64_t generation) const {
    return isRunning_ && generation_ == generation;
}

// Only students whose handshake has completed are counted; pending connections are not.
std::size_t RelayEngine::downstreamCountLocked() const {
    return static_cast<std::size_t>(
        std::count_if(downstreamPeers_.begin(), downstreamPeers_.end(),
                      [](const auto& item) { return item.second.handshakeCompleted; }));
}

bool RelayEngine::upstreamConnectedLocked() const {
    return upstreamPeer_ && !upstreamPeer_->isClosedState();
}

void RelayEngine::clearMediaStateLocked() {
    cachedIDRs_.clear();
    lastKnownSPS_.clear();
    lastKnownPPS_.clear();
    loggedKVT2Tiers_.clear();
    mediaKey_.reset();
    heldMediaTags_.clear();
}

std::vector<RelayEngine::PeerPtr> RelayEngine::downstreamPeersLocked() const {
    std::vector<PeerPtr> peers;
    peers.reserve(downstreamPeers_.size());
    for (const auto& [key, entry] : downstreamPeers_) {
        if (entry.handshakeCompleted)
            peers.push_back(entry.peer);
    }
    return peers;
}

std::vector<RelayEngine::PeerPtr> RelayEngine::recipientsOfLocked(
    const CommandMessage& message) const {
    // When the teacher signed this copy for one machine (teacherSig has a `to`), students that
    // gave their own challenge are skipped, because the teacher sends those their own copies.
    // Unsigned copies, and signed ones with no `to`, go to every registered student.
    const bool signedForUs = message.teacherSig && message.teacherSig->to;
    std::vector<PeerPtr> peers;
    peers.reserve(downstreamPeers_.size());
    for (const auto& [key, entry] : downstreamPeers_) {
        if (entry.handshakeCompleted && !(signedForUs && entry.signedDirect))
            peers.push_back(entry.peer);
    }
    return peers;
}

void RelayEngine::detachAndClose(const PeerPtr& peer) {
    if (!peer)
        return;
    // The engine already forgot this connection; its loss must not be reported as a new one.
    peer->setOnConnectionLost(nullptr);
    peer->close();
}

// --- lifecycle -----------------------------------------------------------------------------

void RelayEngine::start() {
    std::uint64_t generation = 0;
    runtime::TimerHandle oldTimer;
    std::uint16_t port = 0;
    {
        std::lock_guard lock(stateLock_);
        // A second start would raise the generation and so silence every connection already
        // registered while they stay in place: the relay would look alive and pass nothing on.
        if (isRunning_)
            return;
        // Under the lock the generation is raised and the previous timer handle taken out. That
        // timer is cancelled only after the lock is released.
        generation = ++generation_;
        isRunning_ = true;
        oldTimer = std::exchange(telemetryTimer_, {});
        port = listenPort_;
    }
    oldTimer.cancel();
    std::weak_ptr<RelayEngine> weak = weak_from_this();
    // Each tick runs on timerLoop_, holds the engine only weakly and posts to the control queue.
    // Telemetry is therefore built in order with control messages, and emitTelemetry receives the
    // generation this timer was started under.
    auto timer = timerLoop_.repeatEvery(telemetryInterval_, [weak, generation] {
        auto self = weak.lock();
        if (!self)
            return;
        self->controlQueue_.post([weak, generation] {
            if (auto engine = weak.lock())
                engine->emitTelemetry(generation);
        });
    });
    bool installed = false;
    {
        std::lock_guard lock(stateLock_);
        // A stop() between the two locked sections raises the generation. The new timer is then
        // cancelled instead of installed, so it cannot outlive its run.
        if (isCurrent(generation)) {
            telemetryTimer_ = timer;
            installed = true;
        }
    }
    if (!installed) {
        timer.cancel();
        return;
    }
    log("RelayEngine 已啟動（中繼模式，監聽埠=" + std::to_string(port) + "）");
}

void RelayEngine::stop() {
    bool wasRunning = false;
    runtime::TimerHandle timer;
    std::vector<PeerPtr> peers;
    {
        std::lock_guard lock(stateLock_);
        wasRunning = isRunning_;
        isRunning_ = false;
        // The generation is raised even when the engine was not running. Callbacks wired in any
        // earlier run therefore stop acting.
        ++generation_;
        isUpstreamStreaming_ = false;
        upstreamStreamMode_ = std::string(defaultStreamMode);
        timer = std::exchange(telemetryTimer_, {});
        if (upstreamPeer_)
            peers.push_back(std::exchange(upstreamPeer_, nullptr));
        if (upstreamAudioPeer_)
            peers.push_back(std::exchange(upstreamAudioPeer_, nullptr));
        upstreamID_.reset();
        upstreamName_.reset();
        for (auto& [key, entry] : pendingPeers_)
            peers.push_back(entry.peer);
        for (auto& [key, entry] : downstreamPeers_)
            peers.push_back(entry.peer);
        pendingPeers_.clear();
        downstreamPeers_.clear();
        clearMediaStateLocked();
        defaultDownstreamTier_ = StreamTier::primary;
    }
    timer.cancel();
    for (const auto& peer : peers)
        detachAndClose(peer);
    // Stopping an engine that was already stopped reports no topology change and logs nothing.
    if (!wasRunning)
        return;
    TopologyCallback topology = onTopologyChanged();
    // false, 0: no upstream and no students any more.
    if (topology)
        topology(false, 0);
    log("RelayEngine 已停止中繼模式");
}

bool RelayEngine::isRunning() const {
    std::lock_guard lock(stateLock_);
    return isRunning_;
}

std::uint64_t RelayEngine::generation() const {
    std::lock_guard lock(stateLock_);
    return generation_;
}

void RelayEngine::setListenPort(std::uint16_t port) {
    std::lock_guard lock(stateLock_);
    listenPort_ = port;
}

// --- control messages ----------------------------------------------------------------------

void RelayEngine::handleCommand(const PeerPtr& peer, const CommandMessage& message,
                                std::uint64_t generation) {
    // A loop-rejected reply is handled first, whatever its type and on whatever connection it
    // came.
    if (message.isLoopRejected()) {
        rejectLoop(peer, std::string(loopRejectedReplyReason), generation);
        return;
    }
    // Handshake messages are taken on any connection, pending ones included. Every other message
    // needs a current generation and must come from the upstream or from a student whose handshake
    // has completed; messages from pending or unknown connections are dropped.
    switch (message.type) {
        case CommandType::hello:
        case CommandType::relayRegister:
            handleHandshake(peer, message, generation);
            return;
        case CommandType::helloAck:
            handleHelloAck(peer, message, generation);
            return;
        default:
            break;
    }
    std::unique_lock lock(stateLock_);
    if (!isCurrent(generation))
        return;
    if (upstreamPeer_ == peer) {
        // The lock is moved into the handler, which releases it before it sends anything.
        handleUpstreamControl(std::move(lock), message, generation);
        return;
    }
    auto it = downstreamPeers_.find(peer.get());
    // The stored shared pointer must be this very connection, not only an entry under the same
    // key.
    if (it != downstreamPeers_.end() && it->second.peer == peer && it->second.handshakeCompleted) {
        handleDownstreamControl(std::move(lock), peer, message);
    }
}

// The exact tier is tried first. Only a secondary student may fall back to the primary keyframe,
// and usedFallback tells which one it got. The pointer points into cachedIDRs_ and is valid only
// while stateLock_ is held and the map is unchanged.
const RelayEngine::CachedIDRFrame* RelayEngine::cachedIDRFor(StreamTier tier, bool allowFallback,
                                                             bool* usedFallback) const {
    if (usedFallback)
        *usedFallback = false;
    if (auto it = cachedIDRs_.find(tier); it != cachedIDRs_.end())
        return &it->second;
    if (allowFallback && tier == StreamTier::secondary) {
        if (auto it = cachedIDRs_.find(StreamTier::primary); it != cachedIDRs_.end()) {
            if (usedFallback)
                *usedFallback = true;
            return &it->second;
        }
    }
    return nullptr;
}

void RelayEngine::handleUpstreamControl(std::unique_lock<std::mutex> lock,
                                        const CommandMessage& message, std::uint64_t generation) {
    // A copy signed for another machine is dropped before any other check, even when this relay
    // enforces no signatures.
    if (protocol::TeacherSignature::addressedElsewhere(message, nodeID_))
        return;
    if (teacherGuard_.enforcing()) {
        const PeerPtr upstream = upstreamPeer_;
        // The guard is checked with stateLock_ released. When the lock is taken again, the message
        // is dropped if the engine restarted or the upstream changed in the meantime.
        lock.unlock();
        if (!teacherMessageAccepted(upstream, message, "教師指令"))
            return;
        lock.lock();
        if (!isCurrent(generation) || upstreamPeer_ != upstream)
            return;
    }
    const CommandType type = message.type;
    // relayAssign and relayDegrade are applied here and never forwarded. Each handler takes the
    // lock itself and checks the generation again.
    if (type == CommandType::relayAssign) {
        lock.unlock();
        handleAssignCommand(message, generation);
        return;
    }
    if (type == CommandType::relayDegrade) {
        lock.unlock();
        handleDegradeCommand(message, generation);
        return;
    }
    if (type == CommandType::ping) {
        auto recipients = recipientsOfLocked(message);
        PeerPtr upstream = upstreamPeer_;
        // With no student to pass it to, the relay answers the ping itself with a pong that
        // carries the same payload. Otherwise the ping goes down, and the students' pongs come
        // back through handleDownstreamControl.
        if (recipients.empty()) {
            lock.unlock();
            upstream->send(CommandMessage(CommandType::pong, nodeID_, nodeName_, message.payload));
            return;
        }
        // The counter grows by one for each copy sent, not once per message.
        controlMessagesForwarded_ += recipients.size();
        lock.unlock();
        for (const auto& peer : recipients)
            peer->send(message);
        return;
    }
    // streamStart, streamStop, lock and unlock change the relay's own state and then still go to
    // the students. A streamStart replaces the media key, or clears it when the message has none,
    // and drops the tags held for the previous stream.
    if (type == CommandType::streamStart) {
        isUpstreamStreaming_ = true;
        upstreamStreamMode_ = message.payload ? *message.payload : std::string(defaultStreamMode);
        mediaKey_ =
            message.mediaKey ? protocol::MediaKey::fromBase64(*message.mediaKey) : std::nullopt;
        heldMediaTags_.clear();
    } else if (type == CommandType::streamStop) {
        isUpstreamStreaming_ = false;
        clearMediaStateLocked();
    } else if (type == CommandType::lock || type == CommandType::unlock) {
        upstreamLocked_ = type == CommandType::lock;
        // The lock payload is kept only while locked, for students that join later.
        upstreamLockPayload_ = upstreamLocked_ ? message.payload : std::nullopt;
    } else if (!isForwardedDownstream(type)) {
        return;
    }
    auto recipients = recipientsOfLocked(message);
    controlMessagesForwarded_ += recipients.size();
    // The callback is copied under the lock and runs only after every student has been sent the
    // message.
    CommandCallback callback = _onUpstreamCommand;
    lock.unlock();
    for (const auto& peer : recipients)
        peer->send(message);
    if (callback)
        callback(message);
}

void RelayEngine::handleDownstreamControl(std::unique_lock<std::mutex> lock, const PeerPtr& peer,
                                          const CommandMessage& message) {
    // Only replies travel up. wipeResult, multicastProbeReport and pong go to the current upstream
    // unchanged and are dropped when there is none. requestKeyframe is served locally, and
    // anything else from a student is ignored.
    switch (message.type) {
        case CommandType::wipeResult:
        case CommandType::multicastProbeReport:
        case CommandType::pong: {
            PeerPtr upstream = upstreamPeer_;
            if (!upstream)
                return;
            controlMessagesForwarded_ += 1;
            lock.unlock();
            upstream->send(message);
            return;
        }
        case CommandType::requestKeyframe:
            handleKeyframeRequest(std::move(lock), peer);
            return;
        default:
            return;
    }
}

void RelayEngine::handleAssignCommand(const CommandMessage& message,
                                      std::optional<std::uint64_t> expectedGeneration) {
    // A payload that does not decode ends the command with nothing changed.
    auto payload = protocol::decodeJSONPayload<protocol::RelayAssignPayload>(message.payload);
    if (!payload)
        return;
    // A teacher deals out at most one class; a longer list would make this node dial on a
    // stranger's behalf.
    if (payload->targets.size() > maxAssignedTargets) {
        // The whole assignment is refused: with 51 targets against a limit of 50, nothing is
        // dialled, no student is withdrawn and relaySlot_ keeps its value.
        log("RelayEngine 拒絕分派：目標數 " + std::to_string(payload->targets.size()) +
            " 超過上限 " + std::to_string(maxAssignedTargets));
        return;
    }
    PeerPtr upstream;
    {
        std::lock_guard lock(stateLock_);
        upstream = upstreamPeer_;
    }
    // The upstream's address is read without the lock held.
    const auto upstreamAddress = upstream ? upstream->remoteAddress() : std::nullopt;
    // A teacher on this machine may reach it through any of its addresses, not only loopback
    // (a console that found this relay by DNS-SD dials its LAN address).
    const bool teacherOnThisMachine =
        upstreamAddress &&
        (targetAddressClass(upstreamAddress->host) == TargetAddressClass::loopback ||
         isAddressOfThisMachine(upstreamAddress->host));
    // Targets are filtered before the lock is taken. A target with no host stays, since it is
    // skipped below anyway, and dialable hosts stay. A loopback host stays only when the teacher
    // runs on this machine; link-local, broadcast, multicast and unspecified hosts are logged and
    // removed.
    std::erase_if(payload->targets, [&](const protocol::RelayDownstreamTarget& target) {
        if (!target.host)
            return false;  // not dialled anyway
        const auto kind = targetAddressClass(*target.host);
        if (kind == TargetAddressClass::dialable ||
            (kind == TargetAddressClass::loopback && teacherOnThisMachine))
            return false;
        log("RelayEngine 拒絕分派目標：" + target.peerName + "（" + *target.host + "）");
        return true;
    });
    std::vector<PeerPtr> removed;
    std::vector<protocol::RelayDownstreamTarget> toDial;
    {
        std::lock_guard lock(stateLock_);
        // The filtering above is discarded if the engine stopped, or restarted since the command
        // was queued.
        if (!isRunning_ || (expectedGeneration && *expectedGeneration != generation_))
            return;
        // relaySlot_ is set with or without replaceExisting.
        relaySlot_ = payload->relaySlot;
        // The set holds only the IDs that passed the filter. With replaceExisting, a target
        // refused above therefore also withdraws the student this relay had dialled under that ID.
        std::set<std::string> targetIDs;
        for (const auto& target : payload->targets)
            targetIDs.insert(target.peerID);
        if (payload->replaceExisting) {
            // Only students this relay dialled on the teacher's order are withdrawn; one that
            // connected by itself chose this relay and keeps it.
            for (auto it = downstreamPeers_.begin(); it != downstreamPeers_.end();) {
                if (it->second.isOutbound && !targetIDs.contains(it->second.id)) {
                    removed.push_back(it->second.peer);
                    it = downstreamPeers_.erase(it);
                } else {
                    ++it;
                }
            }
            // A pending dial with no expected ID is never withdrawn here.
            for (auto it = pendingPeers_.begin(); it != pendingPeers_.end();) {
                if (it->second.isOutbound && it->second.expectedID &&
                    !targetIDs.contains(*it->second.expectedID)) {
                    removed.push_back(it->second.peer);
                    it = pendingPeers_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const auto& target : payload->targets) {
            // This node's own ID is skipped, since dialling it would make a loop.
            if (target.peerID == nodeID_)
                continue;
            // A student already registered, or being dialled, under this ID is not dialled a
            // second time.
            const bool known =
                std::any_of(downstreamPeers_.begin(), downstreamPeers_.end(),
                            [&](const auto& item) { return item.second.id == target.peerID; }) ||
                std::any_of(pendingPeers_.begin(), pendingPeers_.end(), [&](const auto& item) {
                    return item.second.expectedID == target.peerID;
                });
            if (known)
                continue;
            // Targets with no host, an empty host, no port or port 0 are left undialled.
            if (!target.host || target.host->empty() || !target.port || *target.port == 0)
                continue;
            toDial.push_back(target);
        }
    }
    // Withdrawn connections are closed after the lock is released, with their loss callbacks
    // cleared. Their losses are not reported one by one; the single notifyTopology below covers
    // them all.
    for (const auto& peer : removed)
        detachAndClose(peer);
    for (const auto& target : toDial) {
        // Every new dial starts on the primary tier. connectDownstream is called without the lock.
        connectDownstream(net::PeerTransport::endpoint(*target.host, *target.port), target.peerID,
                          target.peerName, StreamTier::primary, target.host, target.port);
    }
    // Only removals are reported from here.
    if (!removed.empty())
        notifyTopology();
}

void RelayEngine::handleConnectionLost(const PeerPtr& peer, std::uint64_t generation) {
    std::unique_lock lock(stateLock_);
    // A loss wired under an earlier generation is ignored.
    if (!isCurrent(generation))
        return;
    if (upstreamPeer_ == peer) {
        // The name is copied before the upstream fields are cleared, so the log line can still
        // name the teacher.
        const std::string name = upstreamName_ ? *upstreamName_ : std::string(lostTeacherName);
        upstreamPeer_.reset();
        upstreamID_.reset();
        upstreamName_.reset();
        isUpstreamStreaming_ = false;
        // The next teacher connection starts a new stream: keyframes and parameter sets of this
        // one must not be served to students in its place.
        clearMediaStateLocked();
        lock.unlock();
        log("RelayEngine 上游連線中斷（" + name + "）");
        notifyTopology();
        return;
    }
    // Losing the audio-only channel clears only that channel and reports no topology change.
    if (upstreamAudioPeer_ == peer) {
        upstreamAudioPeer_.reset();
        return;
    }
    if (auto it = pendingPeers_.find(peer.get());
        it != pendingPeers_.end() && it->second.peer == peer) {
        pendingPeers_.erase(it);
        return;
    }
    if (auto it = downstreamPeers_.find(peer.get());
        it != downstreamPeers_.end() && it->second.peer == peer) {
        // The name is copied before the entry is erased; the loss is logged and reported after the
        // lock is released.
        const std::string name = it->second.name;
        downstreamPeers_.erase(it);
        lock.unlock();
        log("RelayEngine 下游節點離線（" + name + "）");
        notifyTopology();
    }
}

}  // namespace kalvora::relay
