#pragma once

#include <QRasterWindow>
#include <QString>

class QScreen;

namespace kalvora::ui {

// One screen's part of the lock: frameless, covering the screen, above every other window
// (override-redirect on X11, so no window manager moves, closes or stacks it), with a calm
// message. Close requests and keys are swallowed; the grab itself is LockScreens' business.
class LockWindow : public QRasterWindow {
    Q_OBJECT

  public:
    static constexpr const char* headlineText = "此電腦已由老師鎖定";

    LockWindow(QScreen* screen, const QString& text);
    void setText(const QString& text);
    QString text() const { return text_; }
    // Follows the screen's geometry (resolution changes, screens moved).
    void fitScreen();

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

  private:
    QString text_;
};

}  // namespace kalvora::ui
