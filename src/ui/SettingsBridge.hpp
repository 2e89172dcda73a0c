#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/MainLoop.hpp"

namespace kalvora::app {
class TeacherViewModel;
}
namespace kalvora::runtime {
class SettingsStore;
}
namespace kalvora::platform {
class LoginStartManager;
}

namespace kalvora::ui {

class StressDashboardModel;
class AboutCardModel;

// What the tools tab and the settings tab show and do, kept in C++ so every rule can be tested
// without QML: the window's view state these tabs use, and one operation per control. Given to
// QML as the context property `settingsBridge`. Lives on the controller's main loop (the GUI
// thread); it redraws from the controller's signals, never by polling.
class SettingsBridge : public QObject {
    Q_OBJECT

    // --- tools tab ------------------------------------------------------------------------------
    Q_PROPERTY(double brightness READ brightness WRITE setBrightness NOTIFY brightnessChanged)
    Q_PROPERTY(QString brightnessText READ brightnessText NOTIFY brightnessChanged)
    Q_PROPERTY(QString launchBundleID READ launchBundleID WRITE setLaunchBundleID NOTIFY
                   launchBundleIDChanged)
    Q_PROPERTY(QVariantList launchPresets READ launchPresets CONSTANT)
    Q_PROPERTY(QVariantList brightnessPresets READ brightnessPresets CONSTANT)
    Q_PROPERTY(bool showingShutdownAlert READ showingShutdownAlert NOTIFY alertsChanged)
    Q_PROPERTY(bool showingRestartAlert READ showingRestartAlert NOTIFY alertsChanged)
    Q_PROPERTY(bool showingWipeConfirm READ showingWipeConfirm NOTIFY alertsChanged)
    Q_PROPERTY(QString wipeConfirmText READ wipeConfirmText WRITE setWipeConfirmText NOTIFY
                   wipeConfirmTextChanged)
    Q_PROPERTY(bool canConfirmWipe READ canConfirmWipe NOTIFY wipeConfirmTextChanged)

    // --- settings tab: bar, general, transport --------------------------------------------------
    Q_PROPERTY(bool showSaveSuccess READ showSaveSuccess NOTIFY showSaveSuccessChanged)
    Q_PROPERTY(bool autoStartEnabled READ autoStartEnabled NOTIFY autoStartChanged)
    Q_PROPERTY(QString autoStartError READ autoStartError NOTIFY autoStartChanged)
    Q_PROPERTY(QStringList transportLabels READ transportLabels CONSTANT)
    Q_PROPERTY(int transportIndex READ transportIndex NOTIFY transportChanged)
    Q_PROPERTY(QString transportRecommendation READ transportRecommendation NOTIFY transportChanged)
    Q_PROPERTY(QString multicastGroupInput READ multicastGroupInput WRITE setMulticastGroupInput
                   NOTIFY multicastChanged)
    Q_PROPERTY(QString multicastStatus READ multicastStatus NOTIFY multicastChanged)
    // The machines the teacher lets relay the broadcast (names, comma-separated).
    Q_PROPERTY(QString relayMachinesInput READ relayMachinesInput WRITE setRelayMachinesInput NOTIFY
                   relayMachinesChanged)
    Q_PROPERTY(QString relayMachinesStatus READ relayMachinesStatus NOTIFY relayMachinesChanged)
    // The multicast stream's parity: the choices, the stored one, and what is sent now.
    Q_PROPERTY(QStringList parityLabels READ parityLabels CONSTANT)
    Q_PROPERTY(int parityIndex READ parityIndex NOTIFY parityChanged)
    Q_PROPERTY(QString parityStatus READ parityStatus NOTIFY parityChanged)

    // --- security -------------------------------------------------------------------------------
    Q_PROPERTY(QString classroomPINInput READ classroomPINInput WRITE setClassroomPINInput NOTIFY
                   securityChanged)
    Q_PROPERTY(bool pinEnabled READ pinEnabled NOTIFY securityChanged)
    Q_PROPERTY(bool tlsEnabled READ tlsEnabled WRITE setTLSEnabled NOTIFY securityChanged)
    Q_PROPERTY(bool tlsActive READ tlsActive NOTIFY securityChanged)
    Q_PROPERTY(QString networkSecurityStatus READ networkSecurityStatus NOTIFY securityChanged)
    // The strength of what the PIN field holds, its weak-PIN warning, and the key just generated
    // (the field is masked, yet the teacher must read the key out to the students' machines).
    Q_PROPERTY(QString pinStrengthText READ pinStrengthText NOTIFY securityChanged)
    Q_PROPERTY(QString pinWeakWarning READ pinWeakWarning NOTIFY securityChanged)
    Q_PROPERTY(QString generatedClassroomKey READ generatedClassroomKey NOTIFY securityChanged)
    Q_PROPERTY(QString teacherFingerprint READ teacherFingerprint NOTIFY securityChanged)
    Q_PROPERTY(QString teacherPublicKey READ teacherPublicKey NOTIFY securityChanged)
    Q_PROPERTY(bool hasAdminPassword READ hasAdminPassword NOTIFY adminPasswordChanged)
    Q_PROPERTY(
        QString oldQuitPass READ oldQuitPass WRITE setOldQuitPass NOTIFY adminPasswordChanged)
    Q_PROPERTY(
        QString newQuitPass READ newQuitPass WRITE setNewQuitPass NOTIFY adminPasswordChanged)
    Q_PROPERTY(QString quitPassError READ quitPassError NOTIFY adminPasswordChanged)
    Q_PROPERTY(bool canSubmitAdminPassword READ canSubmitAdminPassword NOTIFY adminPasswordChanged)

