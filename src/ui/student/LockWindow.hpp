#pragma once

#include <QRasterWindow>
#include <QString>

#include "student/StudentScreen.hpp"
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
    // Follows the screen's geometry (resolution changes, screens moved).
    void fitScreen();
    const UnlockEntry& unlockEntry() const { return entry_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

  private:
    QString text_;
    UnlockEntry entry_;
};

}  // namespace kalvora::ui
