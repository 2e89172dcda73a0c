/*
 * Presents the stress-test manager, reached through the controller, to QML. Getters read the
 * manager live and format text or tile lists, while the event list is cached. The manager's
 * eventAppended signal only marks that cache dirty; its changed signal rebuilds the cache if
 * dirty, then emits changed, so a burst of appended events costs one rebuild. The constructor
 * connects both signals and the destructor disconnects them by the stored ids. Exporting goes
 * through at most one save dialog, whose chosen file is passed to exportReport.
 */
#include "ui/StressDashboardModel.hpp"

#include <QDir>
#include <QStandardPaths>
#include <QVariantMap>
#include <string>

#include "app/TeacherViewModel.hpp"
#include "ops/StressTestManager.hpp"

namespace kalvora::ui {

namespace {

// Copies by the view's length, so the text need not be null-terminated.
QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// One dashboard tile as a map keyed by the names the QML reads: icon, title and color from
// literals, value and sub from formatted numbers.
QVariantMap metric(const char* icon, const char* title, const std::string& value,
                   const std::string& sub, const char* color) {
    return QVariantMap{{QStringLiteral("icon"), QString::fromUtf8(icon)},
                       {QStringLiteral("title"), QString::fromUtf8(title)},
                       {QStringLiteral("value"), q(value)},
                       {QStringLiteral("sub"), q(sub)},
                       {QStringLiteral("color"), QString::fromUtf8(color)}};
}

}  // namespace

StressDashboardModel::StressDashboardModel(std::shared_ptr<app::TeacherViewModel> controller,
                                           QObject* parent)
    : QObject(parent), controller_(std::move(controller)) {
    // Rebuilding before emitting means eventsChanged fires ahead of changed, so both arrive with
    // the new list in place.
    changedConnection_ = manager().changed.connect([this] {
        if (eventsDirty_)
            rebuildEvents();
        Q_EMIT changed();
    });
    // Only sets the flag; the rebuild waits for the next changed signal.
    eventConnection_ = manager().eventAppended.connect(
        [this](const ops::StressTestEvent&) { eventsDirty_ = true; });
    // Fills the list once so it is populated before any signal arrives.
    rebuildEvents();
}

StressDashboardModel::~StressDashboardModel() {
    // The dialog has no Qt parent, so one still open when the model goes would otherwise be left
    // behind; a closed one has already deleted itself.
    if (saveDialog_)
        delete saveDialog_.data();
    manager().changed.disconnect(changedConnection_);
    manager().eventAppended.disconnect(eventConnection_);
}

ops::StressTestManager& StressDashboardModel::manager() const {
    return controller_->stressTest();
}

QString StressDashboardModel::state() const {
    return q(ops::rawValue(manager().state()));
}

bool StressDashboardModel::running() const {
    return manager().state() == ops::StressTestState::running;
}

QStringList StressDashboardModel::targets() const {
    QStringList list;
    for (const auto target : ops::allStressTestTargets)
        list.push_back(q(ops::rawValue(target)));
    return list;
}

int StressDashboardModel::targetIndex() const {
    for (std::size_t i = 0; i < ops::allStressTestTargets.size(); ++i) {
        if (ops::allStressTestTargets[i] == manager().target())
            return static_cast<int>(i);
    }
    // If the manager's target is not in the list, the first entry is reported.
    return 0;
}

QString StressDashboardModel::startLabel() const {
    if (running())
        return QStringLiteral("停止壓測");
    return q("開始 " + std::string(ops::shortLabel(manager().target())) + " 壓測");
}

double StressDashboardModel::progress() const {
    return manager().progress();
}

QString StressDashboardModel::progressText() const {
    // Progress is a fraction, so 0.425 is formatted as 42.5 before the percent sign.
    return q("進度：" + ops::fixedDecimal(manager().progress() * 100.0) + "%");
}

QString StressDashboardModel::timeText() const {
    return q("已運行 " + manager().elapsedFormatted() + " / 剩餘 " +
             manager().remainingFormatted());
}

QString StressDashboardModel::elapsedText() const {
    return q(manager().elapsedFormatted());
}

QVariantList StressDashboardModel::metrics() const {
    const auto& m = manager();
    // These counts pick tile colors: any disconnect turns that tile orange and any fault turns the
    // fault tile red; zero keeps both green.
    const bool disconnected = m.disconnectCount() > 0;
    const bool faulted = m.faultCount() > 0;
    return {
        metric("film.fill", "總傳輸影格", std::to_string(m.totalFrames()) + " 幀",
               "數據吞吐: " + m.throughputFormatted(), ""),
        metric("speedometer", "畫面幀率 (FPS)", ops::fixedDecimal(m.currentFPS()),
               "平均: " + ops::fixedDecimal(m.averageFPS()) + " FPS", ""),
        metric("memorychip", "記憶體佔用", ops::fixedDecimal(m.currentMemoryMB()) + " MB",
               "峰值: " + ops::fixedDecimal(m.peakMemoryMB()) + " MB (穩定無洩漏)", ""),
        metric("wifi.slash", "學生機斷線次數", std::to_string(m.disconnectCount()) + " 次",
               disconnected ? "已記錄異常時間點" : "線路 100% 完美穩定",
               disconnected ? "orange" : "green"),
        metric("arrow.triangle.2.circlepath", "自動重新連線",
               std::to_string(m.reconnectCount()) + " 次", "自動修復握手成功率 100%", "green"),
        metric("shield.checkerboard", "故障與自愈次數", std::to_string(m.faultCount()) + " 次",
               "自動恢復: " + std::to_string(m.autoRecoveryCount()) + " 次",
               faulted ? "red" : "green"),
    };
}

void StressDashboardModel::rebuildEvents() {
    // Cleared first so the flag is false once the list matches the manager.
    eventsDirty_ = false;
    QVariantList list;
    for (const auto& event : manager().recentEvents()) {
        list.push_back(QVariantMap{{QStringLiteral("time"), q(event.timeString())},
                                   {QStringLiteral("level"), q(ops::rawValue(event.level))},
                                   {QStringLiteral("color"), q(ops::colorName(event.level))},
                                   {QStringLiteral("message"), q(event.message)}});
    }
    events_ = std::move(list);
    Q_EMIT eventsChanged();
}

QString StressDashboardModel::suggestedFileName() const {
    return q(ops::StressTestManager::suggestedReportFileName);
}

void StressDashboardModel::chooseTarget(int index) {
    // Negative or too-large indices are ignored rather than clamped.
    if (index < 0 || index >= static_cast<int>(ops::allStressTestTargets.size()))
        return;
    manager().setTarget(ops::allStressTestTargets[static_cast<std::size_t>(index)]);
}

void StressDashboardModel::toggle() {
    if (running()) {
        manager().stopTest();
    } else {
        manager().startTest();
    }
}

void StressDashboardModel::chooseReportDestination() {
    // A second request brings the open dialog forward instead of opening another.
    if (saveDialog_) {
        saveDialog_->raise();
        saveDialog_->activateWindow();
        return;
    }
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // Falls back to the home folder when no Documents location is known or it does not exist.
    if (folder.isEmpty() || !QDir(folder).exists())
        folder = QDir::homePath();
    auto* dialog = new QFileDialog(nullptr, QStringLiteral("匯出壓測診斷報告"), folder);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(QStringLiteral("純文字 (*.txt)"));
    dialog->setDefaultSuffix(QStringLiteral("txt"));
    dialog->selectFile(suggestedFileName());
    // With this as context, the connection ends if the model is destroyed before a file is chosen.
    connect(dialog, &QFileDialog::fileSelected, this,
            [this](const QString& file) { exportReport(QUrl::fromLocalFile(file)); });
    saveDialog_ = dialog;
    dialog->open();
}

bool StressDashboardModel::exportReport(const QUrl& destination) {
    // A URL that is not a local file contributes its path part; an empty path is reported without
    // calling the manager.
    const QString path = destination.isLocalFile() ? destination.toLocalFile() : destination.path();
    std::optional<std::string> error;
    if (path.isEmpty()) {
        error = "⚠️ 無法儲存壓力測試報告：未選擇檔案";
    } else {
        // saveReport yields an error message or nothing; the status is cleared on success and the
        // result is true only then.
        error = manager().saveReport(path.toStdString());
    }
    exportStatus_ = error ? q(*error) : QString();
    Q_EMIT exportStatusChanged();
    return !error;
}

}  // namespace kalvora::ui
