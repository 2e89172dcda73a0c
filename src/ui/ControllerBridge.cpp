/*
 * Adapts the TeacherViewModel for QML. It forwards teacher actions to the controller, exposes the
 * controller's state as properties, and mirrors its roster, log, stress-test events and probe
 * results into KeyedListModels. The constructor subscribes to the controller's signals and keeps
 * one disconnect closure per subscription; the destructor runs them all, because every slot
 * captures this. Each controller signal rebuilds the affected model from the controller's current
 * state, then emits the Qt notify signals QML listens to. Rows carry keys, so
 * KeyedListModel::update can match them across rebuilds.
 */
#include "ui/ControllerBridge.hpp"

#include <QDateTime>

#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "app/DeviceLimit.hpp"
#include "app/TeacherViewModel.hpp"
#include "capture/BroadcastQuality.hpp"
#include "ops/StressTestManager.hpp"
#include "ui/DeskImageProvider.hpp"
#include "ui/PreviewImageProvider.hpp"

namespace kalvora::ui {

namespace {

// Both overloads treat the text as UTF-8; the string_view one passes the length, so no terminator
// is needed.
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}
QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Parts of the controller that land separately (Wi-Fi name, discovery state) are read when the
// controller has them; until then the window shows the documented fallbacks.
template <typename C>
QString wifiNameOf(const C& c) {
    // Checked at compile time: a controller without currentWiFiName still compiles, and the name
    // reads "Wi-Fi".
    if constexpr (requires { c.currentWiFiName(); }) {
        return qs(std::string(c.currentWiFiName()));
    } else {
        return QStringLiteral("Wi-Fi");
    }
}
template <typename C>
bool discoveryAvailableOf(const C& c) {
    if constexpr (requires { c.discoveryAvailable(); }) {
        return c.discoveryAvailable();
    } else {
        // Without that member, discovery is reported as available.
        return true;
    }
}
template <typename C, typename F>
std::function<void()> connectWifi(C& c, F&& slot) {
    if constexpr (requires { c.wifiNameChanged.connect(slot); }) {
        const auto id = c.wifiNameChanged.connect(std::forward<F>(slot));
        // The closure refers to the controller rather than owning it; controller_ keeps the
        // controller alive until the destructor has run every closure.
        return [&c, id] { c.wifiNameChanged.disconnect(id); };
    } else {
        // Nothing was connected, so the disconnect does nothing.
        return [] {};
    }
}
template <typename C, typename F>
std::function<void()> connectDiscovery(C& c, F&& slot) {
    if constexpr (requires { c.discoveryChanged.connect(slot); }) {
        const auto id = c.discoveryChanged.connect(std::forward<F>(slot));
        return [&c, id] { c.discoveryChanged.disconnect(id); };
    } else {
        return [] {};
    }
}

template <typename... Args, typename F>
std::function<void()> connectSignal(runtime::Signal<Args...>& signal, F&& slot) {
    const auto id = signal.connect(std::forward<F>(slot));
    // The signal is referenced, not owned, so this closure has the same lifetime rule as the ones
    // above.
    return [&signal, id] { signal.disconnect(id); };
}

constexpr const char* noDeskUserText = "未登入";

// Names compared with their runs of digits as numbers, case aside: "PC-2" < "PC-10" < "pc-11".
// (QCollator's numeric mode needs ICU, which not every Qt build has.)
bool naturalLess(const QString& a, const QString& b) {
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        // Where both sides are at a digit, the whole runs are compared as numbers and the loop
        // resumes after them. E.g. "PC-2" vs "PC-10": P, C and - fold equal, then the runs "2" and
        // "10" have lengths 1 and 2, so the result is true.
        if (a[i].isDigit() && b[j].isDigit()) {
            const qsizetype si = i, sj = j;
            while (i < a.size() && a[i].isDigit())
                ++i;
            while (j < b.size() && b[j].isDigit())
                ++j;
            // Leading zeros aside, the longer run is the larger number.
            QStringView x = QStringView(a).mid(si, i - si), y = QStringView(b).mid(sj, j - sj);
            // At least one digit is kept, so "000" compares as "0".
            while (x.size() > 1 && x.front() == u'0')
                x = x.mid(1);
            while (y.size() > 1 && y.front() == u'0')
                y = y.mid(1);
            if (x.size() != y.size())
                return x.size() < y.size();
            // With equal lengths and no leading zeros, digit-by-digit order is numeric order.
            if (const int order = x.compare(y); order != 0)
                return order < 0;
            // Equal numbers, such as "007" and "7", move on past both runs.
            continue;
        }
        // Case folding makes "pc" equal to "PC" here; other characters order by UTF-16 code unit.
        const QChar ca = a[i].toCaseFolded(), cb = b[j].toCaseFolded();
        if (ca != cb)
            return ca < cb;
        ++i, ++j;
    }
    // One name ran out first: the shorter remainder sorts first, so "PC" comes before "PC-1".
    if ((a.size() - i) != (b.size() - j))
        return (a.size() - i) < (b.size() - j);
    // Names equal under these rules, e.g. "PC-1" and "pc-1", or "007" and "7", fall back to plain
    // comparison, so the order stays strict and repeatable; "PC-1" comes before "pc-1".
    return a < b;
}

