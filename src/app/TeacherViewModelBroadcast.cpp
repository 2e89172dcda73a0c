// The controller's side of the screen broadcast: starting, stopping and restarting it, telling
// students when to expect the stream, keeping the streaming set and the router's snapshot in step
// with the roster, display and quality changes, and the standby preview while nothing is sent.
#include <algorithm>
#include <cstdio>

#include "app/BroadcastSource.hpp"
#include "app/NetPeerLink.hpp"
#include "app/TeacherViewModel.hpp"
#include "capture/ScreenBroadcaster.hpp"
#include "distribution/BroadcastRouter.hpp"
#include "ops/StressTestManager.hpp"
#include "platform/dbus/DisplayKeepAlive.hpp"
#include "protocol/TeacherSignature.hpp"

namespace kalvora::app {

using protocol::CommandMessage;
using protocol::CommandType;

namespace {

// The broadcaster answering the keyframe requests of the roster and relay logic.
// While a student's screen is shown its keyframes come from that student.
class BroadcasterControl final : public BroadcastControl {
  public:
    // The broadcaster is held weakly, so this control never keeps a stopped or destroyed
    // broadcaster alive; the source is shared with the frame callbacks wired in wireBroadcaster.
    BroadcasterControl(std::weak_ptr<capture::ScreenBroadcaster> broadcaster,
                       std::shared_ptr<const BroadcastSource> source)
        : broadcaster_(std::move(broadcaster)), source_(std::move(source)) {}
    // Every request first goes to the source. If askStudentKeyframe returns true (a student's
    // screen is being shown), the request is answered there and the broadcaster is not asked.
    // Otherwise only a still-living broadcaster gets it, and if it is gone the request is dropped
    // silently.
    void requestCongestionKeyframe() override {
        if (source_->askStudentKeyframe())
            return;
        if (auto b = broadcaster_.lock())
            b->requestCongestionKeyframe();
    }
    // Same routing as the congestion request; the primary request maps to the broadcaster's plain
    // requestKeyframe.
    void requestPrimaryKeyframe() override {
        if (source_->askStudentKeyframe())
            return;
        if (auto b = broadcaster_.lock())
            b->requestKeyframe();
    }
    void requestSecondaryKeyframe() override {
        if (source_->askStudentKeyframe())
            return;
        if (auto b = broadcaster_.lock())
            b->requestSecondaryKeyframe();
    }

  private:
    std::weak_ptr<capture::ScreenBroadcaster> broadcaster_;
    const std::shared_ptr<const BroadcastSource> source_;
};

// What a stress test asks of the controller.
class StressBinding final : public ops::StressTestController {
  public:
    // The controller is held weakly. Once it is gone, every query answers false or 0 and every
    // command does nothing, so a stress run that outlives the controller cannot crash it.
    explicit StressBinding(std::weak_ptr<TeacherViewModel> controller)
        : controller_(std::move(controller)) {}
    bool broadcastActive() const override {
        auto c = controller_.lock();
        return c && c->broadcastActive();
    }
    // Counts the whole roster, online or not, unlike the targets used by a broadcast.
    std::size_t rosterCount() const override {
        auto c = controller_.lock();
        return c ? c->peers().size() : 0;
    }
    std::size_t selectedCount() const override {
        auto c = controller_.lock();
        return c ? c->selectedIDs().size() : 0;
    }
    // Selecting and deselecting both go through selectAll, with true and false respectively.
    void selectAllStudents() override {
        if (auto c = controller_.lock())
            c->selectAll(true);
    }
    void startBroadcast() override {
        if (auto c = controller_.lock())
            c->startBroadcast();
    }
    void restartBroadcast() override {
        if (auto c = controller_.lock())
            c->restartBroadcast();
    }
    void stopBroadcast() override {
        if (auto c = controller_.lock())
            c->stopBroadcast();
    }
    void selectNoStudents() override {
        if (auto c = controller_.lock())
            c->selectAll(false);
    }

