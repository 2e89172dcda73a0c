#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>

namespace kalvora::app {
class TeacherViewModel;
}
namespace kalvora::runtime {
class SettingsStore;
}

namespace kalvora::ui {

// The about card of the settings tab: the running version, the release channel and the state of
// the self-update as the controller publishes it. Given to QML as `settingsBridge.about`.
class AboutCardModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString version READ version CONSTANT)
    // "Linux（X11）原生", or "Linux（Wayland）原生" in a Wayland session.
    Q_PROPERTY(QString platformText READ platformText CONSTANT)
    Q_PROPERTY(QString repositoryURL READ repositoryURL CONSTANT)
    Q_PROPERTY(QStringList channels READ channels CONSTANT)
    Q_PROPERTY(QString updateChannel READ updateChannel NOTIFY channelChanged)
    // "available" (a newer release was found), "text" (a status text) or "latest".
    Q_PROPERTY(QString statusKind READ statusKind NOTIFY updateChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY updateChanged)
    // With a release found: "restart" (staged, restart to finish), "downloading" or "install".
    Q_PROPERTY(QString action READ action NOTIFY updateChanged)
    Q_PROPERTY(QString downloadText READ downloadText NOTIFY updateChanged)
    Q_PROPERTY(double downloadProgress READ downloadProgress NOTIFY updateChanged)
    Q_PROPERTY(bool checking READ checking NOTIFY updateChanged)
    // Installed by the package manager: no check, channel or update is offered, and the status
    // text says that apt updates the console.
    Q_PROPERTY(bool packageManaged READ packageManaged CONSTANT)

  public:
    static constexpr const char* stableLabel = "正式版 (Stable)";
    static constexpr const char* previewLabel = "預覽版 (Beta)";

    AboutCardModel(std::shared_ptr<app::TeacherViewModel> controller,
                   runtime::SettingsStore& settings, QObject* parent = nullptr);
    ~AboutCardModel() override;

    QString version() const;
    QString repositoryURL() const;
    QStringList channels() const;
    QString updateChannel() const { return updateChannel_; }
    static QString platformText();
    QString statusKind() const;
    QString statusText() const;
    QString action() const;
    QString downloadText() const;
    double downloadProgress() const;
    bool checking() const;
    bool packageManaged() const;

    // Sets the label and the preferred channel (`stable` or `preview`).
    Q_INVOKABLE void chooseChannel(const QString& label);
    Q_INVOKABLE void openRepository() const;
    Q_INVOKABLE void checkForUpdates();
    Q_INVOKABLE void startUpdate();
    Q_INVOKABLE void restartToUpdate();

  Q_SIGNALS:
    void channelChanged();
    void updateChanged();

  private:
    std::shared_ptr<app::TeacherViewModel> controller_;
    runtime::SettingsStore& settings_;
    QString updateChannel_;
    std::uint64_t updateConnection_ = 0;
};

}  // namespace kalvora::ui
