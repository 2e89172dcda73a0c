// Watching the class: every machine's screen as a small picture on its card, and one machine's
// screen in full. The console asks each greeted link for what it wants (off, thumbnail, view),
// asks again for a keyframe when its decoder needs one, and tells from the machines' own words
// and the pictures' arrival what each card shows.
#include "app/SettingsKeys.hpp"
#include "app/TeacherViewModel.hpp"
#include "capture/ScreenBroadcaster.hpp"
#include "distribution/BroadcastRouter.hpp"
#include "runtime/SettingsStore.hpp"

namespace kalvora::app {

using protocol::CommandMessage;
using protocol::CommandType;
using protocol::WatchMode;

void TeacherViewModel::startScreenWall() {
    monitoring_ = settings_.boolean(SettingsKeys::monitoring).value_or(true);
    std::weak_ptr<TeacherViewModel> weak = weak_from_this();
    ScreenWall::Options options;
    options.onPicture = [weak](const std::string& id, WatchMode kind) {
        if (auto self = weak.lock())
            self->onMain([id, kind](TeacherViewModel& c) { c.screenPictureArrived(id, kind); });
    };
    options.onKeyframeNeeded = [weak](const std::string& id, WatchMode kind) {
        if (auto self = weak.lock())
            self->onMain([id, kind](TeacherViewModel& c) {
                if (c.watchModeFor(id) == kind)
                    c.sendWatch(id, true);
            });
    };
    // The shown student's pictures go out as the broadcast, with both tiers (relays that serve a
    // desk on the second tier get the same stream).
    options.onViewPacket = [router = std::weak_ptr<distribution::BroadcastRouter>(router_),
                            source = broadcastSource_](const std::string& id,
                                                       const protocol::StudentScreenPacket& packet) {
        auto r = router.lock();
        if (!r || !source->carries(id))
            return;
        r->handlePrimaryFrame(packet.kvhv);
        r->handleTierFrame(protocol::StreamTier::primary, packet.kvhv);
        r->handleTierFrame(protocol::StreamTier::secondary, packet.kvhv);
    };
    if (options_.screenLog)
        options.onDecoded = [weak](const std::string& id, WatchMode kind,
                                   const ScreenWall::Picture& picture, double decodedAt) {
            auto self = weak.lock();
            if (!self)
                return;
            const auto micros = [](double seconds) {
                return std::to_string(static_cast<std::int64_t>(seconds * 1e6));
            };
            std::string line = "screen " + id + " kind=" + std::string(protocol::word(kind)) +
                               " seq=" + std::to_string(picture.seq) +
                               " capture_us=" + std::to_string(picture.captureUs) +
                               " arrived_us=" + micros(picture.receivedAt) +
                               " decoded_us=" + micros(decodedAt);
            self->onMain([id, line = std::move(line)](TeacherViewModel& c) {
                const StudentPeer* p = c.peer(id);
                c.screenLogged.emit(p ? line + " name=" + p->name : line);
            });
        };
    // Thread-safe on every loop; the wall's times compare with the ask's.
    options.clock = [&loop = loop_] { return loop.now(); };
    screenWall_ = std::make_shared<ScreenWall>(std::move(options));
    screenTimer_.cancel();
    screenTimer_ = loop_.repeatEvery(screenCheckInterval, [weak] {
        if (auto self = weak.lock())
            self->refreshScreens(false);
    });
}

void TeacherViewModel::setMonitoring(bool on) {
    if (monitoring_ == on)
        return;
    monitoring_ = on;
    if (!settings_.setBool(SettingsKeys::monitoring, on))
        appendLog("⚠️ 無法保存監看設定");
    appendLog(on ? "已開啟全班畫面監看" : "已關閉全班畫面監看：學生端不再擷取畫面");
    refreshWatches();
    refreshScreens(true);
}

void TeacherViewModel::requestSourceKeyframe() {
    if (broadcastSource_->askStudentKeyframe())
        return;
    if (broadcaster_)
        broadcaster_->requestKeyframe();
}

void TeacherViewModel::sendRemoteInput(const std::vector<protocol::InputEvent>& events) {
    if (!viewedID_ || events.empty())
        return;
    // In batches the protocol allows: a burst of typing is cut, never dropped.
    for (std::size_t at = 0; at < events.size(); at += protocol::RemoteInput::maxEvents / 2) {
        const std::size_t end = std::min(events.size(), at + protocol::RemoteInput::maxEvents / 2);
        const auto payload = protocol::RemoteInput{{events.begin() + at, events.begin() + end}}.encoded();
        if (payload)
            sendDirect(*viewedID_, CommandMessage(CommandType::remoteInput, "", "", *payload));
    }
}

void TeacherViewModel::showToClass() {
    if (!viewedID_ || broadcastSource_->student() == viewedID_)
        return;
    const std::string id = *viewedID_;
    const StudentPeer* p = peer(id);
    if (!p || !greetedLinks_.contains(id))
        return;
    std::weak_ptr<TeacherViewModel> weak = weak_from_this();
    broadcastSource_->showStudent(id, [weak, id] {
        if (auto self = weak.lock())
            self->onMain([id](TeacherViewModel& c) {
                if (c.broadcastSource_->carries(id))
                    c.sendWatch(id, true);
            });
    });
    sendWatch(id, true);  // tells the student, and starts the class from a keyframe
    if (broadcastActive_) {
        broadcastStartedForShow_ = false;
        electAndAssignRelays();
        syncBroadcastTargets();
    } else {
        broadcastStartedForShow_ = true;
        startBroadcast();
        if (broadcastError_) {
            // Refused at once (nobody else selected, no capture here): nothing is shown.
            broadcastStartedForShow_ = false;
            broadcastSource_->showTeacher();
            sendWatch(id, false);
            return;
        }
    }
    appendLog("向全班展示 " + p->name + " 的畫面");
    screenViewChanged.emit();
}

void TeacherViewModel::stopShowing() {
    const auto id = broadcastSource_->student();
    if (!id)
        return;
    broadcastSource_->showTeacher();
    const StudentPeer* p = peer(*id);
    appendLog("已停止展示 " + (p ? p->name : *id) + " 的畫面");
    sendWatch(*id, false);
    if (broadcastStartedForShow_ && broadcastActive_) {
        broadcastStartedForShow_ = false;
        stopBroadcast();
    } else if (broadcastActive_) {
        // Back to the teacher's own screen, and the shown student gets it too.
        electAndAssignRelays();
        syncBroadcastTargets();
        requestSourceKeyframe();
    }
    screenViewChanged.emit();
}

WatchMode TeacherViewModel::watchModeFor(const std::string& id) const {
    if (viewedID_ && *viewedID_ == id)
        return WatchMode::view;
    const StudentPeer* p = peer(id);
    // A receiver of the broadcast shows the teacher's own picture full screen: its thumbnails
    // would cost its CPU and the network to show the teacher's screen again.
    if (!monitoring_ || !p || isBroadcastReceiver(*p))
        return WatchMode::off;
    // A relay is watched like any machine: it is someone's desk too.
    return WatchMode::thumbnail;
}

void TeacherViewModel::refreshWatches() {
    for (const auto& id : screenWatchable_) {
        const auto sent = watchSent_.find(id);
        const WatchMode wanted = watchModeFor(id);
        if (sent == watchSent_.end() || sent->second != wanted)
            sendWatch(id, wanted != WatchMode::off);
    }
}

void TeacherViewModel::sendWatch(const std::string& id, bool keyframe) {
    if (!greetedLinks_.contains(id) || !screenWatchable_.contains(id))
        return;
    protocol::ScreenWatchRequest request{watchModeFor(id), keyframe};
    request.shownToClass = broadcastSource_->carries(id);
    watchSent_[id] = request.mode;
    sendDirect(id, CommandMessage(CommandType::watchScreen, "", "", request.encoded()));
}

void TeacherViewModel::screenLinkGreeted(const std::string& id) {
    if (screenWall_)
        screenWall_->admit(id);
    screenAskedAt_[id] = loop_.now();
    screenWatchable_.erase(id);
    // A machine reports itself as it greets, which may be before its greeting is read here.
    screenReported(id);
}

void TeacherViewModel::screenReported(const std::string& id) {
    using Screen = protocol::StudentState::Screen;
    const auto report = reportedStates_.find(id);
    if (report == reportedStates_.end() || !greetedLinks_.contains(id) ||
        screenWatchable_.contains(id))
        return;
    const Screen said = report->second.state.screen;
    if (said != Screen::idle && said != Screen::thumbnail && said != Screen::view &&
        said != Screen::failed)
        return;
    screenWatchable_.insert(id);
    if (watchModeFor(id) != WatchMode::off)
        sendWatch(id, true);
}

void TeacherViewModel::screenLinkLost(const std::string& id) {
    // The last picture stays on the card, marked; the next link starts with a keyframe.
    screenAskedAt_.erase(id);
    screenWatchable_.erase(id);
    watchSent_.erase(id);
    refreshScreens(true);
}

void TeacherViewModel::openScreenView(const std::string& id) {
    const StudentPeer* p = peer(id);
    if (!p)
        return;
    if (viewedID_ == id)
        return;
    closeScreenView();
    viewedID_ = id;
    appendLog("檢視 " + p->name + " 的畫面");
    sendWatch(id, true);
    screenViewChanged.emit();
}

void TeacherViewModel::closeScreenView() {
    if (!viewedID_)
        return;
    const std::string id = *viewedID_;
    // What is shown to the class is the full view: it ends with it.
    if (broadcastSource_->carries(id))
        stopShowing();
    viewedID_.reset();
    // Back to its thumbnail (or nothing): the machine drops its full-size stream.
    sendWatch(id, true);
    screenViewChanged.emit();
}

std::optional<ScreenWall::Picture> TeacherViewModel::screenPicture(const std::string& id,
                                                                   WatchMode kind) const {
    return screenWall_ ? screenWall_->latest(id, kind) : std::nullopt;
}

DeskScreen TeacherViewModel::deskScreenOf(const StudentPeer& p) const {
    ScreenContext context;
    context.monitoring = monitoring_;
    context.linked = p.isOnline && !p.unresponsive && hasConnection(p.id);
    if (const auto asked = screenAskedAt_.find(p.id); asked != screenAskedAt_.end())
        context.askedAt = asked->second;
    if (screenWall_)
        context.lastPictureAt = screenWall_->lastPictureAt(p.id);
    context.now = loop_.now();
    const auto reported = reportedStates_.find(p.id);
    return deskScreen(reported == reportedStates_.end() ? std::nullopt
                                                        : std::optional(reported->second),
                      context);
}

void TeacherViewModel::screenPictureArrived(const std::string& id, WatchMode kind) {
    if (kind == WatchMode::view) {
        // The console's preview shows what the class sees.
        if (broadcastSource_->carries(id))
            if (const auto picture = screenPicture(id, WatchMode::view); picture && picture->image) {
                previewImage_ = picture->image;
                previewChanged.emit();
            }
        if (viewedID_ && *viewedID_ == id)
            screenViewChanged.emit();
        return;
    }
    screenPending_ = true;
    if (screenFlushScheduled_)
        return;
    screenFlushScheduled_ = true;
    std::weak_ptr<TeacherViewModel> weak = weak_from_this();
    loop_.postAfter(screenFlushDelay, [weak] {
        if (auto self = weak.lock()) {
            self->screenFlushScheduled_ = false;
            self->refreshScreens(true);
        }
    });
}

void TeacherViewModel::refreshScreens(bool force) {
    // Notes appear with time alone (10 s of silence): look every tick, tell only of changes.
    std::map<std::string, DeskScreen> now;
    for (const auto& p : peers_)
        now.emplace(p.id, deskScreenOf(p));
    if (!force && !screenPending_ && now == lastDeskScreens_)
        return;
    screenPending_ = false;
    lastDeskScreens_ = std::move(now);
    screensChanged.emit();
}

}  // namespace kalvora::app
