/*
 * Builds and runs the console's controller. create() constructs it and then calls startUp(), which
 * wires discovery, the ping timer and the other loops through weak pointers and posts every event
 * to the main loop through onMain(). Roster edits go through setPeers(), whose change hook
 * re-elects relays and syncs broadcast targets only when a signature of ids, selection, online
 * state and role differs. sendDirect() holds non-handshake commands for a link until linkGreeted()
 * marks its machine as having answered, then sends them signed for that machine. The destructor
 * cancels every timer, stops capture and the probe thread, and closes each link.
 */
#include "app/TeacherViewModel.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "capture/ScreenBroadcaster.hpp"
#include "distribution/BroadcastRouter.hpp"
#include "net/PeerTransport.hpp"
#include "net/WakeOnLan.hpp"
#include "ops/StressTestManager.hpp"
#include "protocol/ClassroomTools.hpp"
#include "protocol/TeacherSignature.hpp"
#include "runtime/Clocks.hpp"
#include "runtime/PeerText.hpp"
#include "runtime/SettingsStore.hpp"
#include "update/InstalledBundle.hpp"

namespace kalvora::app {

using protocol::PeerNodeRole;

namespace {

// The account's full name (the first field of its GECOS entry), else its login name.
std::string consoleUserName() {
    // getpwuid can return null, and either field can be null or empty; each such case falls
    // through to the next source, and finally to the fixed name.
    if (const passwd* account = ::getpwuid(::getuid())) {
        std::string full = account->pw_gecos ? account->pw_gecos : "";
        // find returns npos when there is no comma, and substr(0, npos) keeps the whole field, so
        // "Ann Lee,Room 3,," gives "Ann Lee" and "Ann Lee" stays "Ann Lee".
        full = full.substr(0, full.find(','));
        if (!full.empty())
            return runtime::PeerText::printable(full, protocol::ClassMessage::maxFromBytes);
        if (account->pw_name)
            return runtime::PeerText::printable(account->pw_name,
                                                protocol::ClassMessage::maxFromBytes);
    }
    return "老師";
}

}  // namespace

std::shared_ptr<TeacherViewModel> TeacherViewModel::create(Dependencies dependencies) {
    // The constructor is private, so make_shared cannot reach it. startUp runs only after the
    // shared_ptr exists, because weak_from_this() is empty inside the constructor and the
    // callbacks it installs would never run.
    std::shared_ptr<TeacherViewModel> controller(new TeacherViewModel(std::move(dependencies)));
    controller->startUp();
    return controller;
}

TeacherViewModel::TeacherViewModel(Dependencies d)
    : loop_(d.loop),
      settings_(d.settings),
      links_(std::move(d.links)),
      discovery_(std::move(d.discovery)),
      wallClock_(d.wallClock ? std::move(d.wallClock)
                             : [] { return runtime::Clocks::wallSecondsSinceReferenceDate(); }),
      broadcast_(std::move(d.broadcast)),
      options_(LaunchOptions::fromArguments(d.arguments)),
      teacherDeviceID_(app::teacherDeviceID(settings_)),
      broadcaster_(std::move(d.broadcaster)),
      parityPolicy_([&loop = d.loop] { return loop.now(); }),
      probeHooks_(std::move(d.probe)),
      wifi_(std::move(d.wifi)),
      keepAlive_(std::move(d.keepAlive)),
      updates_(std::move(d.updates)),
      requestQuit_(std::move(d.requestQuit)) {
    knownMachines_ = std::move(d.knownMachines);
    // With no injected sender, wake packets go out through net::sendWakeDatagram.
    sendWake_ = d.sendWake ? std::move(d.sendWake)
                           : [](const std::string& address, runtime::ByteView packet) {
                                 return net::sendWakeDatagram(address, packet);
                             };
    teacherDisplayName_ = consoleUserName();
    // From the start, so the about card and `update status` tell why no release is offered.
    if (updatesFromPackageManager())
        updateCheckStatusText_ = update::InstalledBundle::packageManagedNotice;
}

// Timers are cancelled first so none of them fires into a controller that is being torn down.
TeacherViewModel::~TeacherViewModel() {
    pingTimer_.cancel();
    lockEndTimer_.cancel();
    for (auto& timer : wakeTimers_)
        timer.cancel();
    livenessTimer_.cancel();
    broadcastTimer_.cancel();
    parityTimer_.cancel();
    standbyPreviewTimer_.cancel();
    screenTimer_.cancel();
    stopDesktopIntegration();
    if (broadcaster_)
        broadcaster_->stop();
    if (router_)
        router_->clear();
    // The cancel flag is set before the join, so a running probe sender can see it and end instead
    // of running to completion.
    if (probeCancelled_)
        *probeCancelled_ = true;
    joinProbeThread();
    for (auto& [id, state] : reconnectionState_)
        state.timer.cancel();
    if (discovery_)
        discovery_->stop();
    for (auto& [id, link] : connections_) {
        // Each link's connection-lost hook is cleared before the link is closed, so closing it
        // here does not start the lost-connection handling.
        link->clearConnectionLost();
        link->close();
    }
}

void TeacherViewModel::startUp() {
    addKnownMachines();
    wireBroadcaster();
    startScreenWall();
    if (discovery_) {
        // The callbacks hold only a weak pointer. Discovery therefore never keeps the controller
        // alive, and an event that arrives after destruction does nothing.
        std::weak_ptr<TeacherViewModel> weak = weak_from_this();
        discovery_->setOnAvailability([weak](bool available) {
            if (auto self = weak.lock()) {
                self->onMain([available](TeacherViewModel& c) {
                    // Only a real change of availability is announced; a repeated report stays
                    // silent.
                    if (c.discoveryAvailable_ == available)
                        return;
                    c.discoveryAvailable_ = available;
                    c.discoveryChanged.emit();
                });
            }
        });
        discovery_->start(
            [weak](PeerDiscovery::Found found) {
                if (auto self = weak.lock()) {
                    self->onMain([found = std::move(found)](TeacherViewModel& c) {
                        c.connect(found.endpoint, found.name, found.role);
                        c.autoBroadcastIfRequested();
                    });
                }
            },
            [weak](net::PeerEndpoint endpoint) {
                if (auto self = weak.lock()) {
                    self->onMain([endpoint = std::move(endpoint)](TeacherViewModel& c) {
                        c.dropPeer(endpoint);
                    });
                }
            });
        appendLog("正在搜索學生端（" + std::string(net::PeerTransport::serviceType) + "）…");
    }
    // Cancelled before the timer is re-armed, so calling startUp again leaves a single ping timer.
    pingTimer_.cancel();
    std::weak_ptr<TeacherViewModel> weak = weak_from_this();
    pingTimer_ = loop_.repeatEvery(pingInterval, [weak] {
        if (auto self = weak.lock())
            self->pingAll();
    });
    startDeliveryWatch();
    refreshDisplays();
    startWiFiMonitoring();
    startStandbyPreviewLoop();
    if (updates_)
        checkForUpdateAtStart();
}

void TeacherViewModel::onMain(std::function<void(TeacherViewModel&)> f) {
    std::weak_ptr<TeacherViewModel> weak = weak_from_this();
    // The weak pointer is checked when the posted task runs, not when it is posted, so a task
    // queued just before destruction is skipped.
    loop_.post([weak, f = std::move(f)] {
        if (auto self = weak.lock())
            f(*self);
    });
}

void TeacherViewModel::appendLog(const std::string& message) {
    log_.push_back(message);
    logTimes_.push_back(runtime::Clocks::wallUnixSeconds());
    // log_ and logTimes_ always have the same length and are trimmed together from the front. With
    // logCapacity 200, a 201st line removes the oldest line and its time.
    if (log_.size() > logCapacity) {
        const auto excess = static_cast<std::ptrdiff_t>(log_.size() - logCapacity);
        log_.erase(log_.begin(), log_.begin() + excess);
        logTimes_.erase(logTimes_.begin(), logTimes_.begin() + excess);
    }
    logAppended.emit(message);
}

void TeacherViewModel::clearLog() {
    log_.clear();
    logTimes_.clear();
    logCleared.emit();
}

const StudentPeer* TeacherViewModel::peer(const std::string& id) const {
    auto it = std::find_if(peers_.begin(), peers_.end(),
                           [&](const StudentPeer& p) { return p.id == id; });
    // This is a linear search that returns the first match. The pointer is invalidated whenever
    // setPeers replaces peers_.
    return it == peers_.end() ? nullptr : &*it;
}

const StudentPeer* TeacherViewModel::peerNamed(const std::string& name) const {
    auto it = std::find_if(peers_.begin(), peers_.end(),
                           [&](const StudentPeer& p) { return p.name == name; });
    return it == peers_.end() ? nullptr : &*it;
}

StudentPeer* TeacherViewModel::mutablePeer(const std::string& id) {
    return const_cast<StudentPeer*>(std::as_const(*this).peer(id));
}

std::string TeacherViewModel::displayName(const std::string& id,
                                          const std::string& fallback) const {
    const StudentPeer* p = peer(id);
    return p != nullptr ? p->name : fallback;
}

void TeacherViewModel::setPeers(std::vector<StudentPeer> peers) {
    // The old roster is copied before it is replaced so rosterChanged can compare the two.
    const std::vector<StudentPeer> before = peers_;
    peers_ = std::move(peers);
    peersChanged.emit();
    rosterChanged(before);
}

void TeacherViewModel::setSelected(const std::string& id, bool selected) {
    // Each call copies the whole roster and goes through setPeers, so one selection change can
    // trigger relay election and target sync.
    auto next = peers_;
    for (auto& p : next) {
        if (p.id == id)
            p.isSelected = selected;
    }
    setPeers(std::move(next));
}

void TeacherViewModel::selectAll(bool selected) {
    // One assignment per entry, as the window makes them.
    for (const auto& p : std::vector<StudentPeer>(peers_))
        setSelected(p.id, selected);
}

void TeacherViewModel::editPeers(const std::function<void()>& edit) {
    // While the flag is set, any setPeers inside the edit skips the change hook. Only peersChanged
    // is emitted afterwards, so the caller must run election and sync itself.
    isSuppressingPeerSync_ = true;
    edit();
    isSuppressingPeerSync_ = false;
    peersChanged.emit();
}

namespace {
// The parts of an entry whose change matters to relays and broadcast targets: renames and
// endpoint changes do not.
std::vector<std::string> signature(const std::vector<StudentPeer>& peers) {
    std::vector<std::string> out;
    out.reserve(peers.size());
    for (const auto& p : peers) {
        // Each entry becomes its id, selection, online state and role joined by colons. The
        // vectors compare element by element, so reordering the roster also counts as a change.
        out.push_back(p.id + ":" + (p.isSelected ? "true" : "false") + ":" +
                      (p.isOnline ? "true" : "false") + ":" +
                      std::string(protocol::rawValue(p.role)));
    }
    return out;
}
}  // namespace

void TeacherViewModel::rosterChanged(const std::vector<StudentPeer>& before) {
    if (isSuppressingPeerSync_)
        return;
    if (signature(before) == signature(peers_))
        return;
    // Relays are re-elected on every counted change, but broadcast targets are synced only while a
    // broadcast runs.
    electAndAssignRelays();
    if (broadcastActive_)
        syncBroadcastTargets();
}

void TeacherViewModel::setBroadcastActive(bool active) {
    if (broadcastActive_ == active)
        return;
    broadcastActive_ = active;
    // A broadcast that stops drops the per-relay streaks, the congestion hits, the keyframe
    // throttles and the set of streaming machines.
    if (!active) {
        // Streaks, hit lists and throttles belong to one broadcast; the last degrade time and
        // the previous congestion counts outlive it.
        relayUplinkCongestionHits_.clear();
        relayCleanStreak_.clear();
        relayHighLatencyStreak_.clear();
        lastPeerKeyframeRequestTime_.clear();
        activeStreamingIDs_.clear();
    }
    refreshWatches();
    broadcastChanged.emit();
}

void TeacherViewModel::sendDirect(const std::string& id, const protocol::CommandMessage& message) {
    auto it = connections_.find(id);
    if (it == connections_.end())
        return;
    using protocol::CommandType;
    // Handshake and ping messages are never held. They are what gets the link greeted in the first
    // place, so holding them would block the link for good.
    const bool handshake =
        message.type == CommandType::hello || message.type == CommandType::helloAck ||
        message.type == CommandType::relayRegister || message.type == CommandType::ping;
    // Holding happens only when this process signs. Each link holds at most maxHeldPerLink
    // messages, and any message beyond that is dropped without notice.
    if (!handshake && !greetedLinks_.contains(id) && protocol::TeacherSignature::processSigner()) {
        auto& held = heldUntilGreeted_[id];
        if (held.size() < maxHeldPerLink)
            held.push_back(message);
        return;
    }
    // Signed for this machine and this link when it gave us its challenge; otherwise the link
    // signs it for nobody in particular, which only machines that check no signature act on.
    const StudentPeer* p = peer(id);
    if (p && p->signedFor) {
        auto recipient = *p->signedFor;
        // The recipient is copied and bound to this link's current channel, so a signed copy is
        // tied to the machine, its challenge and this link.
        recipient.channel = it->second->channel();
        it->second->send(protocol::TeacherSignature::signedForSending(message, recipient));
    } else
        it->second->send(message);
}

void TeacherViewModel::linkGreeted(const std::string& id) {
    // Only the first greeting of a link flushes its held messages; a repeated greeting returns
    // here.
    if (!greetedLinks_.insert(id).second)
        return;
    screenLinkGreeted(id);
    // extract removes the held list before sending. The messages go back through sendDirect, and
    // since the link now counts as greeted they are sent rather than held again.
    auto held = heldUntilGreeted_.extract(id);
    if (held.empty())
        return;
    for (const auto& message : held.mapped())
        sendDirect(id, message);
}

}  // namespace kalvora::app
