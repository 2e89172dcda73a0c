// The relay tree from the console's side: election, dealing students round-robin, assignments
// sent only on change, relay 1's protection and relay 2's tier state machine.
#include <algorithm>

#include "app/SettingsKeys.hpp"
#include "app/TeacherViewModel.hpp"
#include "runtime/NumberText.hpp"
#include "runtime/SettingsStore.hpp"

namespace kalvora::app {

using protocol::CommandMessage;
using protocol::PeerNodeRole;
using protocol::StreamTier;

namespace {
// Linear search over the short name and ID lists used below.
bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}
}  // namespace

// Names from the start-up options come first, then those of the stored setting, split at commas
// and line breaks and trimmed; empty pieces are dropped and duplicates kept. Example: options
// {"Lab-1"} and stored "Lab-2, ,Lab-3\nLab-4" give Lab-1, Lab-2, Lab-3, Lab-4. setRelayMachines
// resets the cache so the next call reads the setting again.
const std::vector<std::string>& TeacherViewModel::relayMachines() const {
    // Read once and kept: asked for every machine whenever the class is dealt or shown.
    if (relayMachines_)
        return *relayMachines_;
    std::vector<std::string> names = options_.relayMachines;
    const std::string stored = settings_.string(SettingsKeys::relayMachines).value_or("");
    std::string name;
    // The appended line break closes the last name, which has no separator after it.
    for (const char c : stored + "\n") {
        if (c == ',' || c == '\n') {
            if (const auto trimmed = runtime::trimmed(name); !trimmed.empty())
                names.emplace_back(trimmed);
            name.clear();
        } else {
            name.push_back(c);
        }
    }
    relayMachines_ = std::move(names);
    return *relayMachines_;
}

// Returns false when the store refuses the value; the cached list, the roster and the tree then
// stay as they were. Otherwise the cache is dropped, machines that now count as relays are
// selected, the tree is dealt again and a running broadcast gets the new targets.
bool TeacherViewModel::setRelayMachines(const std::string& names) {
    if (!settings_.setString(SettingsKeys::relayMachines, names))
        return false;
    relayMachines_.reset();
    const auto& named = relayMachines();
    // A relay is always part of the class (see setRole).
    editPeers([&] {
        for (auto& p : peers_)
            if (actsAsRelay(p))
                p.isSelected = true;
    });
    electAndAssignRelays();
    if (broadcastActive_)
        syncBroadcastTargets();
    // Joined with the ideographic comma for the log line; an empty list logs that no relay is
    // used.
    std::string list;
    for (const auto& name : named)
        list += (list.empty() ? "" : "、") + name;
    appendLog(named.empty() ? "已清除中繼節點：不使用中繼" : "可擔任中繼的電腦：" + list);
    return true;
}

// Both must hold: a machine named in the list that says hello as a student stays a student.
bool TeacherViewModel::actsAsRelay(const StudentPeer& p) const {
    // Every student could answer as a relay: one that did would be handed its classmates'
    // picture and commands. The teacher names the machines that relay.
    return p.role == PeerNodeRole::relay && contains(relayMachines(), p.name);
}

// Order is relay 1, relay 2, then the extras, duplicates dropped; only those still usable (named
// relay, online, selected, with a connection) are kept. Example: relay 1 offline, relay 2 and one
// extra online give [relay 2, extra].
std::vector<std::string> TeacherViewModel::activeRelayIDs() const {
    std::vector<std::string> ordered;
    if (primaryRelayID_)
        ordered.push_back(*primaryRelayID_);
    if (secondaryRelayID_)
        ordered.push_back(*secondaryRelayID_);
    ordered.insert(ordered.end(), extraRelayIDs_.begin(), extraRelayIDs_.end());
    std::vector<std::string> active;
    for (const auto& id : ordered) {
        if (contains(active, id))
            continue;
        const StudentPeer* p = peer(id);
        if (p != nullptr && actsAsRelay(*p) && p->isOnline && p->isSelected && hasConnection(id)) {
            active.push_back(id);
        }
    }
    return active;
}