// This list fixes the column order. refreshStudents fills each row's values in exactly this order,
// and its sort reads index 1 as the name, so a new role needs its value at the same position
// there.
const QStringList studentRoles = {
    QStringLiteral("peerId"),
    QStringLiteral("name"),
    QStringLiteral("selected"),
    QStringLiteral("online"),
    QStringLiteral("isRelay"),
    QStringLiteral("downstreamCount"),
    QStringLiteral("latency"),
    QStringLiteral("isPrimaryRelay"),
    QStringLiteral("isSecondaryRelay"),
    QStringLiteral("assignedRelayTag"),
    QStringLiteral("deskLine"),
    // The machine's own word (DeskStatus): lock badge, broadcast badge, picture on its card.
    QStringLiteral("unresponsive"),
    QStringLiteral("lockText"),
    QStringLiteral("lockKind"),
    QStringLiteral("lockDetail"),
    QStringLiteral("confirmed"),
    QStringLiteral("deliveryText"),
    QStringLiteral("deliveryKind"),
    QStringLiteral("deliveryDetail"),
    QStringLiteral("showsPicture"),
    // The machine's own screen (DeskScreen): its newest picture, or why there is none.
    QStringLiteral("screenSource"),
    QStringLiteral("screenNote"),
    // A machine of an earlier lesson not met in this one: switched off ("離線").
    QStringLiteral("asleep"),
};

QString lockKind(app::DeskStatus::Lock lock) {
    switch (lock) {
        case app::DeskStatus::Lock::locked:
            return QStringLiteral("locked");
        case app::DeskStatus::Lock::refused:
            return QStringLiteral("refused");
        case app::DeskStatus::Lock::unlocked:
            break;
    }
    // unlocked maps to "ready"; the return after the switch also catches values outside the listed
    // enumerators.
    return QStringLiteral("ready");
}

QString deliveryKind(app::DeskStatus::Delivery delivery) {
    switch (delivery) {
        case app::DeskStatus::Delivery::watching:
            return QStringLiteral("watching");
        case app::DeskStatus::Delivery::waiting:
            return QStringLiteral("waiting");
        case app::DeskStatus::Delivery::fallback:
            return QStringLiteral("fallback");
        case app::DeskStatus::Delivery::none:
            return QStringLiteral("none");
        case app::DeskStatus::Delivery::unconfirmed:
            return QStringLiteral("unconfirmed");
        case app::DeskStatus::Delivery::idle:
            break;
    }
    // idle gives an empty kind.
    return {};
}

}  // namespace

