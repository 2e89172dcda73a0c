/*
 * Draws and runs one screen's lock window: a padlock, a headline, the lock text, an optional
 * countdown, the emergency-unlock entry and an optional teacher note, all sized from one unit
 * taken from the window. Setters store state and call update(), and paintEvent lays out every
 * block from that state. The note's button rectangle is recorded while painting and read back by
 * the mouse handler, so a click can only dismiss a note that has already been painted once.
 */
#include "ui/student/LockWindow.hpp"

#include <QDateTime>
#include <QEvent>
#include <QFont>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <algorithm>
#include <cmath>

#include "ui/student/StudentTheme.hpp"

namespace kalvora::ui {

// The entry gets a callback that repaints this window, so typing into it shows up without any
// other wiring.
LockWindow::LockWindow(QScreen* screen, const QString& text,
                       const student::StudentDesktopHooks& hooks)
    : text_(text), entry_(hooks, [this] { update(); }) {
    setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint |
             Qt::WindowStaysOnTopHint);
    setTitle(QString::fromUtf8(headlineText));
    setScreen(screen);
    // Runs after setScreen, so the geometry taken is the chosen screen's.
    fitScreen();
    setCursor(Qt::ArrowCursor);
    // Ticks once a second only while an end time is set, repainting so the countdown text
    // advances.
    countdown_.setInterval(1000);
    connect(&countdown_, &QTimer::timeout, this, [this] { update(); });
}

void LockWindow::setEndsAt(std::optional<double> unixSeconds) {
    endsAt_ = unixSeconds;
    if (endsAt_)
        countdown_.start();
    else
        countdown_.stop();
    update();
}

QString LockWindow::timeLeftText() const {
    if (!endsAt_)
        return {};
    const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    // Rounds up and clamps at zero: 59.2 seconds left gives 60 and shows 1:00, an end already
    // passed shows 0:00, and 125 seconds shows 2:05 thanks to the zero-padded seconds field.
    const auto left = static_cast<long long>(std::max(0.0, std::ceil(*endsAt_ - now)));
    return QStringLiteral("剩餘時間 %1:%2，時間到會自動解鎖")
        .arg(left / 60)
        .arg(left % 60, 2, 10, QLatin1Char('0'));
}

void LockWindow::setNote(std::optional<TeacherNote> note, std::function<void()> dismissed) {
    note_ = std::move(note);
    noteDismissed_ = std::move(dismissed);
    // The hit area is dropped with the note, so noteButtonRect() reads empty until a new note is
    // painted.
    if (!note_)
        noteButton_ = QRectF();
    update();
}

void LockWindow::setText(const QString& text) {
    if (text_ == text)
        return;
    text_ = text;
    update();
}

void LockWindow::fitScreen() {
    if (screen() != nullptr)
        setGeometry(screen()->geometry());
}

bool LockWindow::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress:
            // Every key goes to the unlock entry and is then marked ignored but reported as
            // handled, so Qt's default handling and shortcuts never see it.
            entry_.keyPressed(static_cast<const QKeyEvent&>(*event));
            event->ignore();
            return true;
        case QEvent::MouseButtonPress:
            if (note_ && noteButton_.contains(static_cast<QMouseEvent*>(event)->position()) &&
                noteDismissed_)
                noteDismissed_();
            // Every press, inside the button or not, is consumed.
            return true;
        case QEvent::Close:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
            // An ignored close event keeps the window open; key releases and shortcut overrides
            // are swallowed the same way.
            event->ignore();
            return true;
        default:
            return QRasterWindow::event(event);
    }
}

void LockWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area(QPointF(0, 0), QSizeF(size()));
    painter.fillRect(area, StudentTheme::background());

    // One sixtieth of the shorter side, never under 8 pixels: 1920x1080 gives 18, and a window 400
    // pixels high still gets 8.
    const qreal unit = std::max<qreal>(8, std::min(area.width(), area.height()) / 60);
    const QPointF centre = area.center();

    // A padlock drawn with the pen, so it needs no icon font.
    const QRectF body(centre.x() - 3 * unit, centre.y() - 9 * unit, 6 * unit, 4.6 * unit);
    QPainterPath shackle;
    // The shackle rises from a post 1.2 units inside the body's left edge; the 3.6-unit arc
    // starting there ends exactly 1.2 units inside the right edge, where the path comes back down.
    shackle.moveTo(body.left() + 1.2 * unit, body.top());
    shackle.lineTo(body.left() + 1.2 * unit, body.top() - 1.4 * unit);
    shackle.arcTo(QRectF(body.left() + 1.2 * unit, body.top() - 3.2 * unit, 3.6 * unit, 3.6 * unit),
                  180, -180);
    shackle.lineTo(body.right() - 1.2 * unit, body.top());
    painter.setPen(QPen(StudentTheme::text(), 0.6 * unit, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(shackle);
    painter.setPen(Qt::NoPen);
    painter.setBrush(StudentTheme::text());
    painter.drawRoundedRect(body, 0.8 * unit, 0.8 * unit);

    QFont headline(QString::fromLatin1(StudentTheme::textFontFamily));
    headline.setPixelSize(static_cast<int>(3 * unit));
    headline.setWeight(QFont::DemiBold);
    painter.setFont(headline);
    painter.setPen(StudentTheme::text());
    const QRectF headlineRect(area.left(), centre.y() - 3 * unit, area.width(), 4.5 * unit);
    painter.drawText(headlineRect, Qt::AlignCenter, QString::fromUtf8(headlineText));

    // Tracks the bottom of the last block drawn, so the countdown and the entry stack under
    // whatever text actually appeared.
    qreal textBottom = headlineRect.bottom();
    if (!text_.isEmpty()) {
        QFont detail(QString::fromLatin1(StudentTheme::textFontFamily));
        detail.setPixelSize(static_cast<int>(1.6 * unit));
        painter.setFont(detail);
        painter.setPen(StudentTheme::secondaryText());
        const QRectF detailRect(area.left() + 4 * unit, headlineRect.bottom() + 1.5 * unit,
                                area.width() - 8 * unit, area.bottom() - headlineRect.bottom());
        QRectF drawn;
        // drawn receives the rectangle the wrapped text really filled, which may be much shorter
        // than detailRect.
        painter.drawText(detailRect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, text_,
                         &drawn);
        textBottom = drawn.bottom();
    }
    if (const QString left = timeLeftText(); !left.isEmpty()) {
        QFont detail(QString::fromLatin1(StudentTheme::textFontFamily));
        detail.setPixelSize(static_cast<int>(1.6 * unit));
        painter.setFont(detail);
        painter.setPen(StudentTheme::text());
        const QRectF leftRect(area.left(), textBottom + 1.2 * unit, area.width(), 2.4 * unit);
        painter.drawText(leftRect, Qt::AlignCenter, left);
        textBottom = leftRect.bottom();
    }
    const qreal entryTop = textBottom + 3 * unit;
    entry_.paint(
        painter,
        QRectF(area.left() + 4 * unit, entryTop, area.width() - 8 * unit, area.bottom() - entryTop),
        unit);
    // Under the lock's own words and time left, which stay readable while the message is open.
    if (note_) {
        const QRectF below(area.left(), entryTop, area.width(),
                           area.bottom() - entryTop - 2 * unit);
        // Painted last, over the entry; the returned rectangle is what the mouse handler tests
        // clicks against.
        noteButton_ = note_->paint(painter, below, unit);
    }
}

}  // namespace kalvora::ui