// Candidates are usable relays in roster order. A sitting relay 1 or relay 2 keeps its place while
// it stays a candidate, so the tree is not reshuffled when another relay joins; otherwise the
// first candidates fill the gaps. Example: candidates [A, B, C, D, E] with no sitting relays give
// relay 1 A, relay 2 B, extras C and D; E serves nobody.
void TeacherViewModel::electAndAssignRelays() {
    std::vector<std::string> candidates;
    for (const auto& p : peers_) {
        if (actsAsRelay(p) && p.isOnline && p.isSelected && hasConnection(p.id))
            candidates.push_back(p.id);
    }
    std::optional<std::string> relay1;
    if (primaryRelayID_ && contains(candidates, *primaryRelayID_)) {
        relay1 = primaryRelayID_;
    } else if (!candidates.empty()) {
        relay1 = candidates.front();
    }
    std::optional<std::string> relay2;
    if (secondaryRelayID_ && secondaryRelayID_ != relay1 &&
        contains(candidates, *secondaryRelayID_)) {
        relay2 = secondaryRelayID_;
    } else {
        for (const auto& id : candidates) {
            if (id != relay1) {
                relay2 = id;
                break;
            }
        }
    }
    std::vector<std::string> extras;
    for (const auto& id : candidates) {
        if (id != relay1 && id != relay2 && extras.size() < 2)
            extras.push_back(id);
    }
    // Compared before the new choice is stored; it decides whether relaysChanged fires below.
    const bool relaysMoved =
        primaryRelayID_ != relay1 || secondaryRelayID_ != relay2 || extraRelayIDs_ != extras;
    primaryRelayID_ = relay1;
    secondaryRelayID_ = relay2;
    extraRelayIDs_ = extras;

    // Relay 1 is held at the primary tier; a message goes out only when its recorded tier differs,
    // e.g. when a relay degraded earlier becomes relay 1.
    if (relay1) {
        StudentPeer* primary = mutablePeer(*relay1);
        if (primary != nullptr && primary->activeTier != StreamTier::primary) {
            editPeers([&] { primary->activeTier = StreamTier::primary; });
            sendDirect(*relay1, CommandMessage::relayDegrade(
                                    {StreamTier::primary, std::nullopt, "primary-protection"},
                                    teacherDeviceID_, std::string(teacherName)));
        }
    }

    std::vector<std::string> relayList;
    if (relay1)
        relayList.push_back(*relay1);
    if (relay2)
        relayList.push_back(*relay2);
    relayList.insert(relayList.end(), extras.begin(), extras.end());

    std::map<std::string, std::vector<protocol::RelayDownstreamTarget>> targets;
    editPeers([&] {
        // With no relay every student is served directly, so old assignments are cleared.
        if (relayList.empty()) {
            for (auto& p : peers_) {
                if (!actsAsRelay(p))
                    p.assignedRelayID.reset();
            }
            return;
        }
        // k counts only dealt students. Example: relays [R1, R2, R3] and five students give R1,
        // R2, R3, R1, R2.
        std::size_t k = 0;
        // The student whose screen is shown to the class is its source: no relay serves it.
        const auto shown = broadcastSource_->student();
        for (auto& p : peers_) {
            if (actsAsRelay(p) || !p.isSelected || !p.isOnline)
                continue;
            if (p.id == shown) {
                p.assignedRelayID.reset();
                continue;
            }
            const std::string& relay = relayList[k++ % relayList.size()];
            p.assignedRelayID = relay;
            targets[relay].push_back({p.id, p.name, p.hostAddress, p.listenPort});
        }
    });

    // Each relay gets its position (1 for relay 1) and its list, empty if it got no student, since
    // targets[relay] creates that empty list. A message goes out only when it differs from the
    // last one sent to that relay; handleConnectionLost forgets the last one, so a relay that
    // returns is sent its assignment again.
    for (std::size_t i = 0; i < relayList.size(); ++i) {
        const std::string& relay = relayList[i];
        protocol::RelayAssignPayload assignment{relay, static_cast<std::int64_t>(i + 1),
                                                targets[relay], true};
        auto last = lastSentRelayAssignments_.find(relay);
        if (last != lastSentRelayAssignments_.end() && last->second == assignment)
            continue;
        lastSentRelayAssignments_[relay] = assignment;
        sendDirect(relay, CommandMessage::relayAssign(assignment, teacherDeviceID_,
                                                      std::string(teacherName)));
    }
    if (relaysMoved)
        relaysChanged.emit();
    refreshRelayTopologySummary();
}

