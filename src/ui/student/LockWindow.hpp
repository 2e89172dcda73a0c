#pragma once

#include <QRasterWindow>
#include <QString>
#include <QTimer>
#include <functional>
#include <optional>

#include "student/StudentScreen.hpp"
#include "ui/student/TeacherNote.hpp"
#include "ui/student/UnlockEntry.hpp"

class QScreen;

namespace kalvora::ui {

// One screen's part of the lock: frameless, covering the screen, above every other window
// (override-redirect on X11, so no window manager moves, closes or stacks it), with a calm
// message. Close requests and keys are swallowed; the only keys that do anything are those of
// the emergency unlock's entry, drawn below the message. The grab itself is QtStudentScreen's
// business.
class LockWindow : public QRasterWindow {
    Q_OBJECT

  public:
    static constexpr const char* headlineText = "此電腦已由老師鎖定";

    // `hooks` carry the emergency unlock.
    LockWindow(QScreen* screen, const QString& text, const student::StudentDesktopHooks& hooks);
    void setText(const QString& text);
    QString text() const { return text_; }
    // A lock for a while: the time left is counted down under the text, every second.
    void setEndsAt(std::optional<double> unixSeconds);
    // "剩餘時間 9:59" while a lock for a while runs; empty otherwise.
    QString timeLeftText() const;
    // The teacher's message, drawn above everything else of the lock (this window holds the
    // pointer, so its 確定 is pressed here); nothing: none.
    void setNote(std::optional<TeacherNote> note, std::function<void()> dismissed);
    const std::optional<TeacherNote>& note() const { return note_; }
    QRectF noteButtonRect() const { return noteButton_; }
    // Follows the screen's geometry (resolution changes, screens moved).
    void fitScreen();
    const UnlockEntry& unlockEntry() const { return entry_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

  private:
    QString text_;
    UnlockEntry entry_;
    std::optional<double> endsAt_;
    QTimer countdown_;
    std::optional<TeacherNote> note_;
    std::function<void()> noteDismissed_;
    QRectF noteButton_;
};

}  // namespace kalvora::ui
