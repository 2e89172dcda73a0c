#include "ui/AboutCardModel.hpp"

#include <QDesktopServices>
#include <QUrl>
#include <string>
#include <string_view>

#include "app/TeacherViewModel.hpp"
#include "runtime/SettingsStore.hpp"

#if __has_include("update/UpdateChecker.hpp")
#include "update/BuildIdentity.hpp"
#include "update/UpdateChecker.hpp"
#define KALVORA_HAS_UPDATE_ENGINE 1
#endif

namespace kalvora::ui {

namespace {

QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

#ifdef KALVORA_HAS_UPDATE_ENGINE
constexpr std::string_view channelSettingKey = update::UpdateChecker::channelDefaultsKey;
#else
constexpr std::string_view channelSettingKey = "kalvora.updateChannel";
#endif

// What the card reads of the controller's self-update, as one snapshot. The controller's members
// are reached through templates so that a build without the update engine shows the idle card.
struct UpdateState {
    bool engine = false;
    std::optional<std::string> availableVersion;
    bool checking = false;
    std::string statusText;
    bool downloading = false;
    double progress = 0;
    bool staged = false;
};

template <typename C>
UpdateState updateStateOf(const C& c) {
    UpdateState s;
    if constexpr (requires {
                      c.updateAvailable();
                      c.isCheckingUpdate();
                      c.updateCheckStatusText();
                      c.isDownloadingUpdate();
                      c.updateDownloadProgress();
                      c.stagedUpdateAppURL();
                  }) {
        s.engine = true;
        if (const auto& info = c.updateAvailable())
            s.availableVersion = info->version;
        s.checking = c.isCheckingUpdate();
        s.statusText = c.updateCheckStatusText();
        s.downloading = c.isDownloadingUpdate();
        s.progress = c.updateDownloadProgress();
        s.staged = c.stagedUpdateAppURL().has_value();
    }
    return s;
}

template <typename C, typename F>
std::uint64_t connectUpdate(C& c, F&& slot) {
    if constexpr (requires { c.updateChanged.connect(slot); }) {
        return c.updateChanged.connect(std::forward<F>(slot));
    } else {
        return 0;
    }
}
template <typename C>
void disconnectUpdate(C& c, std::uint64_t id) {
    if constexpr (requires { c.updateChanged.disconnect(id); })
        c.updateChanged.disconnect(id);
}
template <typename C>
void checkNow(C& c) {
    if constexpr (requires { c.checkForUpdatesManually(); })
        c.checkForUpdatesManually();
}
template <typename C>
void installNow(C& c) {
    if constexpr (requires { c.startInPlaceUpdate(); })
        c.startInPlaceUpdate();
}
template <typename C>
void restartNow(C& c) {
    if constexpr (requires { c.restartAndApplyUpdate(); })
        c.restartAndApplyUpdate();
}

}  // namespace

AboutCardModel::AboutCardModel(std::shared_ptr<app::TeacherViewModel> controller,
                               runtime::SettingsStore& settings, QObject* parent)
    : QObject(parent), controller_(std::move(controller)), settings_(settings) {
    const auto stored = settings_.string(channelSettingKey);
    updateChannel_ = QString::fromUtf8(stored && *stored == "preview" ? previewLabel : stableLabel);
    updateConnection_ = connectUpdate(*controller_, [this] { Q_EMIT updateChanged(); });
}

AboutCardModel::~AboutCardModel() {
    disconnectUpdate(*controller_, updateConnection_);
}

QString AboutCardModel::version() const {
#ifdef KALVORA_HAS_UPDATE_ENGINE
    return q(update::localDisplayVersion());
#else
    return QString();
#endif
}

QString AboutCardModel::repositoryURL() const {
#ifdef KALVORA_HAS_UPDATE_ENGINE
    return q(update::UpdateChecker::Endpoints::fromSettings(settings_).repositoryPage);
#else
    return QStringLiteral("https://github.com/kalvora/kalvora");
#endif
}

QStringList AboutCardModel::channels() const {
    return {QString::fromUtf8(stableLabel), QString::fromUtf8(previewLabel)};
}

bool AboutCardModel::updatesAvailable() const {
    return updateStateOf(*controller_).engine;
}

void AboutCardModel::chooseChannel(const QString& label) {
    const bool preview = label == QString::fromUtf8(previewLabel);
    if (!preview && label != QString::fromUtf8(stableLabel))
        return;
#ifdef KALVORA_HAS_UPDATE_ENGINE
    using update::UpdateChecker::Channel;
    update::UpdateChecker::setPreferredChannel(settings_,
                                               preview ? Channel::preview : Channel::stable);
#else
    settings_.setString(channelSettingKey, preview ? "preview" : "stable");
#endif
    if (label == updateChannel_)
        return;
    updateChannel_ = label;
    Q_EMIT channelChanged();
}

void AboutCardModel::openRepository() const {
    QDesktopServices::openUrl(QUrl(repositoryURL()));
}

// First match wins: a newer release, then a status text, then "up to date".
QString AboutCardModel::statusKind() const {
    const auto s = updateStateOf(*controller_);
    if (s.availableVersion)
        return QStringLiteral("available");
    if (!s.statusText.empty())
        return QStringLiteral("text");
    return QStringLiteral("latest");
}

QString AboutCardModel::statusText() const {
    const auto s = updateStateOf(*controller_);
    if (s.availableVersion)
        return q("發現新版本（" + *s.availableVersion + "）");
    if (!s.statusText.empty())
        return q(s.statusText);
    return q("目前已是最新版本 (" + version().toStdString() + ")");
}

QString AboutCardModel::action() const {
    const auto s = updateStateOf(*controller_);
    if (!s.availableVersion)
        return QString();
    if (s.staged)
        return QStringLiteral("restart");
    if (s.downloading)
        return QStringLiteral("downloading");
    return QStringLiteral("install");
}

QString AboutCardModel::downloadText() const {
    const auto s = updateStateOf(*controller_);
    return s.statusText.empty() ? QStringLiteral("正在下載...") : q(s.statusText);
}

double AboutCardModel::downloadProgress() const {
    return updateStateOf(*controller_).progress;
}
bool AboutCardModel::checking() const {
    return updateStateOf(*controller_).checking;
}

void AboutCardModel::checkForUpdates() {
    if (checking())
        return;
    checkNow(*controller_);
}
void AboutCardModel::startUpdate() {
    installNow(*controller_);
}
void AboutCardModel::restartToUpdate() {
    restartNow(*controller_);
}

}  // namespace kalvora::ui
