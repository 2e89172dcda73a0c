#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "student/StudentScreen.hpp"

class QInputDialog;
class QMenu;
class QMessageBox;
class QSystemTrayIcon;

namespace kalvora::ui {

// The student program's icon in the desktop's panel: icon and tooltip say whether a teacher is
// connected; the menu holds that status line and the one way to end the program from the
// desktop, which asks for the administrator password the teacher set. Without a password set
// nobody can end it here (the session's own stop still does). Dialogs are non-modal, so the
// agent's loop keeps running while one is open. GUI thread only.
class StudentTray : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* appNameText = "Kalvora 學生端";
    static constexpr const char* quitItemText = "結束 Kalvora 學生端…";
    static constexpr const char* promptTitleText = "結束 Kalvora 學生端";
    static constexpr const char* promptText =
        "請輸入老師設定的管理員密碼，才能結束 Kalvora 學生端。";
    static constexpr const char* wrongPasswordText = "密碼錯誤，Kalvora 學生端繼續執行。";
    static constexpr const char* notConfiguredText =
        "尚未設定管理員密碼，無法結束 Kalvora 學生端。\n請老師先在教師端設定管理員密碼。";

    // `quitApproved` ends the program (the right password was given).
    StudentTray(student::StudentDesktopHooks hooks, std::function<void()> quitApproved,
                QObject* parent = nullptr);
    ~StudentTray() override;

    // Shows the icon; returns whether the desktop has a system tray now (one that appears later
    // gets the icon then).
    bool install();
    // Where the panel shows the icon; empty while no panel has taken it.
    QRect iconGeometry() const;

    void setTeacherConnected(bool connected, const QString& detail);
    static constexpr const char* watchedText = "老師正在檢視你的畫面";
    // While the teacher looks at this screen the menu and the tooltip say so.
    void setWatched(bool watched);
    bool watched() const { return watched_; }
    static constexpr const char* shownText = "你的畫面正在向全班展示";
    void setShownToClass(bool shown);
    bool shownToClass() const { return shown_; }
    bool teacherConnected() const { return connected_; }
    // "已連線老師：…" or "未連線老師（…）", the menu's first line and the tooltip's second.
    QString statusText() const;
    QString toolTip() const;
    // toolTip() as the panel shows it (escaped rich text).
    QString panelToolTip() const;
    QIcon icon() const { return connected_ ? connectedIcon_ : disconnectedIcon_; }

    // The menu (also without a tray, for tests).
    QMenu* menu() const { return menu_.get(); }
    void rebuild();

    // The quit item: the password prompt, or the notice that no password is set.
    void requestQuit();
    // The prompt's OK with the field's text.
    void submitPassword(const QString& password);
    // The dialog currently open (prompt or notice), if any.
    QInputDialog* prompt() const;
    QMessageBox* notice() const;

  Q_SIGNALS:
    void wrongPassword();
    void notConfigured();

  private:
    void showNotice(const QString& text);
    void refresh();

    student::StudentDesktopHooks hooks_;
    std::function<void()> quitApproved_;
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* tray_ = nullptr;  // child of this object
    QPointer<QInputDialog> prompt_;
    QPointer<QMessageBox> notice_;
    bool connected_ = false;
    bool watched_ = false;
    bool shown_ = false;
    // A notice on or off; a new one is also shown as a message from the tray.
    void setNotice(bool& flag, bool on, const char* text);
    // The lines the notices add to the tooltip and the menu.
    QStringList notices() const;
    QString detail_;
    QIcon connectedIcon_;
    QIcon disconnectedIcon_;
};

}  // namespace kalvora::ui
