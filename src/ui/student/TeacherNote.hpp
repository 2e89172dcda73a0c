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

    // The card's size for its text, at most `room` (`unit`: the window's size step).
    QSizeF cardSize(const QSizeF& room, qreal unit) const;
    // Paints the card centred in `area` and returns the button's rectangle, for the click that
    // closes it.
    QRectF paint(QPainter& painter, const QRectF& area, qreal unit) const;
    // Paints the card filling `card`.
    QRectF paintCard(QPainter& painter, const QRectF& card, qreal unit) const;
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
    // The size step the card is drawn with on `screen`.
    static qreal unitFor(const QSize& screen);

    TeacherNote note_;
    std::function<void()> dismissed_;
    qreal unit_ = 8;
    QRectF button_;
};

}  // namespace kalvora::ui
