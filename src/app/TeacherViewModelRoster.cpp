// The roster: discovery reports become entries and connections; hello exchange, online state,
// reconnection with back-off, ping and latency.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/DeviceLimit.hpp"
#include "app/TeacherViewModel.hpp"
#include "ops/StressTestManager.hpp"
#include "protocol/TeacherSignature.hpp"
#include "runtime/NumberText.hpp"
#include "runtime/PeerText.hpp"
#include "runtime/Uuid.hpp"

namespace kalvora::app {

using protocol::CommandMessage;
using protocol::CommandType;
using protocol::PeerNodeRole;

// Called by connect, handleHello and handleHelloAck inside editPeers; the relay selection rule
// follows every role change made through it.
void TeacherViewModel::setRole(StudentPeer& p, PeerNodeRole role) {
    p.role = role;
    // A relay is always part of the class: selecting it again is how a deselected relay that
    // says hello returns to the tree.
    if (actsAsRelay(p))
        p.isSelected = true;
}

// Every link callback holds the controller weakly and moves its work to the main loop with onMain,
// so a link that outlives the controller does nothing. The link becomes the peer's connection at
// once, its greeting state is cleared, and the teacher's hello goes out before the machine has
// sent anything.
std::shared_ptr<PeerLink> TeacherViewModel::openLink(const std::string& id,
                                                     const net::PeerEndpoint& endpoint) {
    // A new link: nothing the last one heard holds.
    forgetReceiver(id);
    auto link = links_->connect(endpoint);
    std::weak_ptr<TeacherViewModel> weak = weak_from_this();
    std::weak_ptr<PeerLink> weakLink = link;
    const auto broadcast = broadcast_;
    PeerLinkEvents events;
    events.onKeyframeNeeded = [weak, broadcast, id] {
        // At once, on the connection's thread: the broadcaster takes requests from any thread.
        if (broadcast)
            broadcast->requestCongestionKeyframe();
        if (auto self = weak.lock())
            self->onMain([id](TeacherViewModel& c) { c.handleRelayUplinkCongestion(id); });
    };
    events.onReady = [weak, id](std::string host, std::uint16_t port) {
        // An interface scope ("fe80::1%eth0") means nothing to another machine.
        if (const auto percent = host.find('%'); percent != std::string::npos)
            host.resize(percent);
        if (auto self = weak.lock()) {
            self->onMain([id, host, port](TeacherViewModel& c) {
                c.updateResolvedEndpoint(id, host, port);
            });
        }
    };
    events.onCommand = [weak, id](CommandMessage message) {
        if (auto self = weak.lock()) {
            self->onMain(
                [id, message = std::move(message)](TeacherViewModel& c) { c.handle(message, id); });
        }
    };
    // Only a failed tag is acted on, and only while this link is still the peer's connection.
    events.onRefused = [weak, weakLink, id](bool tagFailed) {
        if (!tagFailed)
            return;
        if (auto self = weak.lock())
            self->onMain([weakLink, id](TeacherViewModel& c) {
                auto it = c.connections_.find(id);
                if (it != c.connections_.end() && it->second == weakLink.lock())
                    c.notePINMismatch(id);
            });
    };
    // Pictures of the machine's screen go straight to the decoders, off the main loop.
    events.onStudentScreen = [wall = std::weak_ptr<ScreenWall>(screenWall_),
                              id](const runtime::SharedBytes& message) {
        if (auto w = wall.lock())
            w->submit(id, message);
    };
    events.onConnectionLost = [weak, weakLink, id, endpoint] {
        if (auto self = weak.lock()) {
            self->onMain([weakLink, id, endpoint](TeacherViewModel& c) {
                // A loss reported by a link that was already replaced must not tear down its
                // successor: the notice can be on its way while the roster swaps links.
                auto it = c.connections_.find(id);
                if (it == c.connections_.end() || it->second != weakLink.lock())
                    return;
                c.handleConnectionLost(id, endpoint);
            });
        }
    };
    link->setEvents(std::move(events));
    link->start();
    // Overwrites any earlier entry: connect closes and removes the old link first, and
    // handleConnectionLost has already removed it before a retry reaches here.
    connections_[id] = link;
    greetedLinks_.erase(id);
    heldUntilGreeted_.erase(id);
    link->send(
        CommandMessage::hello(PeerNodeRole::teacher, teacherDeviceID_, std::string(teacherName)));
    return link;
}

// A machine is known by its endpoint text or its printable name. The same open link at the same
// endpoint only updates the role; a known machine at a new endpoint or with a dead link gets a
// fresh link under its old ID; an unknown one gets a new ID, up to the device limit.
void TeacherViewModel::connect(const net::PeerEndpoint& endpoint, const std::string& advertisedName,
                               PeerNodeRole role, std::optional<std::string> explicitHost,
                               std::optional<std::uint16_t> explicitPort,
                               std::optional<bool> explicitSelected) {
    // The name a machine advertises is its own choice, like the one it says hello with.
    const std::string name =
        runtime::PeerText::printable(advertisedName, runtime::PeerText::maxNameBytes);
    const std::string endpointText = net::endpointText(endpoint);
    auto found = std::find_if(peers_.begin(), peers_.end(), [&](const StudentPeer& p) {
        return net::endpointText(p.endpoint) == endpointText || p.name == name;
    });
    if (found != peers_.end()) {
        const std::string id = found->id;
        auto live = connections_.find(id);
        // The same name at another endpoint falls through to replacement: the entry keeps its ID
        // and takes the new endpoint.
        if (live != connections_.end() && !live->second->isClosedState() &&
            found->endpoint == endpoint) {
            // Only a role change matters here; it can move the machine into or out of the relay
            // tree.
            if (found->role != role) {
                editPeers([&] { setRole(*mutablePeer(id), role); });
                electAndAssignRelays();
                if (broadcastActive_)
                    syncBroadcastTargets();
            }
            return;
        }
        // The machine moved, or its link is dead: replace the connection at once.
        if (live != connections_.end()) {
            live->second->clearConnectionLost();
            live->second->close();
            connections_.erase(live);
        }
        // The streaming and lock records belong to the old link; the new one starts without them.
        activeStreamingIDs_.erase(id);
        lockSyncedPeerIDs_.erase(id);
        if (auto r = reconnectionState_.find(id); r != reconnectionState_.end()) {
            r->second.timer.cancel();
            reconnectionState_.erase(r);
            // Found again while its retries were pending: when it answers, that is the reconnect
            // the retries were waiting for.
            rediscoveredAfterLoss_.insert(id);
        }
        editPeers([&] {
            StudentPeer& p = *mutablePeer(id);
            p.endpoint = endpoint;
            setRole(p, role);
            if (explicitHost)
                p.hostAddress = explicitHost;
            if (explicitPort)
                p.listenPort = explicitPort;
        });
        openLink(id, endpoint);
        // A machine of an earlier lesson that is switched on is new to this one: its hello
        // says so.
        if (!peer(id)->remembered)
            appendLog("重新連線節點: " + peer(id)->name);
        return;
    }

    // The limit counts every entry, offline ones too.
    if (peers_.size() >= static_cast<std::size_t>(DeviceLimit::currentLimit)) {
        appendLog("⚠️ 已達裝置上限（" + std::to_string(DeviceLimit::currentLimit) +
                  " 台），忽略 " + name);
        return;
    }
    // A new random ID; the entry is added after its link starts, within this same call.
    const std::string id = runtime::randomUuidText();
    openLink(id, endpoint);
    StudentPeer entry;
    entry.id = id;
    entry.name = name;
    entry.endpoint = endpoint;
    entry.role = role;
    // Unless the caller decides, a relay, or any machine when auto-broadcast or auto-chime is on,
    // joins the class selected.
    entry.isSelected = explicitSelected.value_or(actsAsRelay(entry) || options_.autoBroadcast ||
                                                 options_.autoChime);
    entry.isOnline = true;
    entry.role = role;
    entry.hostAddress = std::move(explicitHost);
    entry.listenPort = explicitPort;
    editPeers([&] { peers_.push_back(std::move(entry)); });
    electAndAssignRelays();
}

// Runs once per run and only after at least one machine is in the roster; it selects everyone
// before starting.
void TeacherViewModel::autoBroadcastIfRequested() {
    if (!options_.autoBroadcast || autoBroadcastAttempted_ || peers_.empty())
        return;
    autoBroadcastAttempted_ = true;
    selectAll(true);
    appendLog("自動廣播模式已開啟（--autobroadcast）");
    startBroadcast();
}

// A reconnect is recognised from a rediscovery during pending retries or from a retry state still
// present; both are cleared here. A name is taken only when non-empty. A selected machine not
// served by an active relay is sent the lock once, until its link is lost or replaced, and a
// running broadcast re-syncs its targets.
void TeacherViewModel::markPeerOnline(const std::string& id,
                                      const std::optional<std::string>& name) {
    bool wasReconnecting = rediscoveredAfterLoss_.erase(id) > 0;
    if (auto r = reconnectionState_.find(id); r != reconnectionState_.end()) {
        r->second.timer.cancel();
        reconnectionState_.erase(r);
        wasReconnecting = true;
    }
    StudentPeer* p = mutablePeer(id);
    // Retry state is dropped even when the entry is gone.
    if (p == nullptr)
        return;
    editPeers([&] {
        if (name && !name->empty())
            p->name = *name;
        p->isOnline = true;
        p->remembered = false;
    });
    forgetPlaceholderOf(id);
    if (wasReconnecting) {
        if (stressTest_)
            stressTest_->recordReconnect(p->name);
        appendLog(p->name + " 重連成功");
    }
    if (p->isSelected) {
        const auto relays = activeRelayIDs();
        const bool behindRelay =
            p->assignedRelayID &&
            std::find(relays.begin(), relays.end(), *p->assignedRelayID) != relays.end();
        if (isLocked_ && lockSyncedPeerIDs_.count(id) == 0 && !behindRelay) {
            lockSyncedPeerIDs_.insert(id);
            send(lockMessage(), std::vector<std::string>{id});
        }
        if (broadcastActive_)
            syncBroadcastTargets();
    }
}

void TeacherViewModel::updateResolvedEndpoint(const std::string& id, const std::string& host,
                                              std::uint16_t port) {
    if (host.empty() || port == 0)
        return;
    StudentPeer* p = mutablePeer(id);
    if (p == nullptr)
        return;
    // Nothing changes when the host matches and a port is known.
    if (p->hostAddress == host && p->listenPort)
        return;
    editPeers([&] {
        p->hostAddress = host;
        if (!p->listenPort)
            p->listenPort = port;
    });
    // Relay assignments carry each student's address, so a student's new address re-deals the tree
    // while relays are active.
    if (!actsAsRelay(*p) && !activeRelayIDs().empty())
        electAndAssignRelays();
}

// Clears everything held per link: connection, greeting, streaming, latency, keyframe timing,
// relay telemetry, the last assignment sent, lock sync and relay tier counters. The entry stays in
// the roster, offline, and retries are scheduled; latenciesChanged and relaysChanged fire only
// when something was removed.
void TeacherViewModel::handleConnectionLost(const std::string& id,
                                            const net::PeerEndpoint& endpoint) {
    const std::string name = displayName(id, id);
    if (stressTest_)
        stressTest_->recordDisconnect(name);
    if (auto it = connections_.find(id); it != connections_.end()) {
        auto link = it->second;
        connections_.erase(it);
        link->clearConnectionLost();
        link->close();
    }
    greetedLinks_.erase(id);
    heldUntilGreeted_.erase(id);
    const bool wasStreaming = activeStreamingIDs_.erase(id) > 0;
    if (latencies_.erase(id) > 0)
        latenciesChanged.emit();
    lastPeerKeyframeRequestTime_.erase(id);
    if (relayTelemetries_.erase(id) > 0)
        relaysChanged.emit();
    lastSentRelayAssignments_.erase(id);
    lockSyncedPeerIDs_.erase(id);
    prevRelayCongestionCount_.erase(id);
    relayUplinkCongestionHits_.erase(id);
    relayCleanStreak_.erase(id);
    relayHighLatencyStreak_.erase(id);
    relayLastDegradedAt_.erase(id);

    // Read before the entry goes offline: a running broadcast re-syncs only if the machine was a
    // streaming target or a selected online one.
    bool wasSelectedOnline = false;
    if (StudentPeer* p = mutablePeer(id)) {
        editPeers([&] {
            wasSelectedOnline = p->isSelected && p->isOnline;
            p->isOnline = false;
            p->unresponsive = false;
            p->assignedRelayID.reset();
        });
    }
    forgetReceiver(id);
    screenLinkLost(id);
    electAndAssignRelays();
    if (broadcastActive_ && (wasStreaming || wasSelectedOnline))
        syncBroadcastTargets();
    scheduleReconnect(id, name, endpoint);
}

// Matched by endpoint text only; an unknown endpoint does nothing. A drop is handled as a loss, so
// retries follow.
void TeacherViewModel::dropPeer(const net::PeerEndpoint& endpoint) {
    const std::string text = net::endpointText(endpoint);
    auto it = std::find_if(peers_.begin(), peers_.end(), [&](const StudentPeer& p) {
        return net::endpointText(p.endpoint) == text;
    });
    if (it != peers_.end())
        handleConnectionLost(it->id, endpoint);
}

// Back-off: attempt n waits 1.8^(n-1) seconds, capped at reconnectMaxDelay, with n capped at
// reconnectAttemptCap. Example: attempts 1, 2, 3, 4 wait 1.0, 1.8, 3.2, 5.8 s as logged. A pending
// state keeps its own endpoint over the one passed in, and its timer is cancelled so only one
// retry is pending.
void TeacherViewModel::scheduleReconnect(const std::string& id, const std::string& name,
                                         const net::PeerEndpoint& endpoint) {
    ReconnectState state{endpoint, 0, {}};
    if (auto it = reconnectionState_.find(id); it != reconnectionState_.end()) {
        it->second.timer.cancel();
        state = it->second;
    }
    // Already connected again: no retry.
    if (connections_.count(id) != 0) {
        reconnectionState_.erase(id);
        return;
    }
    const int attempt = std::min(state.attempts + 1, reconnectAttemptCap);
    const double delay = std::min(std::pow(1.8, attempt - 1), reconnectMaxDelay);
    char delayText[32];
    std::snprintf(delayText, sizeof delayText, "%.1f", delay);
    appendLog("排程重連 " + name + "（第 " + std::to_string(attempt) + " 次，" + delayText +
              " 秒後）");
    std::weak_ptr<TeacherViewModel> weak = weak_from_this();
    const net::PeerEndpoint target = state.endpoint;
    auto timer = loop_.postAfter(delay, [weak, id, target, attempt] {
        if (auto self = weak.lock())
            self->attemptReconnect(id, target, attempt);
    });
    reconnectionState_[id] = ReconnectState{target, attempt, timer};
}

// The retry state stays with its count, its timer cancelled, so another loss of the new link
// continues the back-off; markPeerOnline removes it when the machine answers.
void TeacherViewModel::attemptReconnect(const std::string& id, const net::PeerEndpoint& endpoint,
                                        int) {
    if (connections_.count(id) != 0) {
        reconnectionState_.erase(id);
        return;
    }
    if (auto it = reconnectionState_.find(id); it != reconnectionState_.end())
        it->second.timer.cancel();
    openLink(id, endpoint);
}

// The role comes from a relay registration in the payload when it decodes, otherwise from the
// declared role; a registered non-zero listen port replaces the stored one. The acknowledgement
// goes out even for an ID not in the roster; only known machines are marked online and dealt into
// the tree, and a relay also gets the teacher's registration.
void TeacherViewModel::handleHello(const CommandMessage& message, const std::string& id) {
    const auto registered = protocol::RelayRegisterPayload::decode(
        message.payload, message.senderID, message.senderName);
    const std::optional<PeerNodeRole> role =
        registered ? std::optional(registered->role) : message.declaredRole();
    StudentPeer* p = mutablePeer(id);
    if (p != nullptr) {
        editPeers([&] {
            if (role)
                setRole(*p, *role);
            if (registered && registered->listenPort && *registered->listenPort != 0)
                p->listenPort = registered->listenPort;
        });
    }
    noteLinkChallenge(message, id);
    linkGreeted(id);
    sendDirect(id, CommandMessage::helloAck(PeerNodeRole::teacher, teacherDeviceID_,
                                            std::string(teacherName)));
    if (p == nullptr)
        return;
    if (p->role == PeerNodeRole::relay) {
        protocol::RelayRegisterPayload self;
        self.role = PeerNodeRole::teacher;
        self.nodeID = teacherDeviceID_;
        self.nodeName = std::string(teacherName);
        sendDirect(id,
                   CommandMessage::relayRegister(self, teacherDeviceID_, std::string(teacherName)));
    }
    markPeerOnline(id, message.senderName);
    electAndAssignRelays();
    if (broadcastActive_)
        syncBroadcastTargets();
    // Read after markPeerOnline and the re-deal, so the log shows the role this hello set.
    const StudentPeer* now = peer(id);
    appendLog(std::string(now->role == PeerNodeRole::relay ? "中繼節點" : "學生") + "上線: " +
              message.senderName + "（共 " + std::to_string(onlineCount()) + " 台在線）");
}

// The machine's answer to the teacher's hello: role, desk user and challenge are taken before it
// is marked online, and an empty name keeps the one in the roster.
void TeacherViewModel::handleHelloAck(const CommandMessage& message, const std::string& id) {
    if (StudentPeer* p = mutablePeer(id)) {
        if (const auto role = message.declaredRole())
            editPeers([&] { setRole(*p, *role); });
    }
    noteDeskUser(message, id);
    noteLinkChallenge(message, id);
    linkGreeted(id);
    markPeerOnline(id,
                   message.senderName.empty() ? std::nullopt : std::optional(message.senderName));
    // After the hello's name is taken: the machine is remembered by the name it gives.
    noteNetworkCards(message, id);
    electAndAssignRelays();
    if (broadcastActive_)
        syncBroadcastTargets();
}

// The payload is the teacher's wall-clock time in seconds as text; handlePong subtracts it from
// the clock when it comes back.
void TeacherViewModel::pingAll() {
    // Signed for each machine (sendDirect): a ping signed over a machine's link challenge is
    // what tells it the teacher is still there.
    const CommandMessage ping(CommandType::ping, "", "", runtime::shortestDoubleText(wallClock_()));
    for (const auto& [id, link] : connections_)
        sendDirect(id, ping);
}

// Acts once per machine ID and nonce pair; a repeated challenge changes nothing. Without a process
// signer nothing is resent.
void TeacherViewModel::noteLinkChallenge(const CommandMessage& message, const std::string& id) {
    StudentPeer* p = mutablePeer(id);
    if (!p || !message.linkNonce || message.senderID.empty())
        return;
    const protocol::TeacherSignature::Recipient recipient{message.senderID, *message.linkNonce, {}};
    if (p->signedFor == recipient)
        return;
    editPeers([&] { p->signedFor = recipient; });
    // Until now the machine has had only our unbound hello, which proves nothing to one that
    // checks signatures; this one is signed over its challenge.
    if (protocol::TeacherSignature::processSigner())
        sendDirect(id, CommandMessage::hello(PeerNodeRole::teacher, teacherDeviceID_,
                                             std::string(teacherName)));
}

// The desk user is stored in printable form, and the roster changes only when it differs.
void TeacherViewModel::noteDeskUser(const CommandMessage& message, const std::string& id) {
    if (!message.deskUser)
        return;
    StudentPeer* p = mutablePeer(id);
    const auto user =
        runtime::PeerText::printable(*message.deskUser, runtime::PeerText::maxNameBytes);
    if (p && p->deskUser != user)
        editPeers([&] { p->deskUser = user; });
}

// The pong echoes the ping's time. Example: sent at 100.000 s and read at 100.045 s gives 45 ms. A
// missing, unparsable or non-finite echo is dropped.
void TeacherViewModel::handlePong(const CommandMessage& message, const std::string& id) {
    noteDeskUser(message, id);
    if (!message.payload)
        return;
    const auto sent = runtime::parseDouble(*message.payload);
    if (!sent || !std::isfinite(*sent))
        return;
    const double ms = (wallClock_() - *sent) * 1000.0;
    // Far-off or future times (a peer with a wrong clock echoing garbage) read as 0 or the cap.
    const std::int64_t rtt = ms <= 0        ? 0
                             : ms >= 9.0e15 ? static_cast<std::int64_t>(9.0e15)
                                            : static_cast<std::int64_t>(ms);
    // Only the latest RTT per machine waits for the flush; relay 2's degrade check sees every pong
    // at once.
    pendingLatencyUpdates_[id] = rtt;
    scheduleLatencyFlush();
    evaluateRelayPongLatency(id, rtt);
}

// At most one flush is pending; pongs in the meantime join it. Each flush with data copies the
// pending values into latencies_, appends the current average to the history, trims the oldest
// entries beyond latencyHistoryCapacity, and signals once.
void TeacherViewModel::scheduleLatencyFlush() {
    if (latencyFlushScheduled_)
        return;
    latencyFlushScheduled_ = true;
    std::weak_ptr<TeacherViewModel> weak = weak_from_this();
    loop_.postAfter(latencyFlushDelay, [weak] {
        auto self = weak.lock();
        if (!self)
            return;
        self->latencyFlushScheduled_ = false;
        if (self->pendingLatencyUpdates_.empty())
            return;
        for (const auto& [id, rtt] : self->pendingLatencyUpdates_)
            self->latencies_[id] = rtt;
        self->pendingLatencyUpdates_.clear();
        if (!self->latencies_.empty()) {
            self->latencyHistory_.push_back(static_cast<double>(self->averageLatency()));
            if (self->latencyHistory_.size() > latencyHistoryCapacity) {
                self->latencyHistory_.erase(
                    self->latencyHistory_.begin(),
                    self->latencyHistory_.end() -
                        static_cast<std::ptrdiff_t>(latencyHistoryCapacity));
            }
        }
        self->latenciesChanged.emit();
    });
}

// Includes offline and unconnected machines.
std::vector<std::string> TeacherViewModel::selectedIDs() const {
    std::vector<std::string> ids;
    for (const auto& p : peers_) {
        if (p.isSelected)
            ids.push_back(p.id);
    }
    return ids;
}

// A receiver must be selected, online and connected.
std::vector<std::string> TeacherViewModel::selectedOnlineIDs() const {
    // The student whose screen is shown to the class is its source, not one of its receivers.
    const auto shown = broadcastSource_->student();
    std::vector<std::string> ids;
    for (const auto& p : peers_) {
        if (p.isSelected && p.isOnline && connections_.count(p.id) != 0 && p.id != shown)
            ids.push_back(p.id);
    }
    return ids;
}

// Integer division truncates: RTTs of 10 and 15 ms give 12.
std::int64_t TeacherViewModel::averageLatency() const {
    if (latencies_.empty())
        return 0;
    std::int64_t sum = 0;
    for (const auto& [id, rtt] : latencies_)
        sum += rtt;
    const std::int64_t average = sum / static_cast<std::int64_t>(latencies_.size());
    return average < 0 ? 0 : average;
}

std::size_t TeacherViewModel::onlineCount() const {
    // A machine that does not answer, or whose link is down, is not in the class now.
    return static_cast<std::size_t>(
        std::count_if(peers_.begin(), peers_.end(), [this](const StudentPeer& p) {
            return p.isOnline && !p.unresponsive && hasConnection(p.id);
        }));
}

}  // namespace kalvora::app
