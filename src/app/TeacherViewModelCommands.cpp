// Classroom commands: targets, the user commands, the lock re-sync, and the dispatch of every
// message a student or relay sends to the console.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/TeacherViewModel.hpp"
#include "protocol/TeacherSignature.hpp"
#include "runtime/PeerText.hpp"

namespace kalvora::app {

using protocol::CommandMessage;
using protocol::CommandType;
using protocol::PeerNodeRole;

void TeacherViewModel::send(const CommandMessage& message,
                            const std::optional<std::vector<std::string>>& ids) {
    const auto relays = activeRelayIDs();
    const auto servedBy = [&](const StudentPeer& p) -> std::optional<std::string> {
        if (p.assignedRelayID &&
            std::find(relays.begin(), relays.end(), *p.assignedRelayID) != relays.end())
            return p.assignedRelayID;
        return std::nullopt;
    };
    std::vector<std::string> targets;
    if (ids) {
        targets = *ids;
    } else {
        // Students behind a relay get the message from their relay, which forwards it.
        targets = relays;
        for (const auto& p : peers_) {
            if (!actsAsRelay(p) && p.isSelected && p.isOnline && !servedBy(p))
                targets.push_back(p.id);
        }
    }
    // A relay passes on only what reads the same at every desk: a copy signed for the relay is
    // for the relay alone, so each machine of ours behind it is sent its own, signed for it.
    // (Stream starts, which name the relay and move with it, are syncRelayServedStreams's.)
    const bool signing = protocol::TeacherSignature::processSigner() != nullptr &&
                         message.type != CommandType::streamStart;
    std::vector<std::pair<std::string, std::string>> behindRelays;  // student, its relay
    if (signing) {
        for (const auto& p : peers_) {
            const auto relay = servedBy(p);
            if (!relay || !p.signedFor || !p.isOnline || actsAsRelay(p))
                continue;
            if (std::find(targets.begin(), targets.end(), *relay) == targets.end())
                continue;
            if (std::find(targets.begin(), targets.end(), p.id) != targets.end())
                continue;
            behindRelays.emplace_back(p.id, *relay);
        }
    }
    for (const auto& [id, relay] : behindRelays)
        targets.push_back(id);
    for (const auto& id : targets) {
        // A stream start for a machine behind a relay names the relay: the one link, besides
        // ours, it takes frames from.
        const StudentPeer* p = message.type == CommandType::streamStart ? peer(id) : nullptr;
        const auto relay = p ? servedBy(*p) : std::nullopt;
        const StudentPeer* r = relay ? peer(*relay) : nullptr;
        if (r && r->signedFor) {
            CommandMessage copy = message;
            copy.upstreamRelay = r->signedFor->id;
            sendDirect(id, copy);
        } else {
            sendDirect(id, message);
        }
    }
}

void TeacherViewModel::sendLock() {
    lockEndsAt_.reset();
    lockEndTimer_.cancel();
    lockSelected("已下發鎖定指令（" + std::to_string(selectedIDs().size()) + " 台學生端）");
}

void TeacherViewModel::lockSelected(const std::string& logLine) {
    isLocked_ = true;
    send(lockMessage());
    for (const auto& p : peers_) {
        if (p.isSelected && p.isOnline)
            lockSyncedPeerIDs_.insert(p.id);
    }
    lockChanged.emit();
    appendLog(logLine);
}

void TeacherViewModel::sendUnlock() {
    lockEndsAt_.reset();
    lockEndTimer_.cancel();
    send(CommandMessage(CommandType::unlock));
    isLocked_ = false;
    lockSyncedPeerIDs_.clear();
    lockChanged.emit();
    appendLog("已下發解鎖指令（" + std::to_string(selectedIDs().size()) + " 台學生端）");
}

void TeacherViewModel::unlockEveryone() {
    lockEndsAt_.reset();
    lockEndTimer_.cancel();
    std::vector<std::string> everyone;
    for (const auto& [id, link] : connections_)
        everyone.push_back(id);
    send(CommandMessage(CommandType::unlock), everyone);
    isLocked_ = false;
    lockSyncedPeerIDs_.clear();
    lockChanged.emit();
    appendLog("已下發解鎖指令給全班（" + std::to_string(everyone.size()) + " 台學生端）");
}

void TeacherViewModel::toggleLock() {
    if (isLocked_) {
        sendUnlock();
    } else {
        sendLock();
    }
}

// Each command says in the log what went out and to how many, as the lock does: a tools card
// that sent something never leaves the teacher guessing.
void TeacherViewModel::sendShutdown() {
    send(CommandMessage(CommandType::shutdown));
    startTally(CommandType::shutdown);
    appendLog("已下發關機指令（" + std::to_string(selectedIDs().size()) + " 台學生端）");
}

void TeacherViewModel::sendRestart() {
    send(CommandMessage(CommandType::restart));
    startTally(CommandType::restart);
    appendLog("已下發重新啟動指令（" + std::to_string(selectedIDs().size()) + " 台學生端）");
}

void TeacherViewModel::sendLaunchApp(const std::string& bundleID) {
    send(CommandMessage(CommandType::launchApp, "", "", bundleID));
    startTally(CommandType::launchApp);
    appendLog("已下發開啟應用程式指令：" +
              runtime::PeerText::printable(bundleID, runtime::PeerText::maxNameBytes) + "（" +
              std::to_string(selectedIDs().size()) + " 台學生端）");
}

void TeacherViewModel::sendDeleteAllFiles() {
    send(CommandMessage(CommandType::deleteAllFiles));
    startTally(CommandType::deleteAllFiles);
    appendLog("已下發清空文件指令（Documents + Downloads）");
}

void TeacherViewModel::sendBrightness(double value) {
    char payload[64];
    std::snprintf(payload, sizeof payload, "%.2f", value);
    send(CommandMessage(CommandType::setBrightness, "", "", std::string(payload)));
    startTally(CommandType::setBrightness);
    // The integer part of the percentage; the small bias keeps 0.29 from printing as 28 %.
    const double percent = std::floor(value * 100.0 + 1e-9);
    appendLog("已下發亮度指令：" + std::to_string(static_cast<long long>(percent)) + "%");
}

std::size_t TeacherViewModel::sendSetAdminPassword(const std::string& password) {
    // The password travels as typed, so it goes only over links that encrypt it.
    std::vector<std::string> secure;
    std::size_t refused = 0;
    for (const auto& [id, link] : connections_) {
        if (link->isEncrypted()) {
            secure.push_back(id);
        } else {
            ++refused;
        }
    }
    send(CommandMessage(CommandType::setAdminPassword, "", "", password), secure);
    appendLog("已下發管理員密碼（" + std::to_string(secure.size()) + " 台學生端）");
    if (refused > 0) {
        appendLog("⚠️ " + std::to_string(refused) +
                  " 台未使用 TLS 加密連線，管理員密碼未傳送（請設定教室 PIN 並啟用 TLS）");
    }
    return secure.size();
}

void TeacherViewModel::handle(const CommandMessage& received, const std::string& id) {
    // Names and reports are chosen by the other machine: bounded and made printable before the
    // roster, the activity log or the headless output keep them.
    CommandMessage message = received;
    message.senderName =
        runtime::PeerText::printable(received.senderName, runtime::PeerText::maxNameBytes);
    if (message.payload && message.type == CommandType::wipeResult)
        message.payload =
            runtime::PeerText::printable(*message.payload, runtime::PeerText::maxReportBytes);
    if (message.payload && message.type == CommandType::multicastProbeReport) {
        // A report cut short would no longer read; one this long is not from our nodes.
        if (message.payload->size() > runtime::PeerText::maxReportBytes)
            return;
        message.payload =
            runtime::PeerText::printable(*message.payload, runtime::PeerText::maxReportBytes);
    }
    // Anything from the machine shows it alive (pongs, reports, replies).
    if (peer(id) != nullptr) {
        noteHeard(id);
        // A message that passed our classroom PIN: the machine holds ours (again).
        if (pinMismatch_.erase(id) > 0)
            scheduleStateFlush();
    }
    switch (message.type) {
        case CommandType::hello:
            handleHello(message, id);
            break;
        case CommandType::studentState:
            handleStudentState(message, id);
            break;
        case CommandType::requestUnicast:
            handleRequestUnicast(id);
            break;
        case CommandType::helloAck:
            handleHelloAck(message, id);
            break;
        case CommandType::wipeResult:
            appendLog(displayName(id, "學生") + " 回報：" + message.payload.value_or(""));
            break;
        case CommandType::commandResult:
            noteCommandResult(message, id);
            break;
        case CommandType::requestKeyframe: {
            if (!broadcastActive_ || activeStreamingIDs_.count(id) == 0)
                break;
            const double now = loop_.now();
            auto last = lastPeerKeyframeRequestTime_.find(id);
            if (last != lastPeerKeyframeRequestTime_.end() &&
                now - last->second < keyframeRequestThrottle)
                break;
            lastPeerKeyframeRequestTime_[id] = now;
            if (broadcast_)
                broadcast_->requestCongestionKeyframe();
            // Only a student receiving the multicast stream can tell of multicast loss; one on
            // the unicast fall-back gets none of it.
            if (effectiveUseMulticast() && unicastFallbackIDs_.count(id) == 0) {
                parityPolicy_.keyframeRequested(id);
                applyParity();
            }
            break;
        }
        case CommandType::relayTelemetry: {
            const auto telemetry =
                protocol::decodeJSONPayload<protocol::RelayTelemetryPayload>(message.payload);
            if (!telemetry)
                break;
            relayTelemetries_[id] = *telemetry;
            if (StudentPeer* p = mutablePeer(id))
                editPeers([&] { p->downstreamCount = telemetry->downstreamCount; });
            evaluateRelayTelemetryCongestion(id, *telemetry);
            const std::string summaryBefore = relayTopologySummary_;
            refreshRelayTopologySummary();
            // The topology card shows the forwarded counts: a report is a change even when the
            // summary (which announces itself) stayed the same.
            if (relayTopologySummary_ == summaryBefore)
                relaysChanged.emit();
            break;
        }
        case CommandType::multicastProbeReport:
            if (message.payload) {
                probeResults_[displayName(id, "學生")] = *message.payload;
                probeResultsChanged.emit();
                parityPolicy_.probeReported(*message.payload);
                applyParity();
            }
            break;
        case CommandType::pong:
            handlePong(message, id);
            break;
        default:
            break;
    }
}

}  // namespace kalvora::app
