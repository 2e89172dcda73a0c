/*
 * Backs the settings and tools tabs in QML. Setters store what a control edits and emit their
 * change signal only when the value differs. The apply, choose and send methods then write to the
 * SettingsStore or forward to the TeacherViewModel, setting a status text and often logging
 * through the controller. Three controller signals are forwarded as Qt signals: they are connected
 * in the constructor and disconnected in the destructor. Confirmation dialogs are flag pairs,
 * where ask sets the flag and answer acts only while it is set.
 */
#include "ui/SettingsBridge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <QVariantMap>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <utility>
#include <vector>

#include "admin/QuitGuard.hpp"
#include "app/ConsoleIdentity.hpp"
#include "app/DeviceLimit.hpp"
#include "app/TeacherViewModel.hpp"
#include "distribution/MulticastTransport.hpp"
#include "platform/linux/LoginStartManager.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "protocol/ClassroomKey.hpp"
#include "runtime/NumberText.hpp"
#include "runtime/ProcessArguments.hpp"
#include "runtime/SettingsStore.hpp"
#include "ui/AboutCardModel.hpp"
#include "ui/StressDashboardModel.hpp"

namespace kalvora::ui {

namespace {

// The explicit length lets the view be any slice, with no terminating null needed.
QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
// QString::toStdString gives UTF-8, the same encoding `q` reads back.
std::string s(const QString& text) {
    return text.toStdString();
}

// launchPresets turns each entry into a {label, id} map for QML.
struct LaunchPreset {
    const char* label;
    const char* desktopID;
};
// Desktop-file IDs without ".desktop"; the student program maps each to its entry.
constexpr LaunchPreset launchPresetList[] = {
    {"Firefox", "firefox-esr"},         {"Impress", "libreoffice-impress"},
    {"Writer", "libreoffice-writer"},   {"VS Code", "code"},
    {"Terminal", "org.gnome.Terminal"},
};
// The launch field starts on the first preset's ID.
constexpr std::string_view initialLaunchID = "firefox-esr";

struct BrightnessPreset {
    const char* label;
    double level;
};
// Levels are fractions of full brightness; percentText shows them, for example 0.75 → "75%".
constexpr BrightnessPreset brightnessPresetList[] = {
    {"100%", 1.0}, {"75%", 0.75}, {"50%", 0.5}, {"25%", 0.25}};

constexpr std::string_view saveLogLine = "設定已成功儲存";
constexpr std::string_view multicastInvalid =
    "⚠️ 請輸入有效的 IPv4 組播位址（224.x.x.x – 239.x.x.x）";
constexpr std::string_view multicastAppliedPrefix = "✓ 已套用組播群組：";
constexpr std::string_view multicastAppliedSuffix = "（重啟廣播後生效）";
constexpr std::string_view multicastAppliedLogPrefix = "組播群組已更新為 ";
constexpr std::string_view multicastResetStatus = "✓ 已恢復預設群組 239.255.42.99";
constexpr std::string_view multicastResetLog = "組播群組已重設為預設值 239.255.42.99";
// A store that cannot reach the disk must not be reported as applied.
constexpr std::string_view multicastNotSaved =
    "⚠️ 無法儲存組播群組設定，目前群組未變更";
constexpr std::string_view pinApplied = "✓ 已套用教室 PIN（重新連線後全面生效）";
constexpr std::string_view pinClearedByApply = "✓ 已清除教室 PIN，切回相容模式";
constexpr std::string_view pinAndTLSOff = "✓ 已關閉教室 PIN 與 TLS 加密";
constexpr std::string_view tlsOn = "✓ 已啟用 TLS-PSK 傳輸加密（新連線自動升級 wss://）";
constexpr std::string_view tlsOff = "✓ 已關閉 TLS 傳輸加密";
constexpr std::string_view securityNotSaved =
    "⚠️ 無法儲存安全設定，請檢查設定檔的寫入權限";
constexpr std::string_view adminPasswordPushed = "已成功更新並廣播管理員密碼";
// Stored here but no connected machine got it: saying "broadcast" would be untrue.
constexpr std::string_view adminPasswordNotPushed =
    "⚠️ 已更新本機管理員密碼，但沒有學生端收到";
constexpr std::string_view autoStartFailedPrefix = "自動啟動設定失敗：";

}  // namespace

// stress_ and about_ are built from the member controller_, because the parameter has already been
// moved from.
SettingsBridge::SettingsBridge(std::shared_ptr<app::TeacherViewModel> controller,
                               runtime::SettingsStore& settings, runtime::MainLoop& loop,
                               QObject* parent)
    : QObject(parent),
      controller_(std::move(controller)),
      settings_(settings),
      loop_(loop),
      stress_(std::make_unique<StressDashboardModel>(controller_)),
      about_(std::make_unique<AboutCardModel>(controller_, settings_)),
      loginStart_(std::make_unique<platform::LoginStartManager>()),
      launchBundleID_(q(initialLaunchID)),
      // The group the sender will use: the stored one, else the default.
      multicastGroupInput_(q(distribution::MulticastTransport::groupFromSetting(
          settings_.string(distribution::MulticastTransport::groupSettingKey)))),
      probeRateText_(QStringLiteral("2")),
      probeMaxRateText_(QStringLiteral("16")),
      probeStageText_(QStringLiteral("8")) {
    // The PIN and TLS fields start from what ClassroomAuth derives from the process arguments
    // together with the store. No PIN leaves the field empty.
    const auto arguments = runtime::processArguments();
    classroomPINInput_ =
        q(protocol::ClassroomAuth::classroomPIN(arguments, settings_).value_or(std::string()));
    tlsEnabled_ = protocol::ClassroomAuth::isTLSEnabled(arguments, settings_);
    // Example: relays {"pc01", "pc02"} become "pc01, pc02", the text applyRelayMachines hands back
    // to the controller.
    QStringList relays;
    for (const auto& name : controller_->relayMachines())
        relays << q(name);
    relayMachinesInput_ = relays.join(QStringLiteral(", "));
    // The callbacks capture `this`; the destructor disconnects them so the controller never calls
    // into a destroyed bridge.
    peersConnection_ = controller_->peersChanged.connect([this] { Q_EMIT transportChanged(); });
    probeConnection_ = controller_->probeResultsChanged.connect([this] { Q_EMIT probeChanged(); });
    parityConnection_ = controller_->parityChanged.connect([this] { Q_EMIT parityChanged(); });
}

SettingsBridge::~SettingsBridge() {
    // The pending save-confirmation task captures `this`, so it is cancelled before anything else
    // is torn down.
    saveTimer_.cancel();
    controller_->peersChanged.disconnect(peersConnection_);
    controller_->probeResultsChanged.disconnect(probeConnection_);
    controller_->parityChanged.disconnect(parityConnection_);
}

// Every status this bridge logs goes into the controller's activity log.
void SettingsBridge::log(const std::string& line) {
    controller_->appendLog(line);
}

// Handed to QML as a plain QObject; the bridge keeps ownership through the unique_ptr.
QObject* SettingsBridge::stress() const {
    return stress_.get();
}
QObject* SettingsBridge::about() const {
    return about_.get();
}

// --- tools tab
// -------------------------------------------------------------------------------------

QString SettingsBridge::percentText(double level) {
    // The bias keeps a level such as 0.29 (28.999… in binary) from reading one percent low.
    const double percent = std::floor(level * 100.0 + 1e-9);
    // Example: 0.29 × 100 = 28.999999999999996, plus 1e-9 floors to 29, so "29%"; 1.0 gives
    // "100%".
    return QString::number(static_cast<long long>(percent)) + QLatin1Char('%');
}

// NaN and infinity are ignored. Only the local value moves; nothing reaches the students until
// releaseBrightness or a preset sends it.
void SettingsBridge::setBrightness(double level) {
    if (!std::isfinite(level) || level == brightness_)
        return;
    brightness_ = level;
    Q_EMIT brightnessChanged();
}

void SettingsBridge::releaseBrightness() {
    controller_->sendBrightness(brightness_);
}

// A preset both moves the local value and sends it at once.
void SettingsBridge::chooseBrightnessPreset(double level) {
    setBrightness(level);
    controller_->sendBrightness(level);
}

void SettingsBridge::setLaunchBundleID(const QString& id) {
    if (id == launchBundleID_)
        return;
    launchBundleID_ = id;
    Q_EMIT launchBundleIDChanged();
}

// Sends whatever ID the field holds, typed or chosen, without checking it against the presets.
void SettingsBridge::pushLaunch() {
    controller_->sendLaunchApp(s(launchBundleID_));
}

void SettingsBridge::chooseLaunchPreset(const QString& id) {
    setLaunchBundleID(id);
    controller_->sendLaunchApp(s(id));
}

// Rebuilt from the constant table on every read.
QVariantList SettingsBridge::launchPresets() const {
    QVariantList list;
    for (const auto& preset : launchPresetList) {
        list.push_back(QVariantMap{{QStringLiteral("label"), QString::fromUtf8(preset.label)},
                                   {QStringLiteral("id"), QString::fromUtf8(preset.desktopID)}});
    }
    return list;
}

QVariantList SettingsBridge::brightnessPresets() const {
    QVariantList list;
    for (const auto& preset : brightnessPresetList) {
        list.push_back(QVariantMap{{QStringLiteral("label"), QString::fromUtf8(preset.label)},
                                   {QStringLiteral("level"), preset.level}});
    }
    return list;
}

void SettingsBridge::askShutdown() {
    showingShutdownAlert_ = true;
    Q_EMIT alertsChanged();
}

// Ignored unless the dialog is open, so a second answer or a stray call sends nothing.
void SettingsBridge::answerShutdown(bool confirmed) {
    if (!showingShutdownAlert_)
        return;
    showingShutdownAlert_ = false;
    Q_EMIT alertsChanged();
    if (confirmed)
        controller_->sendShutdown();
}

void SettingsBridge::askRestart() {
    showingRestartAlert_ = true;
    Q_EMIT alertsChanged();
}

void SettingsBridge::answerRestart(bool confirmed) {
    if (!showingRestartAlert_)
        return;
    showingRestartAlert_ = false;
    Q_EMIT alertsChanged();
    if (confirmed)
        controller_->sendRestart();
}

void SettingsBridge::askWipe() {
    showingWipeConfirm_ = true;
    Q_EMIT alertsChanged();
}

void SettingsBridge::setWipeConfirmText(const QString& text) {
    if (text == wipeConfirmText_)
        return;
    wipeConfirmText_ = text;
    Q_EMIT wipeConfirmTextChanged();
}

// An exact, case-sensitive match with no trimming.
bool SettingsBridge::canConfirmWipe() const {
    return wipeConfirmText_ == q(wipeConfirmWord);
}

// Needs both the open dialog and the exact word; cancelWipe then clears the word and closes the
// dialog.
void SettingsBridge::confirmWipe() {
    if (!showingWipeConfirm_ || !canConfirmWipe())
        return;
    controller_->sendDeleteAllFiles();
    cancelWipe();
}

void SettingsBridge::cancelWipe() {
    // Every wipe needs a fresh entry of the word.
    setWipeConfirmText(QString());
    // The text is cleared even when no dialog is open.
    if (!showingWipeConfirm_)
        return;
    showingWipeConfirm_ = false;
    Q_EMIT alertsChanged();
}

// --- save, general, transport
// ----------------------------------------------------------------------

void SettingsBridge::save() {
    // Every control applies its change at once; this only confirms.
    saveTimer_.cancel();
    // Emits only when turning on; each save restarts the timer, so the banner lasts
    // saveConfirmationSeconds after the last save.
    if (!showSaveSuccess_) {
        showSaveSuccess_ = true;
        Q_EMIT showSaveSuccessChanged();
    }
    log(std::string(saveLogLine));
    // The handle is kept so that the next save or the destructor can cancel this task.
    saveTimer_ = loop_.postAfter(saveConfirmationSeconds, [this] {
        showSaveSuccess_ = false;
        Q_EMIT showSaveSuccessChanged();
    });
}

// Asked of the manager on every read, never cached.
bool SettingsBridge::autoStartEnabled() const {
    return loginStart_->isEnabled();
}

// Emits so that the switch re-reads its state from the new manager.
void SettingsBridge::useLoginStartManager(platform::LoginStartManager manager) {
    loginStart_ = std::make_unique<platform::LoginStartManager>(std::move(manager));
    Q_EMIT autoStartChanged();
}

void SettingsBridge::setAutoStart(bool enabled) {
    // The previous error is cleared on every toggle; disabling records no error.
    autoStartError_.clear();
    if (enabled) {
        if (const auto error = loginStart_->enable()) {
            autoStartError_ = q(autoStartFailedPrefix) + q(error->description);
        }
    } else {
        loginStart_->disable();
    }
    // The switch shows whether the unit file exists, whatever was asked.
    Q_EMIT autoStartChanged();
}

QStringList SettingsBridge::transportLabels() const {
    QStringList labels;
    for (const auto mode : app::allTransportModes)
        labels.push_back(q(app::label(mode)));
    return labels;
}

// Position of the stored mode in allTransportModes, the same order transportLabels lists.
int SettingsBridge::transportIndex() const {
    const auto current = app::DeviceLimit::transportMode(settings_);
    const auto it =
        std::find(app::allTransportModes.begin(), app::allTransportModes.end(), current);
    return static_cast<int>(it - app::allTransportModes.begin());
}

// Based on the number of peers connected right now.
QString SettingsBridge::transportRecommendation() const {
    return q(
        app::DeviceLimit::transportRecommendation(static_cast<int>(controller_->peers().size())));
}

// Out-of-range indexes and the mode already stored do nothing, so re-sending the current index
// does not restart a broadcast.
void SettingsBridge::chooseTransport(int index) {
    if (index < 0 || index >= static_cast<int>(app::allTransportModes.size()))
        return;
    const auto mode = app::allTransportModes[static_cast<std::size_t>(index)];
    if (mode == app::DeviceLimit::transportMode(settings_))
        return;
    // Stores the choice, logs it and restarts a running broadcast on it.
    controller_->setTransportMode(mode);
    Q_EMIT transportChanged();
}

// --- multicast parity

QStringList SettingsBridge::parityLabels() const {
    QStringList labels;
    for (const auto choice : distribution::ParitySetting::allChoices)
        labels.push_back(q(distribution::ParitySetting::label(choice)));
    return labels;
}

int SettingsBridge::parityIndex() const {
    const auto current = controller_->parityChoice();
    const auto& all = distribution::ParitySetting::allChoices;
    return static_cast<int>(std::find(std::begin(all), std::end(all), current) - std::begin(all));
}

// A fixed choice shows only the layout. Automatic also shows the estimated loss with one decimal,
// for example 0.034 → "3.4%".
QString SettingsBridge::parityStatus() const {
    const std::string layout = distribution::ParitySetting::layoutText(controller_->parityLayout());
    if (controller_->parityChoice() != distribution::ParityChoice::automatic)
        return q("目前送出 " + layout + "（固定）");
    char loss[32];
    std::snprintf(loss, sizeof loss, "%.1f%%", controller_->estimatedMulticastLoss() * 100);
    return q("目前送出 " + layout + "（估計遺失率 " + loss + "）");
}

// No comparison with the current choice, so choosing the same index stores it again.
void SettingsBridge::chooseParity(int index) {
    const auto& all = distribution::ParitySetting::allChoices;
    if (index < 0 || index >= static_cast<int>(std::size(all)))
        return;
    // Stores it, logs it and hands it to a running multicast stream.
    controller_->setParityChoice(all[static_cast<std::size_t>(index)]);
    Q_EMIT parityChanged();
}

// --- multicast group
// -------------------------------------------------------------------------------

std::optional<std::string> SettingsBridge::multicastGroupFromText(std::string_view text) {
    return distribution::MulticastTransport::groupFromText(text);
}

void SettingsBridge::setMulticastGroupInput(const QString& text) {
    if (text == multicastGroupInput_)
        return;
    multicastGroupInput_ = text;
    Q_EMIT multicastChanged();
}

// The typed text is trimmed before parsing; an invalid group only sets the status, and the store
// is untouched.
void SettingsBridge::applyMulticastGroup() {
    const std::string typed = s(multicastGroupInput_);
    const auto group = multicastGroupFromText(runtime::trimmed(typed));
    if (!group) {
        multicastStatus_ = q(multicastInvalid);
        Q_EMIT multicastChanged();
        return;
    }
    // Stored in dotted-quad form: the sender and the students read the group strictly, so a short
    // form such as "239.1" must not reach them as text they would refuse.
    if (!settings_.setString(distribution::MulticastTransport::groupSettingKey, *group)) {
        // The field keeps the typed text while the status says the group stayed as it was.
        multicastStatus_ = q(multicastNotSaved);
        Q_EMIT multicastChanged();
        return;
    }
    multicastStatus_ = q(multicastAppliedPrefix) + q(*group) + q(multicastAppliedSuffix);
    Q_EMIT multicastChanged();
    log(std::string(multicastAppliedLogPrefix) + *group);
}

void SettingsBridge::setRelayMachinesInput(const QString& text) {
    if (text == relayMachinesInput_)
        return;
    relayMachinesInput_ = text;
    Q_EMIT relayMachinesChanged();
}

void SettingsBridge::applyRelayMachines() {
    // The controller parses the text; on success the status counts the names it kept, which need
    // not match what was typed.
    if (!controller_->setRelayMachines(s(relayMachinesInput_))) {
        relayMachinesStatus_ = QStringLiteral("⚠️ 無法儲存設定");
    } else {
        const auto named = controller_->relayMachines();
        relayMachinesStatus_ =
            named.empty() ? QStringLiteral("✓ 不使用中繼：每台學生機直接接收")
                          : QStringLiteral("✓ 已套用：%1 台電腦可擔任中繼").arg(named.size());
    }
    Q_EMIT relayMachinesChanged();
}

void SettingsBridge::resetMulticastGroup() {
    // Removing the key makes the sender fall back to the default. The field shows the default only
    // when the removal succeeded.
    if (!settings_.remove(distribution::MulticastTransport::groupSettingKey)) {
        multicastStatus_ = q(multicastNotSaved);
        Q_EMIT multicastChanged();
        return;
    }
    multicastGroupInput_ = q(distribution::MulticastTransport::defaultGroup);
    multicastStatus_ = q(multicastResetStatus);
    Q_EMIT multicastChanged();
    log(std::string(multicastResetLog));
}

// --- classroom PIN and TLS
// -------------------------------------------------------------------------

bool SettingsBridge::pinEnabled() const {
    // Re-evaluated on every read from the process arguments and the store, not from
    // classroomPINInput_.
    return protocol::ClassroomAuth::classroomPIN(runtime::processArguments(), settings_)
        .has_value();
}

bool SettingsBridge::tlsActive() const {
    return protocol::ClassroomAuth::isTLSEnabled(runtime::processArguments(), settings_);
}

void SettingsBridge::setClassroomPINInput(const QString& text) {
    if (text == classroomPINInput_)
        return;
    classroomPINInput_ = text;
    // Typing anything else forgets the generated key, so generatedClassroomKey_ is set only while
    // the field still shows it.
    if (text != generatedClassroomKey_)
        generatedClassroomKey_.clear();
    Q_EMIT securityChanged();
}

QString SettingsBridge::pinStrengthText() const {
    const std::string typed = s(classroomPINInput_);
    const std::string_view pin = runtime::trimmed(typed);
    // A blank PIN gives empty text, so the strength line shows nothing.
    if (pin.empty())
        return {};
    return q("以每秒 10 億次離線猜測，試遍需" + protocol::ClassroomKey::guessCostText(pin));
}

QString SettingsBridge::pinWeakWarning() const {
    const std::string typed = s(classroomPINInput_);
    const std::string_view pin = runtime::trimmed(typed);
    if (pin.empty())
        return {};
    return q(protocol::ClassroomKey::weakPinWarning(pin).value_or(std::string()));
}

QString SettingsBridge::teacherFingerprint() const {
    const auto identity = app::ConsoleIdentity::summary();
    // Without an identity, the text names the problem in parentheses instead of a fingerprint.
    return q(identity.available ? identity.fingerprint : "無（" + identity.problem + "）");
}

QString SettingsBridge::teacherPublicKey() const {
    return q(app::ConsoleIdentity::summary().publicKeyText);
}

void SettingsBridge::generateClassroomKey() {
    const std::string key = protocol::ClassroomKey::generateClassroomKey();
    // An empty key means no random bytes were available; the status is set and logged, and the
    // field is left as it was.
    if (key.empty())
        return setNetworkSecurityStatus(
            "⚠️ 無法取得安全的隨機數，未產生教室金鑰");
    // Only filled in: the key takes effect when the teacher applies it, as a typed PIN does.
    generatedClassroomKey_ = q(key);
    classroomPINInput_ = generatedClassroomKey_;
    Q_EMIT securityChanged();
}

void SettingsBridge::setNetworkSecurityStatus(const std::string& status) {
    networkSecurityStatus_ = q(status);
    Q_EMIT securityChanged();
    // Every security status also goes into the activity log.
    log(status);
}

void SettingsBridge::applyPIN() {
    const std::string typed = s(classroomPINInput_);
    const std::string_view pin = runtime::trimmed(typed);
    namespace auth = protocol::ClassroomAuth;
    // A non-blank PIN is stored trimmed. tlsEnabled_ is then re-read from ClassroomAuth rather
    // than set here.
    if (!pin.empty()) {
        if (!auth::setClassroomPIN(std::string(pin), settings_)) {
            return setNetworkSecurityStatus(std::string(securityNotSaved));
        }
        // With a PIN and no stored choice, TLS is on: the switch shows what connections will do.
        tlsEnabled_ = auth::isTLSEnabled(runtime::processArguments(), settings_);
        return setNetworkSecurityStatus(std::string(pinApplied));
    }
    // A blank field clears the PIN and stores TLS off. The && skips the TLS write if the PIN write
    // failed; the switch shows off either way.
    const bool stored = auth::setClassroomPIN(std::nullopt, settings_) &&
                        settings_.setBool(auth::tlsSettingKey, false);
    tlsEnabled_ = false;
    setNetworkSecurityStatus(std::string(stored ? pinClearedByApply : securityNotSaved));
}

void SettingsBridge::clearPIN() {
    namespace auth = protocol::ClassroomAuth;
    // The in-memory fields are cleared whether or not the store writes succeed.
    classroomPINInput_.clear();
    generatedClassroomKey_.clear();
    tlsEnabled_ = false;
    const bool stored = auth::setClassroomPIN(std::nullopt, settings_) &&
                        settings_.setBool(auth::tlsSettingKey, false);
    setNetworkSecurityStatus(std::string(stored ? pinAndTLSOff : securityNotSaved));
}

void SettingsBridge::setTLSEnabled(bool enabled) {
    if (!pinEnabled()) {
        // The switch is disabled without a PIN; a write from elsewhere changes nothing.
        Q_EMIT securityChanged();
        return;
    }
    // On a failed write, tlsEnabled_ keeps its old value and only the status changes.
    if (!settings_.setBool(protocol::ClassroomAuth::tlsSettingKey, enabled)) {
        return setNetworkSecurityStatus(std::string(securityNotSaved));
    }
    tlsEnabled_ = enabled;
    setNetworkSecurityStatus(std::string(enabled ? tlsOn : tlsOff));
}

// --- administrator password
// ------------------------------------------------------------------------

bool SettingsBridge::hasAdminPassword() const {
    return admin::QuitGuard::hasPassword(settings_);
}

void SettingsBridge::setOldQuitPass(const QString& text) {
    if (text == oldQuitPass_)
        return;
    oldQuitPass_ = text;
    Q_EMIT adminPasswordChanged();
}

void SettingsBridge::setNewQuitPass(const QString& text) {
    if (text == newQuitPass_)
        return;
    newQuitPass_ = text;
    Q_EMIT adminPasswordChanged();
}

bool SettingsBridge::canSubmitAdminPassword() const {
    // The submit button is enabled only when QuitGuard's perceived character count of the new text
    // reaches adminPasswordFieldMinimum.
    return static_cast<int>(admin::QuitGuard::perceivedCharacterCount(s(newQuitPass_))) >=
           adminPasswordFieldMinimum;
}

void SettingsBridge::submitAdminPassword() {
    if (!canSubmitAdminPassword())
        return;
    quitPassError_.clear();
    const std::string password = s(newQuitPass_);
    std::optional<std::string> old;
    // The old password is passed only when one is stored; a first password goes with nullopt.
    if (admin::QuitGuard::hasPassword(settings_))
        old = s(oldQuitPass_);
    if (const auto error = admin::QuitGuard::setPassword(settings_, password, old)) {
        // Both fields keep their text so the teacher can correct one of them.
        quitPassError_ = q(admin::QuitGuard::description(*error));
        Q_EMIT adminPasswordChanged();
        return;
    }
    // Returns how many machines were reached. The fields are cleared only after the local store
    // accepted the password.
    const std::size_t reached = controller_->sendSetAdminPassword(password);
    oldQuitPass_.clear();
    newQuitPass_.clear();
    Q_EMIT adminPasswordChanged();
    log(std::string(reached > 0 ? adminPasswordPushed : adminPasswordNotPushed));
}

// --- probe
// -----------------------------------------------------------------------------------------

double SettingsBridge::probeNumber(const QString& text, double fallback) {
    // Unparsable or non-finite text falls back; for example "abc" for the rate gives
    // probeRateFallback.
    const auto value = runtime::parseDouble(s(text));
    return value && std::isfinite(*value) ? *value : fallback;
}

void SettingsBridge::setProbeRateText(const QString& text) {
    if (text == probeRateText_)
        return;
    probeRateText_ = text;
    Q_EMIT probeTextsChanged();
}

void SettingsBridge::setProbeMaxRateText(const QString& text) {
    if (text == probeMaxRateText_)
        return;
    probeMaxRateText_ = text;
    Q_EMIT probeTextsChanged();
}

void SettingsBridge::setProbeStageText(const QString& text) {
    if (text == probeStageText_)
        return;
    probeStageText_ = text;
    Q_EMIT probeTextsChanged();
}

bool SettingsBridge::probeRunning() const {
    return controller_->probeRunning();
}

QVariantList SettingsBridge::probeResults() const {
    std::vector<std::pair<QString, QString>> rows;
    for (const auto& [name, report] : controller_->probeResults())
        rows.emplace_back(q(name), q(report));
    // QString::compare is case-sensitive code-unit order, giving the rows a stable order across
    // refreshes, whatever order the controller keeps them in.
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return QString::compare(a.first, b.first) < 0; });
    QVariantList list;
    for (const auto& [name, report] : rows) {
        list.push_back(
            QVariantMap{{QStringLiteral("name"), name}, {QStringLiteral("report"), report}});
    }
    return list;
}

void SettingsBridge::toggleProbe() {
    if (controller_->probeRunning()) {
        controller_->stopMulticastProbe();
    } else {
        // The three texts are read on each start; the step is always the constant probeStep.
        controller_->startMulticastProbe(probeNumber(probeRateText_, probeRateFallback),
                                         probeNumber(probeMaxRateText_, probeMaxRateFallback),
                                         probeStep,
                                         probeNumber(probeStageText_, probeStageFallback));
    }
    // The controller announces through probeResultsChanged too; the button must follow even
    // when a start was refused.
    Q_EMIT probeChanged();
}

}  // namespace kalvora::ui
