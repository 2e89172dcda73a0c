/*
 * Lays out and paints the teacher's message card in units of a size step (`unit`). cardSize and
 * paintCard share the same geometry: 2u side margins, the title from 1.5u to 4.5u, the text from
 * 5.5u, and a 10u×4u button that ends 1.5u above the bottom. Because of this, the height cardSize
 * returns is exactly what paintCard needs. TeacherNoteWindow sizes itself from cardSize at
 * construction, paints the card with paintCard, and keeps the button rectangle that paintCard
 * returns. Clicks are tested against that rectangle to dismiss the window.
 */
#include "ui/student/TeacherNote.hpp"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <algorithm>
#include <cmath>

#include "ui/student/StudentTheme.hpp"

namespace kalvora::ui {

namespace {

QFont bodyFont(qreal unit) {
    QFont body(QString::fromLatin1(StudentTheme::textFontFamily));
    // The pixel size is truncated: unit 13.5 gives 27 px.
    body.setPixelSize(static_cast<int>(2 * unit));
    return body;
}

}  // namespace

QSizeF TeacherNote::cardSize(const QSizeF& room, qreal unit) const {
    // For example, unit 8 in an 800×600 room gives width min(784, 448) = 448. Text is measured at
    // 432, and the text height is capped at max(600 − 128, 32) = 472.
    const qreal width = std::min(room.width() - 2 * unit, 56 * unit);
    // Measured with the same flags it is drawn with, so the card fits its text.
    const QRectF measured = QFontMetricsF(bodyFont(unit))
                                .boundingRect(QRectF(0, 0, width - 4 * unit, room.height()),
                                              Qt::AlignLeft | Qt::TextWordWrap, text);
    const qreal maxText = std::max(room.height() - 16 * unit, 4 * unit);
    // The 14u added holds the title and gap above the text (5.5u) and the gap, button and margin
    // below it (8.5u); paintCard subtracts the same 14u.
    return {width, std::min(measured.height(), maxText) + 14 * unit};
}

QRectF TeacherNote::paint(QPainter& painter, const QRectF& area, qreal unit) const {
    const QSizeF size = cardSize(area.size(), unit);
    // Subtracting half the size from the centre places the card in the middle of `area`. A card at
    // most as big as the area stays inside it.
    return paintCard(
        painter, QRectF(area.center() - QPointF(size.width() / 2, size.height() / 2), size), unit);
}

QRectF TeacherNote::paintCard(QPainter& painter, const QRectF& card, qreal unit) const {
    const QFont body = bodyFont(unit);
    const qreal textWidth = card.width() - 4 * unit;
    const qreal textHeight = card.height() - 14 * unit;

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(StudentTheme::accent(), 0.3 * unit));
    painter.setBrush(StudentTheme::card());
    painter.drawRoundedRect(card, 1.2 * unit, 1.2 * unit);

    QFont title(QString::fromLatin1(StudentTheme::textFontFamily));
    title.setPixelSize(static_cast<int>(2.2 * unit));
    title.setWeight(QFont::DemiBold);
    painter.setFont(title);
    painter.setPen(StudentTheme::text());
    const QString heading = from.isEmpty()
                                ? QString::fromUtf8(titleText)
                                : QString::fromUtf8(titleText) + QStringLiteral(" · ") + from;
    // The heading is elided with an ellipsis on the right, so a long sender name keeps to one line
    // within the text width.
    painter.drawText(QRectF(card.left() + 2 * unit, card.top() + 1.5 * unit, textWidth, 3 * unit),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     QFontMetricsF(title).elidedText(heading, Qt::ElideRight, textWidth));

    painter.setFont(body);
    // A text longer than the room there is stays inside its card.
    const QRectF textRect(card.left() + 2 * unit, card.top() + 5.5 * unit, textWidth, textHeight);
    painter.save();
    painter.setClipRect(textRect);
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text);
    painter.restore();

    const QRectF button(card.right() - 12 * unit, card.bottom() - 5.5 * unit, 10 * unit, 4 * unit);
    painter.setPen(Qt::NoPen);
    painter.setBrush(StudentTheme::accent());
    painter.drawRoundedRect(button, 0.8 * unit, 0.8 * unit);
    painter.setPen(StudentTheme::text());
    painter.setFont(title);
    painter.drawText(button, Qt::AlignCenter, QString::fromUtf8(okText));
    painter.restore();
    // The button rectangle returned is in the painter's coordinates, which callers use for
    // hit-testing clicks.
    return button;
}

TeacherNoteWindow::TeacherNoteWindow(TeacherNote note, std::function<void()> dismissed)
    : note_(std::move(note)), dismissed_(std::move(dismissed)) {
    // Above everything the student has open, full-screen programs and the viewer included.
    setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint |
             Qt::WindowStaysOnTopHint);
    setTitle(QString::fromUtf8(TeacherNote::titleText));
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        setScreen(screen);
        const QRect available = screen->geometry();
        unit_ = unitFor(available.size());
        // Just the card: sized to its text, centred on the screen.
        const QSizeF card = note_.cardSize(QSizeF(available.size()) * 0.8, unit_);
        // The size is rounded up and 2 px are added, so paintEvent can inset the card by 1 px on
        // each side.
        const QSize size(static_cast<int>(std::ceil(card.width())) + 2,
                         static_cast<int>(std::ceil(card.height())) + 2);
        setGeometry(QRect(available.center() - QPoint(size.width() / 2, size.height() / 2), size));
    }
}

qreal TeacherNoteWindow::unitFor(const QSize& screen) {
    // For example, 1920×1080 gives 1080 / 80 = 13.5, while 800×480 gives 6. The step never goes
    // below 6.
    return std::max<qreal>(6, std::min(screen.width(), screen.height()) / 80.0);
}

void TeacherNoteWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRectF area(QPointF(0, 0), QSizeF(size()));
    painter.fillRect(area, StudentTheme::background());
    // The window is the card's size (cardSize, when it was made).
    button_ = note_.paintCard(painter, area.adjusted(1, 1, -1, -1), unit_);
}

bool TeacherNoteWindow::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            const auto* press = static_cast<QMouseEvent*>(event);
            // Every press is consumed, but only one inside the button dismisses the note.
            if (button_.contains(press->position()) && dismissed_)
                dismissed_();
            return true;
        }
        case QEvent::KeyPress: {
            const int key = static_cast<QKeyEvent*>(event)->key();
            // Keys other than Return, Enter and Escape are swallowed without effect.
            if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) &&
                dismissed_)
                dismissed_();
            return true;
        }
        case QEvent::Close:
            // Only 確定 closes it: a stray shortcut must not hide the teacher's words unread.
            event->ignore();
            return true;
        default:
            return QRasterWindow::event(event);
    }
}

}  // namespace kalvora::ui