// The models are children of this, so Qt deletes them with the bridge.
ControllerBridge::ControllerBridge(std::shared_ptr<app::TeacherViewModel> controller,
                                   PreviewImageProvider* preview, QObject* parent)
    : QObject(parent),
      controller_(std::move(controller)),
      preview_(preview),
      students_(new KeyedListModel(studentRoles, this)),
      log_(new KeyedListModel({QStringLiteral("text"), QStringLiteral("time")}, this)),
      stressEvents_(new KeyedListModel({QStringLiteral("timeString"), QStringLiteral("level"),
                                        QStringLiteral("color"), QStringLiteral("message")},
                                       this)),
      probeResults_(new KeyedListModel({QStringLiteral("name"), QStringLiteral("report")}, this)) {
    auto& c = *controller_;
    // Each subscription pushes its disconnect closure, for the destructor to undo.
    disconnects_.push_back(connectSignal(c.peersChanged, [this] {
        refreshStudents();
        Q_EMIT peersChanged();
        // The slot cards count assigned machines and read downstream counts from the roster;
        // relay telemetry arrives as a roster change too.
        Q_EMIT relaysChanged();
    }));
    disconnects_.push_back(connectSignal(c.relaysChanged, [this] {
        refreshStudents();
        Q_EMIT relaysChanged();
    }));
    disconnects_.push_back(connectSignal(c.latenciesChanged, [this] {
        refreshStudents();
        Q_EMIT latenciesChanged();
        Q_EMIT relaysChanged();  // slot cards show their relay's latency
    }));
    // An append adds only one row; refreshLog(false) relies on that.
    disconnects_.push_back(
        connectSignal(c.logAppended, [this](const std::string&) { refreshLog(false); }));
    disconnects_.push_back(connectSignal(c.logCleared, [this] { refreshLog(true); }));
    disconnects_.push_back(connectSignal(c.lockChanged, [this] {
        refreshStudents();  // machines that do not report show the console's lock
        Q_EMIT lockChanged();
        Q_EMIT statesChanged();
    }));
    disconnects_.push_back(connectSignal(c.statesChanged, [this] {
        refreshStudents();
        Q_EMIT statesChanged();
    }));
    // New screen pictures change only the roster's picture columns, so no other notify signal is
    // sent.
    disconnects_.push_back(connectSignal(c.screensChanged, [this] { refreshStudents(); }));
    disconnects_.push_back(connectSignal(c.screenViewChanged, [this] { Q_EMIT screenViewChanged(); }));
    disconnects_.push_back(connectSignal(c.broadcastChanged, [this] {
        Q_EMIT broadcastChanged();
        Q_EMIT relaysChanged();
    }));
    disconnects_.push_back(connectSignal(c.previewChanged, [this] { refreshPreview(); }));
    disconnects_.push_back(connectSignal(c.probeResultsChanged, [this] {
        refreshProbeResults();
        Q_EMIT probeChanged();
    }));
    disconnects_.push_back(connectWifi(c, [this] { Q_EMIT wifiNameChanged(); }));
    disconnects_.push_back(connectDiscovery(c, [this] { Q_EMIT discoveryChanged(); }));
    auto& stress = c.stressTest();
    disconnects_.push_back(connectSignal(stress.changed, [this] {
        refreshStressEvents();
        Q_EMIT stressChanged();
    }));

    // Initial fill: the models stay empty until refreshed, and the controller's signals fire only
    // on later changes.
    refreshStudents();
    refreshLog(true);
    refreshStressEvents();
    refreshProbeResults();
    refreshPreview();
}

ControllerBridge::~ControllerBridge() {
    // Runs every disconnect, so no slot capturing this can fire after destruction.
    for (auto& disconnect : disconnects_)
        disconnect();
}

// --- sidebar ------------------------------------------------------------------------------------

QString ControllerBridge::wifiName() const {
    return wifiNameOf(*controller_);
}
bool ControllerBridge::discoveryAvailable() const {
    return discoveryAvailableOf(*controller_);
}
int ControllerBridge::studentCount() const {
    return static_cast<int>(controller_->peers().size());
}
int ControllerBridge::onlineCount() const {
    return static_cast<int>(controller_->onlineCount());
}

