#pragma once

#include <QRasterWindow>
#include <QRectF>
#include <QString>
#include <functional>

class QPainter;

namespace kalvora::ui {

// The teacher's message to the class as the student sees it: a card with who sent it, the text
// and a 確定 button. The text is drawn as plain text (QPainter never reads markup), wrapped.
struct TeacherNote {
    QString from;
    QString text;
    bool operator==(const TeacherNote&) const = default;

    static constexpr const char* titleText = "老師的訊息";
    static constexpr const char* okText = "確定";

    // Paints the card centred in `area` (`unit`: the window's size step) and returns the
    // button's rectangle, for the click that closes it.
    QRectF paint(QPainter& painter, const QRectF& area, qreal unit) const;
};

// A message shown while the screen is not locked: a frameless window of its own above every
// other (the broadcast viewer included), centred on the primary screen, until the student
// presses 確定 (or Enter, or Escape). While the screen is locked the lock window draws the same
// card instead: it holds the pointer and the keyboard.
class TeacherNoteWindow : public QRasterWindow {
    Q_OBJECT

  public:
    TeacherNoteWindow(TeacherNote note, std::function<void()> dismissed);
    const TeacherNote& note() const { return note_; }
    QRectF buttonRect() const { return button_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

  private:
    TeacherNote note_;
    std::function<void()> dismissed_;
    QRectF button_;
};

}  // namespace kalvora::ui
