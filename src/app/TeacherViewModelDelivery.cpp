// What the machines say of themselves: their reports, the liveness of their links, and the
// multicast fall-back to unicast.
#include <algorithm>

#include "app/ConsoleIdentity.hpp"
#include "app/TeacherViewModel.hpp"
#include "capture/ScreenBroadcaster.hpp"
#include "distribution/MulticastTransport.hpp"

namespace kalvora::app {

using protocol::CommandMessage;
using protocol::CommandType;
using protocol::StudentState;

// Starts the repeating liveness check; the timer holds only a weak pointer, so it neither keeps a
// destroyed view model alive nor calls into it.
void TeacherViewModel::startDeliveryWatch() {
    std::weak_ptr<TeacherViewModel> weak = weak_from_this();
    livenessTimer_ = loop_.repeatEvery(livenessTick, [weak] {
        if (auto self = weak.lock())
            self->checkLiveness();
    });
}

void TeacherViewModel::noteHeard(const std::string& id) {
    // Stamped for any id, even one not on the roster, so checkLiveness measures silence from the
    // latest message.
    lastHeardAt_[id] = loop_.now();
    StudentPeer* p = mutablePeer(id);
    // Only the change from unresponsive to answering is logged, so a machine that keeps talking
    // adds one recovery line, not one per message.
    if (p == nullptr || !p->unresponsive)
        return;
    editPeers([&] { p->unresponsive = false; });
    appendLog(p->name + " 恢復回應");
}

// Each tick collects the silent machines first and marks them in one editPeers call, so the roster
// changes at most once per tick.
void TeacherViewModel::checkLiveness() {
    const double now = loop_.now();
    std::vector<std::string> silent;
    for (const auto& p : peers_) {
        // Offline, connectionless or already flagged machines are skipped, so each silence is
        // logged once until noteHeard clears it.
        if (!p.isOnline || p.unresponsive || !hasConnection(p.id))
            continue;
        // A link counts from when it is first looked at: the hello may still be on its way.
        const auto [it, fresh] = lastHeardAt_.try_emplace(p.id, now);
        if (!fresh && now - it->second >= unresponsiveAfter)
            silent.push_back(p.id);
    }
    if (silent.empty())
        return;
    editPeers([&] {
        for (const auto& id : silent)
            if (StudentPeer* p = mutablePeer(id))
                p->unresponsive = true;
    });
    for (const auto& id : silent)
        appendLog("⚠️ " + displayName(id, "學生") + " 超過 6 秒無回應");
}

// A mismatch still counts as hearing from the machine; the set insert fails on a repeat, so the
// warning and flush happen once until handle erases the entry when a message gets through.
void TeacherViewModel::notePINMismatch(const std::string& id) {
    if (peer(id) == nullptr)
        return;
    // It answers, in words we cannot read: not a machine that stopped answering.
    noteHeard(id);
    if (!pinMismatch_.insert(id).second)
        return;
    appendLog("⚠️ " + displayName(id, "學生") + " 的教室 PIN 與本機不符：指令與回報都被拒絕");
    scheduleStateFlush();
}

// Drops everything kept per link; the state flush is scheduled only if a report was actually
// removed.
void TeacherViewModel::forgetReceiver(const std::string& id) {
    lastHeardAt_.erase(id);
    receiverSince_.erase(id);
    unicastFallbackIDs_.erase(id);
    // Nothing it said holds once its link is gone: it says it again when it is back.
    if (reportedStates_.erase(id) > 0)
        scheduleStateFlush();
}

void TeacherViewModel::handleStudentState(const CommandMessage& message, const std::string& id) {
    const StudentPeer* p = peer(id);
    if (p == nullptr)
        return;
    auto state = StudentState::decode(message.payload);
    if (!state)
        return;
    // The previous report is looked up before it is overwritten, so a refusal is logged only when
    // its command, reason or origin differs from the last one.
    const auto before = reportedStates_.find(id);
    const bool newRefusal =
        state->refusedCommand && (before == reportedStates_.end() ||
                                  before->second.state.refusedCommand != state->refusedCommand ||
                                  before->second.state.refusal != state->refusal ||
                                  before->second.state.refusedFrom != state->refusedFrom);
    // A refusal with no origin, or an empty one, is taken as aimed at this console.
    const bool ours = !state->refusedFrom || state->refusedFrom->empty() ||
                      deskContext(*p).isThisConsole(*state->refusedFrom);
    // One slot per roster entry: a machine that reports fast only replaces its own.
    reportedStates_[id] = {std::move(*state), loop_.now()};
    if (newRefusal && ours) {
        const auto& s = reportedStates_[id].state;
        appendLog("⚠️ " + p->name + " 未接受「" +
                  std::string(protocol::rawValue(*s.refusedCommand)) + "」指令：" +
                  refusalText(s.refusal));
    }
    screenReported(id);
    scheduleStateFlush();
}

// Coalesces bursts: calls made while a flush is pending are dropped, so statesChanged fires once
// per stateFlushDelay; the flag is cleared before the emit so a call made during it schedules a
// new flush.
void TeacherViewModel::scheduleStateFlush() {
    if (stateFlushScheduled_)
        return;
    stateFlushScheduled_ = true;
    std::weak_ptr<TeacherViewModel> weak = weak_from_this();
    loop_.postAfter(stateFlushDelay, [weak] {
        if (auto self = weak.lock()) {
            self->stateFlushScheduled_ = false;
            self->statesChanged.emit();
        }
    });
}

// Honoured only during a multicast broadcast for a machine we stream to; a repeated request
// returns at the insert, so it is logged and keyframed once.
void TeacherViewModel::handleRequestUnicast(const std::string& id) {
    if (!broadcastActive_ || !effectiveUseMulticast() || activeStreamingIDs_.count(id) == 0)
        return;
    if (!unicastFallbackIDs_.insert(id).second)
        return;
    const StudentPeer* p = peer(id);
    // A machine gone from the roster gets a default context, so the log line is still written.
    DeskContext context = p ? deskContext(*p) : DeskContext{};
    appendLog(displayName(id, "學生") + " 收不到多播（UDP " +
              std::to_string(context.multicastPort) + "，群組 " + context.multicastGroup +
              "），改用單播備援");
    refreshRouterSnapshot();
    // Its unicast picture starts at a keyframe of its own.
    requestSourceKeyframe();
    scheduleStateFlush();
}

// Forgets fallbacks, start times and already-logged warnings, but keeps liveness times and
// reported states.
void TeacherViewModel::resetDelivery() {
    unicastFallbackIDs_.clear();
    deliveryLogged_.clear();
    receiverSince_.clear();
    scheduleStateFlush();
}

// A machine we stream to directly is a receiver; otherwise a selected, online student counts only
// if its assigned relay is currently active and forwards to it.
bool TeacherViewModel::isBroadcastReceiver(const StudentPeer& p) const {
    if (!broadcastActive_)
        return false;
    if (activeStreamingIDs_.count(p.id) != 0)
        return true;
    if (actsAsRelay(p) || !p.isSelected || !p.isOnline || !p.assignedRelayID)
        return false;
    const auto relays = activeRelayIDs();
    return std::find(relays.begin(), relays.end(), *p.assignedRelayID) != relays.end();
}

DeskContext TeacherViewModel::deskContext(const StudentPeer& p) const {
    DeskContext c;
    c.teacherID = teacherDeviceID_;
    c.teacherKey = ConsoleIdentity::summary().publicKeyText;
    // The console's intention for this machine: locked only if the lock was sent to it (an
    // unselected machine was never asked).
    c.consoleLocked = isLocked_ && lockSyncedPeerIDs_.count(p.id) != 0;
    c.broadcasting = broadcastActive_;
    c.receiver = isBroadcastReceiver(p);
    c.fallbackGranted = unicastFallbackIDs_.count(p.id) != 0;
    c.now = loop_.now();
    const auto since = receiverSince_.find(p.id);
    // An untracked machine starts receiving now, so the time it has waited reads as zero.
    c.receiverSince = since == receiverSince_.end() ? c.now : since->second;
    // Only a multicast broadcast's texts name the group, announced with its start: the setting
    // is not read again for every card.
    c.multicastGroup = multicastGroupSent_;
    c.multicastPort = distribution::MulticastTransport::videoPort;
    c.studentPort = p.listenPort;
    c.pinMismatch = pinMismatch_.count(p.id) != 0;
    if (p.assignedRelayID)
        if (const StudentPeer* relay = peer(*p.assignedRelayID))
            c.relayName = relay->name;
    return c;
}

DeskStatus TeacherViewModel::deskStatusOf(const StudentPeer& p) const {
    const auto it = reportedStates_.find(p.id);
    // With no report yet, deskStatus decides from the context alone.
    return deskStatus(it == reportedStates_.end() ? std::nullopt : std::optional(it->second),
                      deskContext(p));
}

void TeacherViewModel::checkDelivery() {
    if (!broadcastActive_)
        return;
    const double now = loop_.now();
    // Prunes start times of machines that are no longer receivers; erase returns the next
    // iterator, so the loop steps forward without skipping entries.
    for (auto it = receiverSince_.begin(); it != receiverSince_.end();) {
        const StudentPeer* p = peer(it->first);
        it = p && isBroadcastReceiver(*p) ? std::next(it) : receiverSince_.erase(it);
    }
    for (const auto& p : peers_) {
        if (!isBroadcastReceiver(p))
            continue;
        // The first check only starts the clock; with a grace of 5, a machine first seen at 100.0
        // can be warned about from 105.0 on, and only once, through deliveryLogged_.
        const auto [since, fresh] = receiverSince_.try_emplace(p.id, now);
        if (fresh || now - since->second < startGrace || deliveryLogged_.count(p.id) != 0)
            continue;
        const DeskStatus status = deskStatusOf(p);
        if (status.delivery != DeskStatus::Delivery::none)
            continue;
        deliveryLogged_.insert(p.id);
        appendLog("⚠️ " + p.name + " 開始廣播 5 秒後仍沒有畫面：" + status.deliveryDetail);
    }
    // Waiting turns into nothing shown with time alone.
    statesChanged.emit();
}

TeacherViewModel::DeliverySummary TeacherViewModel::deliverySummary() const {
    DeliverySummary summary;
    // Relays are left out; the locked count covers every confirmed locked student, receiver or
    // not.
    for (const auto& p : peers_) {
        if (actsAsRelay(p))
            continue;
        const DeskStatus status = deskStatusOf(p);
        if (status.confirmed && status.lock == DeskStatus::Lock::locked)
            ++summary.locked;
        if (!isBroadcastReceiver(p))
            continue;
        ++summary.receivers;
        switch (status.delivery) {
            // A fallback desk also counts as watching: 1 multicast, 1 fallback and 1 with nothing
            // gives watching 2, fallback 1 and one missing entry.
            case DeskStatus::Delivery::fallback:
                ++summary.fallback;
                [[fallthrough]];
            case DeskStatus::Delivery::watching:
                ++summary.watching;
                break;
            case DeskStatus::Delivery::unconfirmed:
                ++summary.unconfirmed;
                summary.missing.emplace_back(p.name, status.deliveryDetail);
                break;
            default:
                summary.missing.emplace_back(p.name,
                                             status.deliveryText + "：" + status.deliveryDetail);
                break;
        }
    }
    return summary;
}

// With those counts and 2 locked, this reads "2 / 3 台正在收看（1 台單播備援） · 2 台已鎖定"; when not
// broadcasting, only the lock count is shown.
std::string TeacherViewModel::deliveryLine(const DeliverySummary& s, bool broadcasting) {
    std::string line;
    if (broadcasting) {
        line = std::to_string(s.watching) + " / " + std::to_string(s.receivers) + " 台正在收看";
        if (s.fallback > 0)
            line += "（" + std::to_string(s.fallback) + " 台單播備援）";
        line += " · ";
    }
    line += std::to_string(s.locked) + " 台已鎖定";
    if (broadcasting && s.unconfirmed > 0)
        line += " · " + std::to_string(s.unconfirmed) + " 台未回報";
    return line;
}

}  // namespace kalvora::app