int ControllerBridge::selectedCount() const {
    const auto& peers = controller_->peers();
    // Counts selection flags over the whole roster, online or not.
    return static_cast<int>(
        std::count_if(peers.begin(), peers.end(), [](const auto& p) { return p.isSelected; }));
}

int ControllerBridge::onlineStudentRoleCount() const {
    const auto& peers = controller_->peers();
    return static_cast<int>(std::count_if(peers.begin(), peers.end(), [this](const auto& p) {
        // A machine counts only when it is online, responsive, connected and not acting as a
        // relay.
        return p.isOnline && !p.unresponsive && controller_->hasConnection(p.id) &&
               !controller_->actsAsRelay(p);
    }));
}

bool ControllerBridge::hasRelayRole() const {
    const auto& peers = controller_->peers();
    return std::any_of(peers.begin(), peers.end(),
                       [this](const auto& p) { return controller_->actsAsRelay(p); });
}

void ControllerBridge::refreshStudents() {
    const auto& c = *controller_;
    const auto& primary = c.primaryRelayID();
    const auto& secondary = c.secondaryRelayID();
    std::vector<KeyedListModel::Row> rows;
    rows.reserve(c.peers().size());
    for (const auto& p : c.peers()) {
        // A machine with no latency entry shows 0.
        const auto latency = c.latencies().find(p.id);
        const app::DeskStatus status = c.deskStatusOf(p);
        const app::DeskScreen screen = c.deskScreenOf(p);
        QString screenSource;
        // A thumbnail URL is made only when the desk screen should show a picture and one is held;
        // otherwise screenSource stays empty and screenNote carries the reason.
        if (screen.showsPicture)
            if (const auto picture = c.screenPicture(p.id, protocol::WatchMode::thumbnail))
                screenSource = DeskImageProvider::source(qs(p.id), false, picture->seq);
        QString tag;
        // R1 or R2 marks machines assigned to the primary or secondary relay; with no assignment,
        // or an assignment to neither relay, the tag stays empty.
        if (p.assignedRelayID && primary && *p.assignedRelayID == *primary) {
            tag = QStringLiteral("R1");
        } else if (p.assignedRelayID && secondary && *p.assignedRelayID == *secondary) {
            tag = QStringLiteral("R2");
        }
        // Keyed by peer id so KeyedListModel matches rows across updates. The desk line is the
        // login-screen text only when deskUser is present but empty, and empty when deskUser is
        // absent. asleep means remembered and offline.
        rows.push_back(
            {qs(p.id),
             {qs(p.id), qs(p.name), p.isSelected, p.isOnline,
              // One that only says it is a relay is shown, and treated, as a student.
              c.actsAsRelay(p), static_cast<qint64>(p.downstreamCount),
              static_cast<qint64>(latency == c.latencies().end() ? 0 : latency->second),
              primary && *primary == p.id, secondary && *secondary == p.id, tag,
              // A lab machine at its login screen: online, nobody to teach.
              p.deskUser && p.deskUser->empty() ? QString::fromUtf8(noDeskUserText) : QString(),
              p.unresponsive, qs(status.lockText), lockKind(status.lock), qs(status.lockDetail),
              status.confirmed, qs(status.deliveryText), deliveryKind(status.delivery),
              qs(status.deliveryDetail), status.showsPicture, screenSource, qs(screen.note),
              p.remembered && !p.isOnline}});
    }
    // Sorted as a teacher reads machine names: PC-2 before PC-10.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        // stable_sort keeps the controller's roster order for names that naturalLess treats as
        // equal.
        return naturalLess(a.values[1].toString(), b.values[1].toString());
    });
    students_->update(std::move(rows));
    // allSelected_ caches the last reported value, so allSelectedChanged fires only on a real
    // change.
    if (allSelected() != allSelected_) {
        allSelected_ = allSelected();
        Q_EMIT allSelectedChanged();
    }
}

void ControllerBridge::setSelected(const QString& id, bool selected) {
    controller_->setSelected(id.toStdString(), selected);
}

