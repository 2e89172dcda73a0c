/*
 * Exposes the settings tab's about card to QML. Version and update state are read from the
 * TeacherViewModel on each property read, and the card's buttons are forwarded to it. The chosen
 * release channel is the only value kept here: it is loaded from the settings store at
 * construction and written back when chosen. The controller's updateChanged signal is relayed as
 * this object's updateChanged, so QML rereads all update-dependent properties together.
 */
#include "ui/AboutCardModel.hpp"

#include <QDesktopServices>
#include <QUrl>
#include <string>
#include <string_view>

#include "app/TeacherViewModel.hpp"
#include "runtime/SettingsStore.hpp"
#include "update/BuildIdentity.hpp"
#include "update/UpdateChecker.hpp"

namespace kalvora::ui {

namespace {

QString q(std::string_view text) {
    // The length is passed explicitly, so the view need not be null-terminated.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

AboutCardModel::AboutCardModel(std::shared_ptr<app::TeacherViewModel> controller,
                               runtime::SettingsStore& settings, QObject* parent)
    : QObject(parent), controller_(std::move(controller)), settings_(settings) {
    const auto stored = update::UpdateChecker::preferredChannel(settings_);
    // Any stored channel other than preview shows the stable label.
    updateChannel_ = QString::fromUtf8(
        stored == update::UpdateChecker::Channel::preview ? previewLabel : stableLabel);
    // The slot captures this, so the destructor has to disconnect it before the object goes away.
    updateConnection_ = controller_->updateChanged.connect([this] { Q_EMIT updateChanged(); });
}

AboutCardModel::~AboutCardModel() {
    controller_->updateChanged.disconnect(updateConnection_);
}

QString AboutCardModel::version() const {
    return q(update::localDisplayVersion());
}

QString AboutCardModel::repositoryURL() const {
    return q(update::UpdateChecker::Endpoints::fromSettings(settings_).repositoryPage);
}

QStringList AboutCardModel::channels() const {
    return {QString::fromUtf8(stableLabel), QString::fromUtf8(previewLabel)};
}

void AboutCardModel::chooseChannel(const QString& label) {
    const bool preview = label == QString::fromUtf8(previewLabel);
    // Labels other than the two known ones are ignored, and nothing is written.
    if (!preview && label != QString::fromUtf8(stableLabel))
        return;
    using update::UpdateChecker::Channel;
    // The preference is written even when the label is already current; only the signal depends on
    // a change.
    update::UpdateChecker::setPreferredChannel(settings_,
                                               preview ? Channel::preview : Channel::stable);
    if (label == updateChannel_)
        return;
    updateChannel_ = label;
    Q_EMIT channelChanged();
}

void AboutCardModel::openRepository() const {
    QDesktopServices::openUrl(QUrl(repositoryURL()));
}

QString AboutCardModel::platformText() {
    const QByteArray session = qgetenv("XDG_SESSION_TYPE");
    // XDG_SESSION_TYPE decides when set. WAYLAND_DISPLAY is consulted only when that variable is
    // unset or empty, so an "x11" session with WAYLAND_DISPLAY set still reads as X11.
    const bool wayland =
        session == "wayland" || (session.isEmpty() && qEnvironmentVariableIsSet("WAYLAND_DISPLAY"));
    return wayland ? QStringLiteral("Linux（Wayland）原生") : QStringLiteral("Linux（X11）原生");
}

// First match wins: a newer release, then a status text (the last check's outcome), then "not
// checked yet": the card never claims the version is the newest before a check said so.
QString AboutCardModel::statusKind() const {
    if (controller_->updateAvailable())
        return QStringLiteral("available");
    if (!controller_->updateCheckStatusText().empty())
        return QStringLiteral("text");
    return QStringLiteral("unchecked");
}

QString AboutCardModel::statusText() const {
    // Same precedence as statusKind, so kind and text describe the same case.
    if (const auto& release = controller_->updateAvailable()) {
        return q("發現新版本（" + release->version + "）");
    }
    if (const auto& text = controller_->updateCheckStatusText(); !text.empty())
        return q(text);
    return q("尚未檢查更新（目前版本 " + update::localDisplayVersion() + "）");
}

QString AboutCardModel::action() const {
    if (!controller_->updateAvailable())
        return QString();
    // A staged update is checked before an active download, so once staged the action is restart.
    if (controller_->stagedUpdateAppURL())
        return QStringLiteral("restart");
    if (controller_->isDownloadingUpdate())
        return QStringLiteral("downloading");
    return QStringLiteral("install");
}

QString AboutCardModel::downloadText() const {
    const auto& text = controller_->updateCheckStatusText();
    // A fixed text stands in while the controller has no status text.
    return text.empty() ? QStringLiteral("正在下載...") : q(text);
}

double AboutCardModel::downloadProgress() const {
    return controller_->updateDownloadProgress();
}
bool AboutCardModel::checking() const {
    return controller_->isCheckingUpdate();
}
bool AboutCardModel::packageManaged() const {
    return controller_->updatesFromPackageManager();
}

void AboutCardModel::checkForUpdates() {
    // Ignored while a check is running or when updates come from the package manager.
    if (checking() || packageManaged())
        return;
    controller_->checkForUpdatesManually();
}
void AboutCardModel::startUpdate() {
    controller_->startInPlaceUpdate();
}
void AboutCardModel::restartToUpdate() {
    controller_->restartAndApplyUpdate();
}

}  // namespace kalvora::ui
