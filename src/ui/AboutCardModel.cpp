#include "ui/AboutCardModel.hpp"

#include <QDesktopServices>
#include <QUrl>
#include <string>
#include <string_view>

#include "app/TeacherViewModel.hpp"
#include "runtime/SettingsStore.hpp"

namespace kalvora::ui {

namespace {

QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

constexpr std::string_view channelSettingKey = "kalvora.updateChannel";
constexpr std::string_view webBaseSettingKey = "kalvora.update.webBase";
constexpr std::string_view defaultWebBase = "https://github.com";
constexpr std::string_view repositoryPath = "/kalvora/kalvora";

// The update engine's members on the controller, where this build has them. Templates so that a
// build without them compiles the idle card.
template <typename C>
bool hasUpdateEngine(const C&) {
    return requires(const C& c) {
        c.updateAvailable();
        c.isCheckingUpdate();
        c.updateCheckStatusText();
        c.isDownloadingUpdate();
        c.stagedUpdateAppURL();
    };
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
    return QString();
}

QString AboutCardModel::repositoryURL() const {
    std::string base = settings_.string(webBaseSettingKey).value_or(std::string(defaultWebBase));
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return q(base + std::string(repositoryPath));
}

QStringList AboutCardModel::channels() const {
    return {QString::fromUtf8(stableLabel), QString::fromUtf8(previewLabel)};
}

bool AboutCardModel::updatesAvailable() const {
    return hasUpdateEngine(*controller_);
}

void AboutCardModel::chooseChannel(const QString& label) {
    const bool preview = label == QString::fromUtf8(previewLabel);
    if (!preview && label != QString::fromUtf8(stableLabel))
        return;
    settings_.setString(channelSettingKey, preview ? "preview" : "stable");
    if (label == updateChannel_)
        return;
    updateChannel_ = label;
    Q_EMIT channelChanged();
}

void AboutCardModel::openRepository() const {
    QDesktopServices::openUrl(QUrl(repositoryURL()));
}

QString AboutCardModel::statusKind() const {
    return QStringLiteral("latest");
}

QString AboutCardModel::statusText() const {
    return q("目前已是最新版本 (" + version().toStdString() + ")");
}

QString AboutCardModel::action() const {
    return QString();
}
QString AboutCardModel::downloadText() const {
    return QString();
}
double AboutCardModel::downloadProgress() const {
    return 0;
}
bool AboutCardModel::checking() const {
    return false;
}
void AboutCardModel::checkForUpdates() {}
void AboutCardModel::startUpdate() {}
void AboutCardModel::restartToUpdate() {}

}  // namespace kalvora::ui