void ControllerBridge::toggleSelected(const QString& id) {
    // Unknown ids are ignored.
    if (const auto* p = controller_->peer(id.toStdString()))
        controller_->setSelected(p->id, !p->isSelected);
}

void ControllerBridge::toggleSelectAll() {
    const bool wanted = !allSelected();
    if (wanted) {
        // The device limit is checked only when selecting; clearing every box is always allowed.
        if (auto message = app::DeviceLimit::check(static_cast<int>(controller_->peers().size()))) {
            // Above the limit nothing changes: the box stays clear and the reason is shown.
            limitMsg_ = qs(*message);
            Q_EMIT limitMsgChanged();
            return;
        }
    }
    controller_->selectAll(wanted);
}

bool ControllerBridge::allSelected() const {
    // An empty roster reads as not all selected, so the select-all box is clear with no machines.
    const auto& peers = controller_->peers();
    return !peers.empty() &&
           std::all_of(peers.begin(), peers.end(), [](const auto& p) { return p.isSelected; });
}

// --- broadcast, lock, preview ----------------------------------------------------------------

bool ControllerBridge::broadcastActive() const {
    return controller_->broadcastActive();
}
int ControllerBridge::broadcastDuration() const {
    return controller_->broadcastDuration();
}
QString ControllerBridge::broadcastElapsedText() const {
    return elapsedText(controller_->broadcastDuration());
}

QString ControllerBridge::elapsedText(int seconds) {
    // Negative counts show as 00:00, and minutes do not roll over into hours: 125 gives "02:05",
    // 3725 gives "62:05".
    seconds = std::max(seconds, 0);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d", seconds / 60, seconds % 60);
    return QString::fromLatin1(text);
}

bool ControllerBridge::isLocked() const {
    return controller_->isLocked();
}
QString ControllerBridge::deliveryLine() const {
    return qs(app::TeacherViewModel::deliveryLine(controller_->deliverySummary(),
                                                  controller_->broadcastActive()));
}

QString ControllerBridge::missingReceivers() const {
    QStringList lines;
    // One line per missing receiver: its name, a full-width colon, then the reason.
    for (const auto& [name, reason] : controller_->deliverySummary().missing)
        lines.push_back(qs(name) + QStringLiteral("：") + qs(reason));
    return lines.join(QLatin1Char('\n'));
}

bool ControllerBridge::hasScreenRecordingPermission() const {
    return controller_->hasScreenRecordingPermission();
}
bool ControllerBridge::hasPreview() const {
    return controller_->previewImage() != nullptr;
}

void ControllerBridge::refreshPreview() {
    // preview_ may be null; the source URL is kept up to date regardless.
    if (preview_ != nullptr)
        preview_->setImage(controller_->previewImage());
    // A new URL per picture: QML caches images by URL.
    previewSource_ = controller_->previewImage()
                         ? QStringLiteral("image://%1/%2")
                               .arg(QLatin1String(PreviewImageProvider::providerId))
                               .arg(++previewGeneration_)
                         : QString();
    // Emitted on every refresh, including when the image went away and the source became empty;
    // the generation only advances while an image exists.
    Q_EMIT previewChanged();
}

QStringList ControllerBridge::qualityLabels() const {
    QStringList labels;
    for (const auto q : capture::allBroadcastQualities)
        labels.append(qs(capture::label(q)));
    return labels;
}

int ControllerBridge::qualityIndex() const {
    const auto& all = capture::allBroadcastQualities;
    const auto it = std::find(all.begin(), all.end(), controller_->broadcastQuality());
    // A quality not in the list shows as index 0.
    return it == all.end() ? 0 : static_cast<int>(it - all.begin());
}

void ControllerBridge::setQualityIndex(int index) {
    const auto& all = capture::allBroadcastQualities;
    // Out-of-range indexes from QML are ignored.
    if (index < 0 || index >= static_cast<int>(all.size()))
        return;
    controller_->setBroadcastQuality(all[static_cast<std::size_t>(index)]);
}

