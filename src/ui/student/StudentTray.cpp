/*
 * Keeps the student's panel icon, tooltip and menu in step with three states: connection to a
 * teacher, being watched, and being shown to the class. Each setter stores its state and calls
 * refresh, which redraws the icon and tooltip and rebuilds the menu; the menu is also rebuilt just
 * before it opens. The menu's quit item leads either to a notice, when no administrator password
 * is set, or to a non-modal password prompt. submitPassword checks the typed text through the
 * hooks and calls quitApproved only on success. QPointer fields track the open dialogs, so at most
 * one prompt and one notice exist at a time.
 */
#include "ui/student/StudentTray.hpp"

#include <QAction>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "runtime/DiagLog.hpp"

namespace kalvora::ui {

namespace {

// A monitor with a dot: green while a teacher is connected, grey otherwise, readable at the
// panel's 16–24 px.
QIcon makeIcon(const QColor& dot) {
    // Drawn at 64 px so the panel scales it down rather than up: a 52×36 outlined monitor on a
    // stand, and a filled dot of radius 12 in the lower right corner.
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::white, 5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(6, 8, 52, 36), 4, 4);
    painter.drawLine(QPointF(32, 44), QPointF(32, 54));
    painter.drawLine(QPointF(20, 56), QPointF(44, 56));
    painter.setPen(Qt::NoPen);
    painter.setBrush(dot);
    painter.drawEllipse(QPointF(48, 48), 12, 12);
    painter.end();
    return QIcon(pixmap);
}

}  // namespace

StudentTray::StudentTray(student::StudentDesktopHooks hooks, std::function<void()> quitApproved,
                         QObject* parent)
    : QObject(parent),
      hooks_(std::move(hooks)),
      quitApproved_(std::move(quitApproved)),
      menu_(std::make_unique<QMenu>()),
      connectedIcon_(makeIcon(QColor(52, 199, 89))),
      disconnectedIcon_(makeIcon(QColor(142, 142, 147))) {
    // Rebuilding on aboutToShow means the menu always shows the current status, even if no setter
    // ran since the last rebuild.
    connect(menu_.get(), &QMenu::aboutToShow, this, &StudentTray::rebuild);
    rebuild();
}

StudentTray::~StudentTray() {
    if (tray_ != nullptr)
        tray_->hide();
    // The QPointers are null if a dialog already closed and deleted itself, so only a dialog that
    // is still open is deleted here.
    delete prompt_.data();
    delete notice_.data();
}

bool StudentTray::install() {
    if (tray_ == nullptr) {
        // Shown even without a panel yet: at login the program may start before the panel, and
        // Qt docks the icon once a tray appears.
        tray_ = new QSystemTrayIcon(icon(), this);
        tray_->setToolTip(panelToolTip());
        tray_->setContextMenu(menu_.get());
        tray_->show();
    }
    // Checked on every call, so a later call reports a panel that has appeared since.
    return QSystemTrayIcon::isSystemTrayAvailable();
}

QRect StudentTray::iconGeometry() const {
    return tray_ != nullptr ? tray_->geometry() : QRect();
}

void StudentTray::setTeacherConnected(bool connected, const QString& detail) {
    connected_ = connected;
    detail_ = detail;
    refresh();
}

void StudentTray::setWatched(bool watched) {
    setNotice(watched_, watched, watchedText);
}

void StudentTray::setShownToClass(bool shown) {
    setNotice(shown_, shown, shownText);
}

void StudentTray::setNotice(bool& flag, bool on, const char* text) {
    // A repeated value changes nothing, so the balloon message is shown only when the state
    // actually changes.
    if (flag == on)
        return;
    flag = on;
    refresh();
    // Said once where the student looks, not only in a menu nobody opens.
    if (on && tray_ != nullptr && QSystemTrayIcon::supportsMessages())
        tray_->showMessage(QString::fromUtf8(appNameText), QString::fromUtf8(text),
                           QSystemTrayIcon::Information, 4000);
}

QStringList StudentTray::notices() const {
    QStringList lines;
    if (watched_)
        lines.append(QString::fromUtf8(watchedText));
    if (shown_)
        lines.append(QString::fromUtf8(shownText));
    return lines;
}

QString StudentTray::statusText() const {
    if (connected_) {
        // For example, connected with detail "Room 3" gives "已連線老師：Room 3", and disconnected with
        // detail "timeout" gives "未連線老師（timeout）".
        return detail_.isEmpty() ? QStringLiteral("已連線老師")
                                 : QStringLiteral("已連線老師：") + detail_;
    }
    return detail_.isEmpty() ? QStringLiteral("未連線老師")
                             : QStringLiteral("未連線老師（") + detail_ + QStringLiteral("）");
}