// The congestion counter in telemetry is cumulative. The first report from a relay only sets the
// baseline (previous equals the current count, so no new events), and the baseline is updated
// before any check so it stays current while the relay is not relay 2 or no broadcast runs. Only
// relay 2 is judged.
void TeacherViewModel::evaluateRelayTelemetryCongestion(
    const std::string& id, const protocol::RelayTelemetryPayload& telemetry) {
    const auto stored = prevRelayCongestionCount_.find(id);
    const std::uint64_t previous =
        stored != prevRelayCongestionCount_.end() ? stored->second : telemetry.congestedEvents;
    prevRelayCongestionCount_[id] = telemetry.congestedEvents;
    const StudentPeer* p = peer(id);
    if (!broadcastActive_ || secondaryRelayID_ != id || p == nullptr ||
        p->role != PeerNodeRole::relay)
        return;

    // A count lower than the baseline reads as no new events rather than wrapping around.
    const std::uint64_t newEvents =
        telemetry.congestedEvents >= previous ? telemetry.congestedEvents - previous : 0;
    const auto latency = latencies_.find(id);
    // Example: two new events degrade at once; one new event degrades only when the last known RTT
    // is above congestionLatencyMs.
    const bool congested = newEvents > 1 || (newEvents == 1 && latency != latencies_.end() &&
                                             latency->second > congestionLatencyMs);
    if (congested) {
        relayCleanStreak_[id] = 0;
        if (p->activeTier == StreamTier::primary) {
            setRelayTier(StreamTier::secondary, id,
                         "relay-congestion+" + std::to_string(newEvents));
        }
        return;
    }
    // No latency measured yet counts as clean.
    const std::int64_t knownLatency = latency != latencies_.end() ? latency->second : 0;
    // Recovery needs cleanReportsToRecover clean reports in a row and recoveryHoldOff seconds
    // since the last degrade, so a relay cannot bounce straight back after being degraded.
    if (p->activeTier == StreamTier::secondary && newEvents == 0 &&
        knownLatency <= cleanLatencyMs) {
        const int streak = ++relayCleanStreak_[id];
        const auto degraded = relayLastDegradedAt_.find(id);
        if (streak >= cleanReportsToRecover &&
            (degraded == relayLastDegradedAt_.end() ||
             loop_.now() - degraded->second >= recoveryHoldOff)) {
            setRelayTier(StreamTier::primary, id, "telemetry-recovered");
        }
        return;
    }
    // A single event with low or unknown latency degrades nothing but still restarts the clean
    // streak.
    if (newEvents == 1)
        relayCleanStreak_[id] = 0;
}

// Counts pongs above highRttMs in a row for relay 2; one at or under the threshold resets the
// count, and the count restarts after each degrade.
void TeacherViewModel::evaluateRelayPongLatency(const std::string& id, std::int64_t rttMs) {
    const StudentPeer* p = peer(id);
    if (!broadcastActive_ || secondaryRelayID_ != id || p == nullptr ||
        p->role != PeerNodeRole::relay)
        return;
    if (rttMs <= highRttMs) {
        relayHighLatencyStreak_[id] = 0;
        return;
    }
    if (++relayHighLatencyStreak_[id] >= highRttCountToDegrade &&
        p->activeTier == StreamTier::primary) {
        relayHighLatencyStreak_[id] = 0;
        setRelayTier(StreamTier::secondary, id, "high-rtt-" + std::to_string(rttMs) + "ms");
    }
}