QStringList ControllerBridge::displayNames() const {
    QStringList names;
    for (const auto& d : controller_->availableDisplays())
        names.append(qs(d.name));
    return names;
}

int ControllerBridge::selectedDisplayIndex() const {
    return controller_->selectedDisplayIndex();
}
void ControllerBridge::selectDisplay(int index) {
    controller_->selectDisplay(index);
}

void ControllerBridge::toggleBroadcast() {
    controller_->toggleBroadcast();
}
void ControllerBridge::toggleLock() {
    controller_->toggleLock();
}
void ControllerBridge::sendLock() {
    controller_->sendLock();
}
void ControllerBridge::sendUnlock() {
    controller_->sendUnlock();
}
void ControllerBridge::sendShutdown() {
    controller_->sendShutdown();
}
void ControllerBridge::sendRestart() {
    controller_->sendRestart();
}
void ControllerBridge::sendDeleteAllFiles() {
    controller_->sendDeleteAllFiles();
}
void ControllerBridge::requestScreenRecordingPermission() {
    controller_->requestScreenRecordingPermission();
}

void ControllerBridge::checkScreenRecordingPermission() {
    controller_->checkScreenRecordingPermission();
    std::weak_ptr<app::TeacherViewModel> weak = controller_;
    // Runs on a later event-loop turn, after the permission check has been issued. The weak
    // pointer skips the call if the controller is gone, and `this` as context drops it if the
    // bridge is destroyed first.
    QTimer::singleShot(0, this, [weak] {
        if (auto c = weak.lock())
            c->captureStandbyPreview();
    });
}

// --- statistics ---------------------------------------------------------------------------------

int ControllerBridge::averageLatency() const {
    return static_cast<int>(controller_->averageLatency());
}

QVariantList ControllerBridge::latencyHistory() const {
    QVariantList values;
    for (const double v : controller_->latencyHistory())
        values.append(v);
    return values;
}

QString ControllerBridge::streamFPSText() const {
    return qs(controller_->streamFPSText());
}
QString ControllerBridge::streamBitrateText() const {
    return qs(controller_->streamBitrateText());
}
QString ControllerBridge::streamResolutionText() const {
    return qs(controller_->streamResolutionText());
}
QString ControllerBridge::transportLabel() const {
    return qs(app::label(app::DeviceLimit::transportMode()));
}

// --- relays -------------------------------------------------------------------------------------

bool ControllerBridge::relayTopologyActive() const {
    return controller_->isRelayTopologyActive();
}
int ControllerBridge::activeRelayCount() const {
    return static_cast<int>(controller_->activeRelayIDs().size());
}
QString ControllerBridge::relayTopologySummary() const {
    return qs(controller_->relayTopologySummary());
}
QVariantMap ControllerBridge::relay1() const {
    return relaySlot(controller_->primaryRelayID());
}
QVariantMap ControllerBridge::relay2() const {
    return relaySlot(controller_->secondaryRelayID());
}

QVariantMap ControllerBridge::relaySlot(const std::optional<std::string>& id) const {
    const auto& c = *controller_;
    // No id, or an id not in the roster, gives a slot holding only configured=false.
    const auto* relay = id ? c.peer(*id) : nullptr;
    QVariantMap slot;
    slot.insert(QStringLiteral("configured"), relay != nullptr);
    if (relay == nullptr)
        return slot;
    const auto latency = c.latencies().find(relay->id);
    const auto& peers = c.peers();
    // Counts roster machines whose assigned relay is this one.
    const auto assigned = std::count_if(
        peers.begin(), peers.end(), [&](const auto& p) { return p.assignedRelayID == relay->id; });
    const auto telemetry = c.relayTelemetries().find(relay->id);
    const bool hasTelemetry = telemetry != c.relayTelemetries().end();
    slot.insert(QStringLiteral("name"), qs(relay->name));
    slot.insert(QStringLiteral("latency"),
                static_cast<qint64>(latency == c.latencies().end() ? 0 : latency->second));
    slot.insert(QStringLiteral("assigned"), static_cast<qint64>(assigned));
    // Prefers the relay's own telemetry count and falls back to the roster's downstreamCount.
    slot.insert(QStringLiteral("online"),
                static_cast<qint64>(hasTelemetry ? telemetry->second.downstreamCount
                                                 : relay->downstreamCount));
    slot.insert(QStringLiteral("hasTelemetry"), hasTelemetry);
    // Frame and packet counters are present only with telemetry.
    if (hasTelemetry) {
        slot.insert(QStringLiteral("videoFrames"),
                    static_cast<qulonglong>(telemetry->second.forwardedVideoFrames));
        slot.insert(QStringLiteral("audioPackets"),
                    static_cast<qulonglong>(telemetry->second.forwardedAudioPackets));
    }
    return slot;
}