QString StudentTray::toolTip() const {
    return (QStringList{QString::fromUtf8(appNameText), statusText()} + notices()).join(QLatin1Char('\n'));
}

QString StudentTray::panelToolTip() const {
    // The detail is the teacher's own name or host: as rich text with everything escaped, so a
    // name that looks like markup is shown as written instead of being interpreted.
    QStringList lines;
    for (const QString& line : QStringList{QString::fromUtf8(appNameText), statusText()} + notices())
        lines.append(line.toHtmlEscaped());
    return QStringLiteral("<qt>") + lines.join(QStringLiteral("<br>")) + QStringLiteral("</qt>");
}

void StudentTray::refresh() {
    if (tray_ != nullptr) {
        tray_->setIcon(icon());
        tray_->setToolTip(panelToolTip());
    }
    rebuild();
}

void StudentTray::rebuild() {
    menu_->clear();
    menu_->addAction(QString::fromUtf8(appNameText))->setEnabled(false);
    // '&' would mark a shortcut letter in a menu item and vanish from the teacher's name.
    QString status = statusText();
    // For example, a detail "A&B" becomes "A&&B" and shows as "A&B".
    status.replace(QLatin1Char('&'), QLatin1String("&&"));
    menu_->addAction(status)->setEnabled(false);
    for (const QString& line : notices())
        menu_->addAction(line)->setEnabled(false);
    menu_->addSeparator();
    // clear() removed the previous actions along with their connections, so each rebuild connects
    // its own new quit action once.
    connect(menu_->addAction(QString::fromUtf8(quitItemText)), &QAction::triggered, this,
            &StudentTray::requestQuit);
}

QInputDialog* StudentTray::prompt() const {
    return prompt_.data();
}

QMessageBox* StudentTray::notice() const {
    return notice_.data();
}

void StudentTray::requestQuit() {
    // A second press of the quit item brings the open prompt to the front instead of stacking
    // another one.
    if (prompt_ != nullptr) {
        prompt_->raise();
        prompt_->activateWindow();
        return;
    }
    // A missing adminPasswordSet hook counts as no password, so quitting is refused.
    if (!hooks_.adminPasswordSet || !hooks_.adminPasswordSet()) {
        runtime::DiagLog::log("[UI] 學生要求結束，但尚未設定管理員密碼，拒絕");
        showNotice(QString::fromUtf8(notConfiguredText));
        Q_EMIT notConfigured();
        return;
    }
    auto* dialog = new QInputDialog();
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QString::fromUtf8(promptTitleText));
    dialog->setLabelText(QString::fromUtf8(promptText));
    dialog->setTextEchoMode(QLineEdit::Password);
    dialog->setOkButtonText(QStringLiteral("結束"));
    dialog->setCancelButtonText(QStringLiteral("取消"));
    connect(dialog, &QInputDialog::textValueSelected, this, &StudentTray::submitPassword);
    // WA_DeleteOnClose deletes the dialog when it closes, and the QPointer then reads null, so a
    // later quit request opens a new prompt.
    prompt_ = dialog;
    dialog->open();
}

void StudentTray::submitPassword(const QString& password) {
    if (prompt_ != nullptr) {
        // The typed password does not stay in a widget longer than this check.
        prompt_->setTextValue(QString());
        prompt_->close();
    }
    const QByteArray utf8 = password.toUtf8();
    // A missing quitAllowed hook refuses every password.
    const bool allowed = hooks_.quitAllowed && hooks_.quitAllowed(utf8.toStdString());
    if (!allowed) {
        runtime::DiagLog::log("[UI] 學生要求結束，管理員密碼錯誤，拒絕");
        showNotice(QString::fromUtf8(wrongPasswordText));
        Q_EMIT wrongPassword();
        return;
    }
    runtime::DiagLog::log("[UI] 管理員密碼正確，學生端結束");
    if (quitApproved_)
        quitApproved_();
}

void StudentTray::showNotice(const QString& text) {
    // Replaces any notice still open, so wrong-password notices never pile up.
    delete notice_.data();
    auto* box = new QMessageBox(QMessageBox::Information, QString::fromUtf8(appNameText), text,
                                QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    notice_ = box;
    box->open();
}

}  // namespace kalvora::ui