  private:
    std::weak_ptr<TeacherViewModel> controller_;
};

// Sorts and drops duplicates, so {"b","a","b"} becomes {"a","b"}. The std::set_difference calls in
// syncActiveBroadcastTargets rely on this sorted order.
std::set<std::string> asSet(const std::vector<std::string>& ids) {
    return {ids.begin(), ids.end()};
}

// The list comes out in ascending id order, not in roster order.
std::vector<std::string> asList(const std::set<std::string>& ids) {
    return {ids.begin(), ids.end()};
}

}  // namespace

// The router and the stress manager are built whether or not a broadcaster exists. Only the frame,
// preview and error hooks below need one. The router's batch callback reaches stressTest_ through
// the weak self, so it only works once this method has finished and the manager exists.
void TeacherViewModel::wireBroadcaster() {
    std::weak_ptr<TeacherViewModel> weak = weak_from_this();
    router_ = std::make_shared<distribution::BroadcastRouter>(
        [weak](int frames, std::int64_t bytes) {
            if (auto self = weak.lock())
                self->stressTest_->recordFrameBatch(frames, bytes);
        },
        runtime::executorOf(loop_), nullptr, &settings_);
    // Apart from the loop, every hook starts empty. Keep-alive hooks are filled only when a
    // keep-alive exists, so a stress test also runs on a session without one.
    ops::StressTestManager::Dependencies stressDependencies{loop_, {}, {}, {}, {}, {}, {}};
    if (keepAlive_) {
        stressDependencies.engageKeepAlive = [keepAlive = keepAlive_] { keepAlive->engage(); };
        stressDependencies.releaseKeepAlive = [keepAlive = keepAlive_] { keepAlive->release(); };
    }
    stressTest_ = ops::StressTestManager::create(std::move(stressDependencies));
    // The controller also keeps the binding in stressBinding_, in addition to handing it to the
    // manager.
    auto binding = std::make_shared<StressBinding>(weak);
    stressTest_->bind(binding);
    stressBinding_ = binding;
    if (!broadcaster_)
        return;
    // An existing control is kept. Only a missing one is created, bound to the same broadcaster
    // and source.
    if (!broadcast_)
        broadcast_ = std::make_shared<BroadcasterControl>(broadcaster_, broadcastSource_);

    // Frame callbacks hold the router weakly; a frame arriving after the router is gone is
    // dropped.
    std::weak_ptr<distribution::BroadcastRouter> weakRouter = router_;
    // The teacher's frames are held back while a student's screen is shown.
    broadcaster_->setOnFrame([weakRouter, source = broadcastSource_](const runtime::SharedBytes& packet) {
        if (auto router = weakRouter.lock(); router && source->teacherFramesPass())
            router->handlePrimaryFrame(*packet);
    });
    broadcaster_->setOnSimulcastFrame(
        [weakRouter, source = broadcastSource_](protocol::StreamTier tier,
                                                const runtime::SharedBytes& packet) {
            if (auto router = weakRouter.lock(); router && source->teacherFramesPass())
                router->handleTierFrame(tier, *packet);
        });
    // The image arrives off the main thread and is only stored and announced inside onMain.
    broadcaster_->setOnPreviewImage([weak](capture::SharedPreviewImage image) {
        if (auto self = weak.lock()) {
            self->onMain([image](TeacherViewModel& c) {
                c.previewImage_ = image;
                c.previewChanged.emit();
            });
        }
    });
    // A capture that fails after it started (the display went away) tears the broadcast down like
    // a failed start; a start's own failure arrives through its error handler as well, so only
    // a running broadcast is torn down here.
    broadcaster_->setOnStartError([weak](const std::string& message) {
        // broadcastActive_ is read on the main thread, after the hop, so a stop that ran meanwhile
        // turns this error into a no-op.
        if (auto self = weak.lock()) {
            self->onMain([message](TeacherViewModel& c) {
                if (c.broadcastActive_)
                    c.broadcastFailed(message);
            });
        }
    });
    // The broadcaster starts out matching the controller's quality, with audio off, before any
    // start.
    broadcaster_->setQuality(broadcastQuality_);
    broadcaster_->setWithAudio(false);
}

// Active relays force unicast. Multicast needs both no relays and the UDP transport setting.
bool TeacherViewModel::effectiveUseMulticast() const {
    return activeRelayIDs().empty() && DeviceLimit::transportMode(settings_) == TransportMode::udp;
}

// While any relay is active, only relays are targets; the students behind them are fed by the
// relays. Otherwise the targets are the selected online students.
std::vector<std::string> TeacherViewModel::effectiveBroadcastTargetIDs() const {
    auto relays = activeRelayIDs();
    return relays.empty() ? selectedOnlineIDs() : relays;
}

void TeacherViewModel::startBroadcast() {
    broadcastError_.reset();
    // Permission is read again on each start. When it is missing, the request also schedules a
    // delayed recheck.
    checkScreenRecordingPermission();
    if (!hasScreenRecordingPermission_) {
        requestScreenRecordingPermission();
        broadcastError_ = "請先授予「螢幕錄製」權限再開始廣播";
        appendLog("⚠️ 無法開始廣播：未授予螢幕錄製權限");
        broadcastChanged.emit();
        return;
    }
    stopStandbyPreviewLoop();
    const auto selected = selectedIDs();
    if (selected.empty()) {
        broadcastError_ = "請先勾選至少一位學生再開始廣播";
        appendLog("⚠️ 無法開始廣播：請先勾選學生");
        broadcastChanged.emit();
        return;
    }
    // The limit is checked against the selected count, not against how many of those are online.
    if (auto message = DeviceLimit::check(static_cast<int>(selected.size()))) {
        broadcastError_ = *message;
        appendLog("⚠️ 無法開始廣播：" + *message);
        broadcastChanged.emit();
        return;
    }
    // Engaged before anything that can fail. A later failure goes through broadcastFailed, which
    // releases it again.
    engageBroadcastKeepAlive();
    electAndAssignRelays();
    // Read only after electAndAssignRelays, because the election decides whether relays exist and
    // therefore the transport and the targets.
    const bool multicast = effectiveUseMulticast();
    const auto targets = effectiveBroadcastTargetIDs();
    if (!broadcaster_) {
        broadcastFailed("此主控台沒有螢幕擷取功能，無法廣播。");
        return;
    }
    broadcaster_->setQuality(broadcastQuality_);
    broadcaster_->setWithAudio(false);
    // The sender starts before any streamStart, so the group exists by the time students are told
    // to join it.
    if (multicast)
        router_->multicastVideo().startSender(distribution::MulticastTransport::videoPort);
    // A fresh key has to exist before sendStreamStart, because students that read tags receive it
    // inside their start message.
    setBroadcastMediaKey(true);

    // The relay-served map is emptied so that syncRelayServedStreams treats every relay-served
    // signed student as new and sends each one a start.
    activeStreamingIDs_ = asSet(targets);
    relayServedStreaming_.clear();
    resetDelivery();
    sendStreamStart(targets, multicast);
    syncRelayServedStreams(multicast);
    // Forced active before broadcastActive_ is set, so frames produced while capture is starting
    // are already routed.
    refreshRouterSnapshot(true);
    startParity();

    std::weak_ptr<TeacherViewModel> weak = weak_from_this();
    // The peer load is floored at 1: an empty target list still reports one receiver. Both
    // outcomes reach the controller only through onMain.
    broadcaster_->start(
        std::max<int>(1, static_cast<int>(targets.size())), multicast,
        [weak] {
            if (auto self = weak.lock())
                self->onMain([](TeacherViewModel& c) { c.broadcastStarted(); });
        },
        [weak](const std::string& message) {
            if (auto self = weak.lock())
                self->onMain([message](TeacherViewModel& c) { c.broadcastFailed(message); });
        });
    broadcastChanged.emit();
}

// Runs on the main thread once capture is up. The unforced snapshot now reads the real active
// flag, and a keyframe lets every receiver start decoding.
void TeacherViewModel::broadcastStarted() {
    broadcastError_.reset();
    setBroadcastActive(true);
    refreshRouterSnapshot();
    requestSourceKeyframe();
    // Any earlier timer is cancelled before a new one replaces it, so ticks never double. Each
    // tick adds one to the duration and checks delivery.
    broadcastDuration_ = 0;
    broadcastTimer_.cancel();
    std::weak_ptr<TeacherViewModel> weak = weak_from_this();
    broadcastTimer_ = loop_.repeatEvery(broadcastDurationTick, [weak] {
        if (auto self = weak.lock()) {
            ++self->broadcastDuration_;
            self->broadcastChanged.emit();
            self->checkDelivery();
        }
    });
    // The size and rate come from the broadcaster after start, so the log shows what is actually
    // being sent.
    appendLog("開始廣播教師屏幕（畫質：" + std::string(capture::label(broadcastQuality_)) + " · " +
              std::to_string(broadcaster_->activeWidth()) + "×" +
              std::to_string(broadcaster_->activeHeight()) + " @" +
              std::to_string(broadcaster_->activeFPS()) + "fps · 目標 " +
              std::to_string(effectiveBroadcastTargetIDs().size()) + " 台）");
    // Said once: the teacher cannot act on it, only know it.
    if (!captureLimitationLogged_) {
        // The flag is set before the text is read, so an empty limitation is also never asked for
        // again by this controller.
        captureLimitationLogged_ = true;
        if (const auto limitation = broadcaster_->captureLimitation(); !limitation.empty())
            appendLog("ℹ️ " + limitation);
    }
    broadcastChanged.emit();
}

// The streaming ids are copied before the set is cleared, so exactly those students get the
// streamStop. The broadcaster is only stopped if the broadcast had become active; a start that
// never came up is not stopped here.
void TeacherViewModel::broadcastFailed(const std::string& message) {
    releaseBroadcastKeepAlive();
    const auto streaming = asList(activeStreamingIDs_);
    activeStreamingIDs_.clear();
    if (!streaming.empty())
        send(CommandMessage(CommandType::streamStop), streaming);
    // A capture that failed mid-broadcast still holds its capture and encoders.
    if (broadcaster_ && broadcastActive_)
        broadcaster_->stop();
    router_->clear();
    setBroadcastMediaKey(false);
    broadcastTimer_.cancel();
    parityTimer_.cancel();
    parityPolicy_.streamEnded();
    setBroadcastActive(false);
    // The error is set after the broadcast is marked inactive, so the window shows the message on
    // a stopped broadcast.
    broadcastError_ = message;
    appendLog("廣播錯誤：" + message);
    // Faults also feed the stress test's record, whether or not a test is running.
    stressTest_->recordFault(message);
    broadcastChanged.emit();
}

// Empties the per-peer timing and streak maps, so the next stream judges keyframe requests and
// relay health from zero.
void TeacherViewModel::clearBroadcastStreaks() {
    lastPeerKeyframeRequestTime_.clear();
    relayUplinkCongestionHits_.clear();
    relayCleanStreak_.clear();
    relayHighLatencyStreak_.clear();
}

// Shared by stop and restart. It leaves the keep-alive, the duration timer and the standby preview
// to the caller. Clearing multicastGroupSent_ makes the next start read the group from the router
// again.
void TeacherViewModel::endStreaming() {
    if (broadcaster_)
        broadcaster_->stop();
    router_->clear();
    setBroadcastMediaKey(false);
    const auto streaming = asList(activeStreamingIDs_);
    activeStreamingIDs_.clear();
    clearBroadcastStreaks();
    parityTimer_.cancel();
    parityPolicy_.streamEnded();
    if (!streaming.empty())
        send(CommandMessage(CommandType::streamStop), streaming);
    relayServedStreaming_.clear();
    resetDelivery();
    multicastGroupSent_.clear();
    setBroadcastActive(false);
}

// The duration timer is cancelled before endStreaming, and the standby preview resumes only after
// streaming has ended.
void TeacherViewModel::stopBroadcast() {
    releaseBroadcastKeepAlive();
    broadcastTimer_.cancel();
    broadcastDuration_ = 0;
    endStreaming();
    appendLog("已停止廣播");
    startStandbyPreviewLoop();
    broadcastChanged.emit();
}

void TeacherViewModel::toggleBroadcast() {
    if (broadcastActive_)
        stopBroadcast();
    else
        startBroadcast();
}

// The keep-alive and the duration counter carry on across a restart.
void TeacherViewModel::restartBroadcast() {
    // Unlike stopBroadcast, this releases no keep-alive and does not restart the standby preview.
    // If startBroadcast then fails a check, the broadcast stays stopped with its error set.
    endStreaming();
    startBroadcast();
}

void TeacherViewModel::syncBroadcastTargets() {
    syncActiveBroadcastTargets();
}

// Does nothing while idle. For example, with {a,b} streaming and {b,c} wanted, c is added and a
// removed.
void TeacherViewModel::syncActiveBroadcastTargets() {
    if (!broadcastActive_)
        return;
    const bool multicast = effectiveUseMulticast();
    const auto now = asSet(effectiveBroadcastTargetIDs());
    std::vector<std::string> added, removed;
    std::set_difference(now.begin(), now.end(), activeStreamingIDs_.begin(),
                        activeStreamingIDs_.end(), std::back_inserter(added));
    std::set_difference(activeStreamingIDs_.begin(), activeStreamingIDs_.end(), now.begin(),
                        now.end(), std::back_inserter(removed));
    activeStreamingIDs_ = now;
    // A removed student also loses its unicast-fallback mark, so a later rejoin starts on
    // multicast.
    for (const auto& id : removed)
        unicastFallbackIDs_.erase(id);
    if (!removed.empty())
        send(CommandMessage(CommandType::streamStop), removed);
    // The router snapshot is refreshed before new students are told to start, so their frames are
    // already routed.
    refreshRouterSnapshot();
    // The peer load follows the new target count, floored at 1 as on start.
    if (broadcaster_)
        broadcaster_->updatePeerLoad(std::max<int>(1, static_cast<int>(now.size())), multicast);
    if (!added.empty()) {
        if (multicast)
            for (const auto& id : added)
                parityPolicy_.receiverJoined(id);
        sendStreamStart(added, multicast);
        if (broadcaster_) {
            requestSourceKeyframe();
            // The first keyframe may already be on its way to the others; the late joiner gets
            // its own.
            std::weak_ptr<TeacherViewModel> weakSelf = weak_from_this();
            // The delayed second keyframe covers a joiner that missed the first one; it is dropped
            // if the controller is gone.
            loop_.postAfter(lateJoinerSecondKeyframeDelay, [weakSelf] {
                if (auto self = weakSelf.lock())
                    self->requestSourceKeyframe();
            });
        }
    }
    // These two run on every sync, even when nothing was added or removed.
    syncRelayServedStreams(multicast);
    refreshWatches();
}

// Builds id lists only. Connections are resolved in refreshRouterSnapshot. Every list is filtered
// by connections_, so an unconnected id never becomes a target.
TeacherViewModel::RouterTargets TeacherViewModel::routerTargets(
    std::optional<bool> forceActive) const {
    RouterTargets out;
    out.isActive = forceActive.value_or(broadcastActive_);
    const auto relays = activeRelayIDs();
    out.useRelayKVT2 = !relays.empty();
    out.useMulticast =
        !out.useRelayKVT2 && DeviceLimit::transportMode(settings_) == TransportMode::udp;
    auto connected = [this](const std::string& id) { return connections_.count(id) != 0; };
    for (const auto& id : out.useRelayKVT2 ? relays : selectedOnlineIDs())
        if (connected(id))
            out.targets.push_back(id);
    // Fallback applies only in multicast mode. It picks targets marked for unicast fallback, which
    // then also get unicast frames.
    if (out.useMulticast)
        for (const auto& id : out.targets)
            if (unicastFallbackIDs_.count(id) != 0)
                out.fallbackTargets.push_back(id);
    if (out.useRelayKVT2) {
        for (const auto& id : relays) {
            if (!connected(id))
                continue;
            const StudentPeer* entry = peer(id);
            // For example, with relays r1 and r2, primaryRelayID_ set to r1, and r2 on the
            // secondary tier, r1 is primary and r2 secondary. A relay whose peer entry is missing
            // and that is not primaryRelayID_ falls into secondary.
            const bool primary = (primaryRelayID_ && *primaryRelayID_ == id) ||
                                 (entry && entry->activeTier == protocol::StreamTier::primary);
            (primary ? out.primaryTargets : out.secondaryTargets).push_back(id);
        }
        for (const auto& p : peers_) {
            if (actsAsRelay(p) || !p.isSelected || !p.isOnline)
                continue;
            // A student assigned to a relay that is not in the active list counts as unserved, and
            // gets frames directly from the teacher when connected.
            const bool served = p.assignedRelayID && std::find(relays.begin(), relays.end(),
                                                               *p.assignedRelayID) != relays.end();
            if (!served && connected(p.id))
                out.directTargets.push_back(p.id);
        }
    }
    return out;
}

// connectionsOf skips ids without a connection entry and any connection that peerConnectionOf
// leaves empty, so a list can come out shorter than its ids.
void TeacherViewModel::refreshRouterSnapshot(std::optional<bool> forceActive) {
    const RouterTargets t = routerTargets(forceActive);
    auto connectionsOf = [this](const std::vector<std::string>& ids) {
        std::vector<distribution::BroadcastRouter::Connection> out;
        for (const auto& id : ids) {
            auto it = connections_.find(id);
            if (it == connections_.end())
                continue;
            if (auto connection = peerConnectionOf(it->second))
                out.push_back(std::move(connection));
        }
        return out;
    };
    distribution::BroadcastRouter::Snapshot snapshot;
    snapshot.isActive = t.isActive;
    snapshot.useMulticast = t.useMulticast;
    snapshot.useRelayKVT2 = t.useRelayKVT2;
    snapshot.targets = connectionsOf(t.targets);
    snapshot.primaryTargets = connectionsOf(t.primaryTargets);
    snapshot.secondaryTargets = connectionsOf(t.secondaryTargets);
    snapshot.directTargets = connectionsOf(t.directTargets);
    snapshot.fallbackTargets = connectionsOf(t.fallbackTargets);
    // Fallback targets are not scanned here; in multicast they are a subset of targets anyway. An
    // id that appears in several lists goes into tagReaders through insert each time.
    for (const auto* ids : {&t.targets, &t.primaryTargets, &t.secondaryTargets, &t.directTargets})
        for (const auto& id : *ids)
            if (readsMediaTags(id))
                for (auto& connection : connectionsOf({id}))
                    snapshot.tagReaders.insert(std::move(connection));
    router_->installSnapshot(std::move(snapshot));
    // Simulcast runs only while active in relay mode, and its second tier only when there are
    // secondary relays to feed.
    if (broadcaster_)
        broadcaster_->setSimulcast(t.isActive && t.useRelayKVT2,
                                   t.isActive && t.useRelayKVT2 && !t.secondaryTargets.empty());
}

// An out-of-range index is ignored without any log. The descriptor is copied so the callback keeps
// its own copy.
void TeacherViewModel::selectDisplay(int index) {
    if (index < 0 || index >= static_cast<int>(availableDisplays_.size()))
        return;
    selectedDisplayIndex_ = index;
    const auto display = availableDisplays_[static_cast<std::size_t>(index)];
    if (broadcaster_)
        broadcaster_->setSelectedDisplayID(display.id);
    broadcastChanged.emit();
    if (broadcastActive_ && broadcaster_) {
        std::weak_ptr<TeacherViewModel> weak = weak_from_this();
        broadcaster_->switchDisplay(display.id, [weak, index, display](
                                                    std::optional<platform::CaptureError> error) {
            auto self = weak.lock();
            if (!self)
                return;
            // Students are told only after a successful switch; a failed switch is logged and the
            // capture state is left to the broadcaster.
            self->onMain([index, display, error](TeacherViewModel& c) {
                if (error) {
                    c.appendLog("切換顯示器失敗：" + error->description);
                    return;
                }
                // The payload is index and display id joined by a comma, for example index 1 with
                // id 42 gives "1,42".
                c.send(CommandMessage(CommandType::switchDisplay, "", "",
                                      std::to_string(index) + "," + std::to_string(display.id)));
                c.appendLog("已切換廣播顯示器至：" + display.name);
            });
        });
    } else {
        // While idle, the new display shows up in the standby preview straight away.
        captureStandbyPreview();
    }
}

void TeacherViewModel::refreshDisplays() {
    if (!broadcaster_)
        return;
    std::weak_ptr<TeacherViewModel> weak = weak_from_this();
    broadcaster_->refreshDisplays([weak](std::vector<protocol::DisplayDescriptor> displays) {
        if (auto self = weak.lock()) {
            self->onMain([displays = std::move(displays)](TeacherViewModel& c) {
                // An empty list keeps the old index. When the index is reset to 0, it is not
                // pushed back to the broadcaster here.
                c.availableDisplays_ = displays;
                // An index that no longer names a display falls back to the first.
                if (!displays.empty() &&
                    c.selectedDisplayIndex_ >= static_cast<int>(displays.size()))
                    c.selectedDisplayIndex_ = 0;
                c.broadcastChanged.emit();
            });
        }
    });
}

void TeacherViewModel::checkScreenRecordingPermission() {
    // X11 always allows capture; a Wayland session without a granted capture backend does not,
    // and the window then shows the permission panel instead of a preview.
    const bool permitted = !broadcaster_ || broadcaster_->capturePermitted();
    // Emits only on a change, so repeated checks from the preview loop do not flood the window.
    if (permitted == hasScreenRecordingPermission_)
        return;
    hasScreenRecordingPermission_ = permitted;
    broadcastChanged.emit();
}

void TeacherViewModel::requestScreenRecordingPermission() {
    if (broadcaster_)
        broadcaster_->requestCapturePermission();
    std::weak_ptr<TeacherViewModel> weak = weak_from_this();
    // The grant may take effect only later, so permission is read again after a delay and a
    // standby preview is tried.
    loop_.postAfter(permissionRecheckDelay, [weak] {
        if (auto self = weak.lock()) {
            self->checkScreenRecordingPermission();
            self->captureStandbyPreview();
        }
    });
}

void TeacherViewModel::startStandbyPreviewLoop() {
    // The old timer is cancelled first so repeated calls do not stack loops; the first capture
    // runs at once rather than after one interval.
    standbyPreviewTimer_.cancel();
    std::weak_ptr<TeacherViewModel> weak = weak_from_this();
    standbyPreviewTimer_ = loop_.repeatEvery(standbyPreviewInterval, [weak] {
        if (auto self = weak.lock())
            self->captureStandbyPreview();
    });
    captureStandbyPreview();
}

void TeacherViewModel::stopStandbyPreviewLoop() {
    standbyPreviewTimer_.cancel();
    standbyPreviewTimer_ = {};
}

// Captures only while permitted, idle and with a broadcaster. The result is checked again on the
// main thread because a broadcast may start during the capture.
void TeacherViewModel::captureStandbyPreview() {
    checkScreenRecordingPermission();
    if (!hasScreenRecordingPermission_ || broadcastActive_ || !broadcaster_)
        return;
    std::weak_ptr<TeacherViewModel> weak = weak_from_this();
    broadcaster_->captureStandbyPreview(
        [weak](capture::SharedPreviewImage image, bool permissionMissing) {
            if (auto self = weak.lock()) {
                self->onMain([image, permissionMissing](TeacherViewModel& c) {
                    // A capture that reports missing permission turns the flag off directly, even
                    // though the earlier check said it was granted.
                    if (permissionMissing) {
                        c.hasScreenRecordingPermission_ = false;
                        c.broadcastChanged.emit();
                        return;
                    }
                    // A broadcast that started meanwhile shows its own previews.
                    if (!image || c.broadcastActive_)
                        return;
                    c.previewImage_ = image;
                    c.previewChanged.emit();
                });
            }
        });
}

void TeacherViewModel::setBroadcastQuality(capture::BroadcastQuality quality) {
    // Setting the same quality changes nothing and logs nothing. A different one restarts an
    // active broadcast so the encoders take it.
    if (quality == broadcastQuality_)
        return;
    broadcastQuality_ = quality;
    if (broadcaster_)
        broadcaster_->setQuality(quality);
    appendLog("廣播畫質切換為「" + std::string(capture::label(quality)) + "」");
    broadcastChanged.emit();
    if (broadcastActive_)
        restartBroadcast();
}

void TeacherViewModel::setBroadcastWithAudio(bool withAudio) {
    // The preference is stored and announced, but the broadcaster is always told false.
    broadcastWithAudio_ = withAudio;
    // Audio capture stays off in this system; the preference is only shown.
    if (broadcaster_)
        broadcaster_->setWithAudio(false);
    broadcastChanged.emit();
}

void TeacherViewModel::setTransportMode(TransportMode mode) {
    if (DeviceLimit::transportMode(settings_) == mode)
        return;
    // The new transport is stored in settings first, so the restart reads it through
    // effectiveUseMulticast. Idle mode only emits because startBroadcast emits in the other
    // branch.
    DeviceLimit::setTransportMode(mode, settings_);
    appendLog("傳輸方式切換為「" + std::string(label(mode)) + "」");
    if (broadcastActive_) {
        restartBroadcast();
    } else {
        broadcastChanged.emit();  // the stream card shows the transport while idle too
    }
}

std::string TeacherViewModel::streamResolutionText() const {
    if (!broadcastActive_ || !broadcaster_)
        return "Native Adaptive";  // the screen's own size, chosen when the broadcast starts
    return std::to_string(broadcaster_->activeWidth()) + "×" +
           std::to_string(broadcaster_->activeHeight()) + " (" +
           std::to_string(broadcaster_->activeFPS()) + "fps)";
}

std::string TeacherViewModel::streamSizeWord() const {
    if (!broadcastActive_ || !broadcaster_)
        return "-";
    return std::to_string(broadcaster_->activeWidth()) + "x" +
           std::to_string(broadcaster_->activeHeight()) + "@" +
           std::to_string(broadcaster_->activeFPS());
}

std::string TeacherViewModel::streamFPSText() const {
    if (!broadcastActive_ || !broadcaster_)
        return "30/60";
    return std::to_string(broadcaster_->activeFPS());
}

std::string TeacherViewModel::streamBitrateText() const {
    if (!broadcastActive_ || !broadcaster_)
        return "Adaptive";
    // The 32-byte buffer holds text such as "12.5 Mbps"; snprintf truncates anything longer.
    char text[32];
    std::snprintf(text, sizeof text, "%.1f Mbps", broadcaster_->activeBitrateMbps());
    return text;
}

// A student not in the roster, or without signedFor, never reads tags. A directly fed student
// reads them, and so does one whose assigned relay is not active. A student behind an active relay
// reads them only if that relay also has signedFor.
bool TeacherViewModel::readsMediaTags(const std::string& id) const {
    const auto peer = std::find_if(peers_.begin(), peers_.end(),
                                   [&](const StudentPeer& p) { return p.id == id; });
    if (peer == peers_.end() || !peer->signedFor)
        return false;
    if (!peer->assignedRelayID)
        return true;
    const auto relays = activeRelayIDs();
    if (std::find(relays.begin(), relays.end(), *peer->assignedRelayID) == relays.end())
        return true;
    const auto relay = std::find_if(peers_.begin(), peers_.end(), [&](const StudentPeer& p) {
        return p.id == *peer->assignedRelayID;
    });
    return relay != peers_.end() && relay->signedFor.has_value();
}

// Without a process signer nothing is sent here and the map is left as it is. Otherwise the map
// covers signed, online, non-relay students behind an active relay, each with its relay id.
void TeacherViewModel::syncRelayServedStreams(bool multicast) {
    if (!protocol::TeacherSignature::processSigner())
        return;  // the relays pass the class's on
    const auto relays = activeRelayIDs();
    std::map<std::string, std::string> now;
    for (const auto& p : peers_) {
        if (!p.signedFor || !p.isOnline || !p.assignedRelayID || actsAsRelay(p))
            continue;
        if (std::find(relays.begin(), relays.end(), *p.assignedRelayID) != relays.end())
            now[p.id] = *p.assignedRelayID;
    }
    // Students are listed when they are new to the map or have a different relay. For example, s1
    // moving from r1 to r2 gets a fresh start, while a student that left the map gets nothing
    // here.
    std::vector<std::string> moved;
    for (const auto& [id, relay] : now) {
        const auto before = relayServedStreaming_.find(id);
        if (before == relayServedStreaming_.end() || before->second != relay)
            moved.push_back(id);
    }
    relayServedStreaming_ = std::move(now);
    if (!moved.empty())
        sendStreamStart(moved, multicast);
}

// The group message goes before the start. The group is read once and cached in
// multicastGroupSent_ until endStreaming clears it, and is sent as "group:port".
void TeacherViewModel::sendStreamStart(const std::vector<std::string>& ids, bool multicast) {
    if (multicast && !ids.empty()) {
        // Ahead of the start: a student that was told the group joins it rather than the one
        // its own settings name (the teacher's may have changed).
        if (multicastGroupSent_.empty())
            multicastGroupSent_ = router_->multicastVideo().group();
        send(CommandMessage(CommandType::multicastGroup, "", "",
                            multicastGroupSent_ + ":" +
                                std::to_string(distribution::MulticastTransport::videoPort)),
             ids);
    }
    const CommandMessage plain(CommandType::streamStart, "", "",
                               multicast ? "multicast" : "unicast");
    // Students are split so that only those that read tags, while a key exists, get the keyed
    // message; all others get the plain start.
    std::vector<std::string> keyed, unkeyed;
    for (const auto& id : ids)
        (broadcastMediaKey_ && readsMediaTags(id) ? keyed : unkeyed).push_back(id);
    if (!unkeyed.empty())
        send(plain, unkeyed);
    if (!keyed.empty()) {
        // Only in the signed streamStart of a machine that reads tags; never logged.
        CommandMessage withKey = plain;
        // The key travels in a copy of the message, so the plain message sent to the others never
        // carries it.
        withKey.mediaKey = broadcastMediaKey_->toBase64();
        send(withKey, keyed);
    }
}

// The old key is always dropped first. With fresh false, or a failed generation, the router gets
// an empty key and sends untagged frames.
void TeacherViewModel::setBroadcastMediaKey(bool fresh) {
    broadcastMediaKey_.reset();
    if (fresh) {
        broadcastMediaKey_ = protocol::MediaKey::generate();
        // Without the generator the broadcast still runs, untagged, as for machines that read
        // only the formats; said in the log so that it is known.
        if (!broadcastMediaKey_)
            appendLog("⚠️ 無法產生廣播金鑰：本次廣播畫面不加驗證標記");
    }
    router_->setMediaKey(broadcastMediaKey_);
}

}  // namespace kalvora::app