// --- log, stress test, probe ------------------------------------------------------------------

void ControllerBridge::refreshLog(bool rebuild) {
    const auto& lines = controller_->log();
    const auto& times = controller_->logTimes();
    // The local time of day each line was logged (HH:mm:ss).
    const auto timeOf = [&](std::size_t i) {
        // Log times are Unix seconds, turned into milliseconds; a line with no recorded time gets
        // an empty string.
        return i < times.size()
                   ? QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(times[i] * 1000.0))
                         .toString(QStringLiteral("HH:mm:ss"))
                   : QString();
    };
    // An empty log always rebuilds. The append path therefore always has at least one line, so
    // back() is valid there.
    if (rebuild || lines.empty()) {
        logRows_.clear();
        // Keys come from a counter that is never reset, so each line keeps its key until dropped,
        // and a rebuild never reuses an earlier key.
        for (std::size_t i = 0; i < lines.size(); ++i)
            logRows_.push_back({nextLogKey_++, qs(lines[i]), timeOf(i)});
    } else {
        // One line was appended at the end; at its capacity the controller dropped the oldest.
        logRows_.push_back({nextLogKey_++, qs(lines.back()), timeOf(lines.size() - 1)});
        // Drops rows from the front until the counts match, as the controller drops its oldest
        // lines.
        while (logRows_.size() > lines.size())
            logRows_.erase(logRows_.begin());
    }
    std::vector<KeyedListModel::Row> rows;
    rows.reserve(logRows_.size());
    for (const auto& row : logRows_)
        rows.push_back({QString::number(row.key), {row.text, row.time}});
    log_->update(std::move(rows));
}

void ControllerBridge::clearLog() {
    controller_->clearLog();
}
void ControllerBridge::appendLog(const QString& line) {
    controller_->appendLog(line.toStdString());
}

ops::StressTestManager& ControllerBridge::stressManager() const {
    return controller_->stressTest();
}
bool ControllerBridge::stressRunning() const {
    return stressManager().state() == ops::StressTestState::running;
}
QString ControllerBridge::stressElapsed() const {
    return qs(stressManager().elapsedFormatted());
}

void ControllerBridge::refreshStressEvents() {
    std::vector<KeyedListModel::Row> rows;
    for (const auto& e : stressManager().recentEvents()) {
        // Rows are keyed by event id, so an event keeps its row across refreshes.
        rows.push_back({qs(e.id),
                        {qs(e.timeString()), qs(ops::rawValue(e.level)),
                         qs(ops::colorName(e.level)), qs(e.message)}});
    }
    stressEvents_->update(std::move(rows));
}

bool ControllerBridge::probeRunning() const {
    return controller_->probeRunning();
}

void ControllerBridge::refreshProbeResults() {
    // Keyed by the machine's name, so the map's order is the ascending order of names.
    std::vector<KeyedListModel::Row> rows;
    for (const auto& [name, report] : controller_->probeResults())
        rows.push_back({qs(name), {qs(name), qs(report)}});
    probeResults_->update(std::move(rows));
}

void ControllerBridge::setTrayAvailable(bool available) {
    // Emits only on a real change.
    if (trayAvailable_ == available)
        return;
    trayAvailable_ = available;
    Q_EMIT trayAvailableChanged();
}

}  // namespace kalvora::ui
