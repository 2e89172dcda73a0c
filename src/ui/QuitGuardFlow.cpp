#include "ui/QuitGuardFlow.hpp"

#include "admin/QuitGuard.hpp"
#include "runtime/DiagLog.hpp"

namespace kalvora::ui {

QuitGuardFlow::QuitGuardFlow(runtime::SettingsStore& settings, std::function<void()> terminate,
                             QObject* parent)
    : QObject(parent), settings_(settings), terminate_(std::move(terminate)) {}

QString QuitGuardFlow::appName() const {
    return QString::fromUtf8(appNameText);
}

QString QuitGuardFlow::promptText() const {
    return QStringLiteral("「") + appName() +
           QStringLiteral(
               "」已啟用退出保護。\n請輸入密碼以允許退出。\n\n（系統關機 / 重新啟動不受此限制）");
}

QString QuitGuardFlow::notConfiguredHint() const {
    return QString::fromUtf8(notConfiguredHintText);
}

void QuitGuardFlow::setPrompting(bool prompting) {
    if (prompting_ == prompting)
        return;
    prompting_ = prompting;
    Q_EMIT promptingChanged();
}

void QuitGuardFlow::requestQuit() {
    if (admin::QuitGuard::isAuthorizedToQuit()) {
        finish();
        return;
    }
    if (prompting_)
        return;  // one prompt at a time; a second Ctrl+Q only brings it back
    if (admin::QuitGuard::hasPassword(settings_)) {
        setPrompting(true);
        Q_EMIT passwordPromptRequested();
    } else {
        Q_EMIT notConfigured();
    }
}

void QuitGuardFlow::submitPassword(const QString& password) {
    if (!prompting_)
        return;
    setPrompting(false);
    const QByteArray utf8 = password.toUtf8();
    if (admin::QuitGuard::verify(
            settings_, std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())))) {
        admin::QuitGuard::authorizeQuit();
        finish();
    } else {
        Q_EMIT wrongPassword();
    }
}

void QuitGuardFlow::cancelPrompt() {
    setPrompting(false);
}

void QuitGuardFlow::authorizeAndQuit() {
    admin::QuitGuard::authorizeQuit();
    finish();
}

void QuitGuardFlow::finish() {
    setPrompting(false);
    Q_EMIT quitApproved();
    if (terminate_)
        terminate_();
}

}  // namespace kalvora::ui