// Keeps the times of relay 2's keyframe requests from its link that fall within the last
// uplinkCongestionWindow seconds; a second one inside the window degrades it. Example, if the
// window were 3 s: hits at 10 s and 12 s degrade, hits at 10 s and 14 s do not.
void TeacherViewModel::handleRelayUplinkCongestion(const std::string& id) {
    const StudentPeer* p = peer(id);
    if (!broadcastActive_ || secondaryRelayID_ != id || p == nullptr ||
        p->role != PeerNodeRole::relay || p->activeTier != StreamTier::primary)
        return;
    const double now = loop_.now();
    auto& hits = relayUplinkCongestionHits_[id];
    hits.erase(std::remove_if(hits.begin(), hits.end(),
                              [&](double t) { return now - t > uplinkCongestionWindow; }),
               hits.end());
    hits.push_back(now);
    if (hits.size() > 1) {
        hits.clear();
        setRelayTier(StreamTier::secondary, id, "uplink-backpressure");
    }
}

// Relay 1 never degrades: the request is only logged. Otherwise nothing happens for an unknown
// peer, a non-relay or an unchanged tier.
void TeacherViewModel::setRelayTier(StreamTier tier, const std::string& id,
                                    const std::string& reason) {
    if (primaryRelayID_ == id && tier == StreamTier::secondary) {
        appendLog("🛡️ Primary Relay 1 受保護，維持 ≥1080p（忽略降規：" + reason +
                  "）");
        return;
    }
    StudentPeer* p = mutablePeer(id);
    if (p == nullptr || p->role != PeerNodeRole::relay || p->activeTier == tier)
        return;
    editPeers([&] { p->activeTier = tier; });
    if (tier == StreamTier::secondary) {
        // The time feeds the recovery hold-off in evaluateRelayTelemetryCongestion.
        relayLastDegradedAt_[id] = loop_.now();
        relayCleanStreak_[id] = 0;
        appendLog("⚠️ 次通道 " + p->name + " 觸發 Tier-2 降規至 720p（" + reason +
                  "），主通道維持 ≥1080p");
    } else {
        relayCleanStreak_[id] = 0;
        appendLog("✅ 次通道 " + p->name + " 頻寬恢復，回升至 Primary ≥1080p（" + reason + "）");
    }
    // The relay is told its new tier, then a running broadcast re-syncs targets and asks for a
    // keyframe on the stream the relay now takes.
    sendDirect(id, CommandMessage::relayDegrade({tier, std::nullopt, reason}, teacherDeviceID_,
                                                std::string(teacherName)));
    if (broadcastActive_) {
        syncBroadcastTargets();
        if (broadcast_) {
            if (tier == StreamTier::secondary) {
                broadcast_->requestSecondaryKeyframe();
                // The delayed request uses the broadcaster held now, even if broadcast_ changes
                // before it runs.
                const auto broadcast = broadcast_;
                loop_.postAfter(secondKeyframeDelay,
                                [broadcast] { broadcast->requestSecondaryKeyframe(); });
            } else {
                broadcast_->requestPrimaryKeyframe();
            }
        }
    }
    refreshRelayTopologySummary();
}

// Students counts online non-relays whether selected or not. relaysChanged fires only when the
// text changes, e.g. from "1 → 2 中繼 → 30 學生" to the degraded form when relay 2 drops to the
// secondary tier.
void TeacherViewModel::refreshRelayTopologySummary() {
    const std::size_t relays = activeRelayIDs().size();
    const std::size_t students = static_cast<std::size_t>(
        std::count_if(peers_.begin(), peers_.end(),
                      [this](const StudentPeer& p) { return !actsAsRelay(p) && p.isOnline; }));
    std::string summary;
    const StudentPeer* relay2 = secondaryRelayID_ ? peer(*secondaryRelayID_) : nullptr;
    if (relays > 0 && relay2 != nullptr && relay2->activeTier == StreamTier::secondary) {
        summary = "1 → " + std::to_string(relays) + " 中繼（R1:1080p / R2:720p 降規）→ " +
                  std::to_string(students) + " 學生";
    } else if (relays > 0) {
        summary = "1 → " + std::to_string(relays) + " 中繼 → " + std::to_string(students) + " 學生";
    } else {
        summary = "直接廣播模式（" + std::to_string(students) + " 台學生）";
    }
    if (summary != relayTopologySummary_) {
        relayTopologySummary_ = std::move(summary);
        relaysChanged.emit();
    }
}

}  // namespace kalvora::app
