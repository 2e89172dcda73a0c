#pragma once

#include <QObject>
#include <QRectF>
#include <QString>
#include <QTimer>
#include <functional>

#include "student/StudentScreen.hpp"

class QKeyEvent;
class QPainter;

namespace kalvora::ui {

// The emergency unlock as a lock window draws it: Ctrl+Shift+U opens a password entry for the
// administrator password the teacher pushed, Enter hands it to the program, which checks it,
// counts wrong tries and unlocks. The entry is state and drawing only, never a window of its
// own: a second window would need the focus, and the lock's grab must keep every key.
// GUI thread only.
class UnlockEntry : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* labelText = "管理員密碼";
    static constexpr const char* hintText = "Enter 解鎖 · Esc 取消";
    static constexpr const char* checkingText = "正在確認…";
    static constexpr const char* notConfiguredText = "此電腦尚未設定管理員密碼，無法緊急解鎖";
    // An entry left open closes by itself, so a half-typed password does not wait at an empty
    // desk.
    static constexpr int idleCloseMs = 30'000;
    // How long the line saying no password is stored stays.
    static constexpr int noticeMs = 5'000;

    // `changed` runs whenever what the entry draws changed (the window repaints).
    UnlockEntry(const student::StudentDesktopHooks& hooks, std::function<void()> changed,
                int idleMs = idleCloseMs);
    ~UnlockEntry() override;

    // A key pressed on the lock window; whether the entry used it. Keys it does not use are for
    // the caller to swallow.
    bool keyPressed(const QKeyEvent& event);
    // Draws the entry (or the notice) from the top of `area`, centred; `unit` is the lock
    // window's measure.
    void paint(QPainter& painter, const QRectF& area, qreal unit) const;

    bool isOpen() const { return open_; }
    // Between Enter and the program's answer.
    bool waiting() const { return waiting_; }
    int typedLength() const { return static_cast<int>(typed_.size()); }
    // The program's answer, or the notice that no password is stored; empty when none shows.
    QString message() const { return message_; }
    bool messageIsFailure() const { return failure_; }

  private:
    void open();
    void close();
    void submit();
    void answered(quint64 attempt, bool unlocked, const QString& text);
    void append(const QString& text);
    void removeLast();
    void wipeTyped();
    void touch();

    student::StudentDesktopHooks hooks_;
    std::function<void()> changed_;
    bool open_ = false;
    bool waiting_ = false;
    // Which submission an answer belongs to: an answer that arrives after the entry closed (or
    // was submitted again) is dropped.
    quint64 attempt_ = 0;
    // The typed password. Only ever grown into a buffer wiped first, so no copy of it stays
    // behind in freed memory.
    QString typed_;
    QString message_;
    bool failure_ = false;
    QTimer idle_;
    QTimer notice_;
};

}  // namespace kalvora::ui