    // --- probe ----------------------------------------------------------------------------------
    Q_PROPERTY(
        QString probeRateText READ probeRateText WRITE setProbeRateText NOTIFY probeTextsChanged)
    Q_PROPERTY(QString probeMaxRateText READ probeMaxRateText WRITE setProbeMaxRateText NOTIFY
                   probeTextsChanged)
    Q_PROPERTY(
        QString probeStageText READ probeStageText WRITE setProbeStageText NOTIFY probeTextsChanged)
    Q_PROPERTY(bool probeRunning READ probeRunning NOTIFY probeChanged)
    // [{name, report}], by name.
    Q_PROPERTY(QVariantList probeResults READ probeResults NOTIFY probeChanged)

    // --- the stress-test dashboard and the about card -----------------------------------------
    Q_PROPERTY(QObject* stress READ stress CONSTANT)
    Q_PROPERTY(QObject* about READ about CONSTANT)

  public:
    static constexpr double saveConfirmationSeconds = 1.8;
    static constexpr std::string_view wipeConfirmWord = "DELETE";
    static constexpr double probeRateFallback = 2;
    static constexpr double probeMaxRateFallback = 16;
    static constexpr double probeStageFallback = 8;
    static constexpr double probeStep = 2;
    // Below this the administrator-password button stays disabled; the guard itself asks for more.
    static constexpr int adminPasswordFieldMinimum = 4;

    SettingsBridge(std::shared_ptr<app::TeacherViewModel> controller,
                   runtime::SettingsStore& settings, runtime::MainLoop& loop,
                   QObject* parent = nullptr);
    ~SettingsBridge() override;

    // The brightness label: the whole percentage, truncated ("99%" for 0.999).
    static QString percentText(double level);
    // The group as the apply button reads it: classic IPv4 text (as inet_addr reads it) whose
    // first octet is 224...239, in dotted-quad form; nothing otherwise.
    static std::optional<std::string> multicastGroupFromText(std::string_view text);
    // A probe field read as a decimal number, or the fallback.
    static double probeNumber(const QString& text, double fallback);

    double brightness() const { return brightness_; }
    void setBrightness(double level);
    QString brightnessText() const { return percentText(brightness_); }
    QString launchBundleID() const { return launchBundleID_; }
    void setLaunchBundleID(const QString& id);
    QVariantList launchPresets() const;
    QVariantList brightnessPresets() const;
    bool showingShutdownAlert() const { return showingShutdownAlert_; }
    bool showingRestartAlert() const { return showingRestartAlert_; }
    bool showingWipeConfirm() const { return showingWipeConfirm_; }
    QString wipeConfirmText() const { return wipeConfirmText_; }
    void setWipeConfirmText(const QString& text);
    bool canConfirmWipe() const;

    bool showSaveSuccess() const { return showSaveSuccess_; }
    bool autoStartEnabled() const;
    QString autoStartError() const { return autoStartError_; }
    QStringList transportLabels() const;
    int transportIndex() const;
    QString transportRecommendation() const;
    QString multicastGroupInput() const { return multicastGroupInput_; }
    void setMulticastGroupInput(const QString& text);
    QString multicastStatus() const { return multicastStatus_; }
    QString relayMachinesInput() const { return relayMachinesInput_; }
    void setRelayMachinesInput(const QString& text);
    QString relayMachinesStatus() const { return relayMachinesStatus_; }
    Q_INVOKABLE void applyRelayMachines();
    QStringList parityLabels() const;
    int parityIndex() const;
    QString parityStatus() const;

