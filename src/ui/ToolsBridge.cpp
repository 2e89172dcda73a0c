/*
 * Turns the controller's lock, tally and command state into the texts the tools cards show, and
 * passes the teacher's actions on to the controller. The constructor subscribes to the
 * controller's lockChanged and talliesChanged and keeps a disconnect closure for each, which the
 * destructor runs. A one-second timer re-emits lockChanged while a timed lock runs, so the
 * remaining-time text keeps moving. The typed message and address live here and are checked with
 * the protocol rules on each read.
 */
#include "ui/ToolsBridge.hpp"

#include <QUrl>
#include <QVariantMap>
#include <cmath>

#include "app/TeacherViewModel.hpp"
#include "protocol/ClassroomTools.hpp"

namespace kalvora::ui {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

ToolsBridge::ToolsBridge(std::shared_ptr<app::TeacherViewModel> controller, QObject* parent)
    : QObject(parent), controller_(std::move(controller)) {
    auto& c = *controller_;
    // lockSecondsLeft has a value only for a lock with a duration; for an unlimited lock or an
    // unlock the tick stops.
    const auto id = c.lockChanged.connect([this] {
        if (controller_->lockSecondsLeft())
            lockTick_.start();
        else
            lockTick_.stop();
        Q_EMIT lockChanged();
    });
    // The closure holds the controller by reference; controller_ keeps it alive until the
    // destructor runs these.
    disconnects_.push_back([&c, id] { c.lockChanged.disconnect(id); });
    const auto tallies = c.talliesChanged.connect([this] { Q_EMIT resultsChanged(); });
    disconnects_.push_back([&c, tallies] { c.talliesChanged.disconnect(tallies); });
    // The time left, once a second while a lock for a while runs.
    lockTick_.setInterval(1000);
    connect(&lockTick_, &QTimer::timeout, this, [this] {
        // Stops itself once no time is left, but still emits so the text goes empty.
        if (!controller_->lockSecondsLeft())
            lockTick_.stop();
        Q_EMIT lockChanged();
    });
}

ToolsBridge::~ToolsBridge() {
    for (auto& disconnect : disconnects_)
        disconnect();
}

void ToolsBridge::setLockMinutes(int minutes) {
    // Out-of-range values and repeats are ignored, so lockChanged fires only on a real change; 0
    // means until unlocked.
    if (minutes < 0 || minutes > protocol::maxTimedLockMinutes || minutes == lockMinutes_)
        return;
    lockMinutes_ = minutes;
    Q_EMIT lockChanged();
}

QVariantList ToolsBridge::lockChoices() const {
    // Entry 0 (until unlocked) comes first, then one entry for each duration in the controller's
    // list.
    QVariantList choices{QVariantMap{{"label", QStringLiteral("直到解鎖")}, {"minutes", 0}}};
    for (const int minutes : app::TeacherViewModel::lockMinuteChoices)
        choices.push_back(
            QVariantMap{{"label", QStringLiteral("%1 分鐘").arg(minutes)}, {"minutes", minutes}});
    return choices;
}

QString ToolsBridge::lockLeftText() const {
    const auto left = controller_->lockSecondsLeft();
    if (!left)
        return {};
    // Rounds up so the last part of a second still counts: 599.2 s gives 600, shown as "剩餘 10:00";
    // 61 s gives "1:01".
    const auto seconds = static_cast<long long>(std::ceil(*left));
    return QStringLiteral("剩餘 %1:%2")
        .arg(seconds / 60)
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

namespace {

// The line of the latest of these commands, or nothing before the first.
QString resultOf(const app::TeacherViewModel& controller,
                 std::initializer_list<protocol::CommandType> types) {
    const auto latest = controller.latestCommand(types);
    if (!latest)
        return {};
    // commandTally is dereferenced unchecked, so any command reported as latest must have a tally.
    const QString line = qs(app::TeacherViewModel::tallyLine(*controller.commandTally(*latest)));
    // A card for a single command needs no prefix.
    if (types.size() == 1)
        return line;
    // A card with several commands says which one the line is about.
    switch (*latest) {
        case protocol::CommandType::shutdown:
            return QStringLiteral("關機：") + line;
        case protocol::CommandType::restart:
            return QStringLiteral("重新啟動：") + line;
        case protocol::CommandType::logOff:
            return QStringLiteral("登出：") + line;
        case protocol::CommandType::openUrl:
            return QStringLiteral("網頁：") + line;
        // On the launch card, launchApp lands here and keeps the plain line, while openUrl is
        // prefixed.
        default:
            return line;
    }
}

}  // namespace

QString ToolsBridge::brightnessResult() const {
    return resultOf(*controller_, {protocol::CommandType::setBrightness});
}
QString ToolsBridge::launchResult() const {
    return resultOf(*controller_, {protocol::CommandType::launchApp, protocol::CommandType::openUrl});
}
QString ToolsBridge::messageResult() const {
    return resultOf(*controller_, {protocol::CommandType::showMessage});
}
QString ToolsBridge::powerResult() const {
    return resultOf(*controller_, {protocol::CommandType::shutdown, protocol::CommandType::restart,
                                   protocol::CommandType::logOff});
}
QString ToolsBridge::wipeResult() const {
    return resultOf(*controller_, {protocol::CommandType::deleteAllFiles});
}

void ToolsBridge::toggleLock() {
    if (controller_->isLocked())
        controller_->sendUnlock();
    else
        controller_->sendLockFor(lockMinutes_);
}

void ToolsBridge::setMessageText(const QString& text) {
    if (text == messageText_)
        return;
    messageText_ = text;
    Q_EMIT messageChanged();
}

QString ToolsBridge::messageStatus() const {
    // Text that is blank or only whitespace shows the zero count instead of a problem.
    if (messageText_.trimmed().isEmpty())
        return QStringLiteral("0 / %1").arg(protocol::ClassMessage::maxCharacters);
    if (const auto problem = protocol::messageProblem(messageText_.toStdString()))
        return qs(*problem);
    // Counts code points through UTF-32, so a Chinese character or one outside the BMP counts
    // once, where QString::size would count UTF-16 units.
    return QStringLiteral("%1 / %2")
        .arg(messageText_.toStdU32String().size())
        .arg(protocol::ClassMessage::maxCharacters);
}

bool ToolsBridge::canSendMessage() const {
    return !protocol::messageProblem(messageText_.toStdString());
}

void ToolsBridge::sendMessage() {
    // The text is cleared only when the controller accepts it; a refused message stays for
    // editing.
    if (controller_->sendMessage(messageText_.toStdString())) {
        messageText_.clear();
        Q_EMIT messageChanged();
    }
}

QString ToolsBridge::normalisedUrl(const QString& typed) {
    QString text = typed.trimmed();
    if (text.isEmpty())
        return text;
    // A bare host ("www.example.org") is what teachers type; "javascript:" and the like keep
    // their scheme and are refused by the check.
    if (!text.contains(QStringLiteral("://")) && !text.contains(QLatin1Char(':')))
        text.prepend(QStringLiteral("https://"));
    const QUrl url(text, QUrl::TolerantMode);
    // An invalid URL is returned as trimmed text, so the protocol check reports on it.
    if (!url.isValid())
        return text;
    // toEncoded percent-encodes spaces and non-ASCII characters, so its output is ASCII and
    // fromLatin1 loses nothing.
    return QString::fromLatin1(url.toEncoded());
}

void ToolsBridge::setUrlText(const QString& text) {
    if (text == urlText_)
        return;
    urlText_ = text;
    Q_EMIT urlChanged();
}

QString ToolsBridge::urlProblem() const {
    if (urlText_.trimmed().isEmpty())
        return {};
    const auto problem = protocol::webAddressProblem(normalisedUrl(urlText_).toStdString());
    return problem ? qs(*problem) : QString();
}

void ToolsBridge::openUrl() {
    // A refusal is the controller's line in the log, with the address as typed.
    const QString address = normalisedUrl(urlText_);
    // The normalised address is empty only when the typed text trims to nothing; the raw text is
    // sent then.
    controller_->sendOpenUrl((address.isEmpty() ? urlText_ : address).toStdString());
}

void ToolsBridge::askLogOff() {
    // Only shows the alert; the command is sent from answerLogOff.
    showingLogOffAlert_ = true;
    Q_EMIT alertsChanged();
}

void ToolsBridge::answerLogOff(bool confirmed) {
    showingLogOffAlert_ = false;
    Q_EMIT alertsChanged();
    // The alert closes whatever the answer; log-off is sent only on confirmation.
    if (confirmed)
        controller_->sendLogOff();
}

void ToolsBridge::wake() {
    controller_->wakeSelected();
}

}  // namespace kalvora::ui