    QString classroomPINInput() const { return classroomPINInput_; }
    void setClassroomPINInput(const QString& text);
    bool pinEnabled() const;
    bool tlsEnabled() const { return tlsEnabled_; }
    void setTLSEnabled(bool enabled);
    // A PIN is set and TLS is on: the badge.
    bool tlsActive() const;
    QString networkSecurityStatus() const { return networkSecurityStatus_; }
    QString pinStrengthText() const;
    QString pinWeakWarning() const;
    QString generatedClassroomKey() const { return generatedClassroomKey_; }
    QString teacherFingerprint() const;
    QString teacherPublicKey() const;
    bool hasAdminPassword() const;
    QString oldQuitPass() const { return oldQuitPass_; }
    void setOldQuitPass(const QString& text);
    QString newQuitPass() const { return newQuitPass_; }
    void setNewQuitPass(const QString& text);
    QString quitPassError() const { return quitPassError_; }
    bool canSubmitAdminPassword() const;

    QString probeRateText() const { return probeRateText_; }
    void setProbeRateText(const QString& text);
    QString probeMaxRateText() const { return probeMaxRateText_; }
    void setProbeMaxRateText(const QString& text);
    QString probeStageText() const { return probeStageText_; }
    void setProbeStageText(const QString& text);
    bool probeRunning() const;
    QVariantList probeResults() const;

    QObject* stress() const;
    QObject* about() const;
    StressDashboardModel& stressDashboard() const { return *stress_; }
    AboutCardModel& aboutCard() const { return *about_; }
    // The login item the switch drives; the user's own unless a test gives another.
    void useLoginStartManager(platform::LoginStartManager manager);

    // --- tools tab ------------------------------------------------------------------------------
    // The slider was let go: one command with the level it shows.
    Q_INVOKABLE void releaseBrightness();
    Q_INVOKABLE void chooseBrightnessPreset(double level);
    Q_INVOKABLE void pushLaunch();
    Q_INVOKABLE void chooseLaunchPreset(const QString& id);
    Q_INVOKABLE void askShutdown();
    Q_INVOKABLE void answerShutdown(bool confirmed);
    Q_INVOKABLE void askRestart();
    Q_INVOKABLE void answerRestart(bool confirmed);
    Q_INVOKABLE void askWipe();
    // Does nothing unless the typed text is exactly the confirmation word.
    Q_INVOKABLE void confirmWipe();
    Q_INVOKABLE void cancelWipe();

    // --- settings tab ---------------------------------------------------------------------------
    Q_INVOKABLE void save();
    Q_INVOKABLE void setAutoStart(bool enabled);
    Q_INVOKABLE void chooseTransport(int index);
    Q_INVOKABLE void applyMulticastGroup();
    Q_INVOKABLE void resetMulticastGroup();
    // Stores the choice; a running multicast broadcast takes it from its next frame.
    Q_INVOKABLE void chooseParity(int index);
    Q_INVOKABLE void applyPIN();
    Q_INVOKABLE void clearPIN();
    Q_INVOKABLE void generateClassroomKey();
    Q_INVOKABLE void submitAdminPassword();
    Q_INVOKABLE void toggleProbe();

  Q_SIGNALS:
    void brightnessChanged();
    void launchBundleIDChanged();
    void alertsChanged();
    void wipeConfirmTextChanged();
    void showSaveSuccessChanged();
    void autoStartChanged();
    void transportChanged();
    void multicastChanged();
    void relayMachinesChanged();
    void parityChanged();
    void securityChanged();
    void adminPasswordChanged();
    void probeTextsChanged();
    void probeChanged();

  private:
    void log(const std::string& line);
    void setNetworkSecurityStatus(const std::string& status);

    std::shared_ptr<app::TeacherViewModel> controller_;
    runtime::SettingsStore& settings_;
    runtime::MainLoop& loop_;
    std::unique_ptr<StressDashboardModel> stress_;
    std::unique_ptr<AboutCardModel> about_;
    std::unique_ptr<platform::LoginStartManager> loginStart_;
    std::uint64_t peersConnection_ = 0;
    std::uint64_t probeConnection_ = 0;
    std::uint64_t parityConnection_ = 0;
    runtime::TimerHandle saveTimer_;

    double brightness_ = 1.0;
    QString launchBundleID_;
    bool showingShutdownAlert_ = false;
    bool showingRestartAlert_ = false;
    bool showingWipeConfirm_ = false;
    QString wipeConfirmText_;
    bool showSaveSuccess_ = false;
    QString autoStartError_;
    QString multicastGroupInput_;
    QString multicastStatus_;
    QString relayMachinesInput_;
    QString relayMachinesStatus_;
    QString classroomPINInput_;
    bool tlsEnabled_ = false;
    QString networkSecurityStatus_;
    QString generatedClassroomKey_;
    QString oldQuitPass_;
    QString newQuitPass_;
    QString quitPassError_;
    QString probeRateText_;
    QString probeMaxRateText_;
    QString probeStageText_;
};

}  // namespace kalvora::ui
