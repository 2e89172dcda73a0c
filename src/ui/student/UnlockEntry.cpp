#include "ui/student/UnlockEntry.hpp"

#include <string.h>

#include <QFont>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <algorithm>
#include <string>

#include "ui/student/StudentTheme.hpp"

namespace kalvora::ui {

namespace {

constexpr Qt::KeyboardModifiers chordModifiers =
    Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier;

bool isShortcut(const QKeyEvent& event) {
    return event.key() == Qt::Key_U &&
           (event.modifiers() & chordModifiers) == (Qt::ControlModifier | Qt::ShiftModifier);
}

// Keys held with Ctrl, Alt or Super are the desktop's shortcuts (Alt+F4, Ctrl+Alt+Backspace):
// they neither edit nor submit the entry, they are only swallowed.
bool isDesktopShortcut(const QKeyEvent& event) {
    return (event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0;
}

// Text a key types into a password; none for keys that produce control characters.
QString typedText(const QKeyEvent& event) {
    const QString text = event.text();
    const bool printable = std::all_of(text.begin(), text.end(),
                                       [](QChar c) { return c.isPrint() || c.isSurrogate(); });
    return printable ? text : QString();
}

QFont entryFont(qreal pixels, QFont::Weight weight = QFont::Normal) {
    QFont font(QString::fromLatin1(StudentTheme::textFontFamily));
    font.setPixelSize(std::max(1, static_cast<int>(pixels)));
    font.setWeight(weight);
    return font;
}

// A failure read at a glance on the dark background: the theme's red, lifted a little.
QColor failureColour() {
    return StudentTheme::accent().lighter(135);
}

}  // namespace

UnlockEntry::UnlockEntry(const student::StudentDesktopHooks& hooks, std::function<void()> changed,
                         int idleMs)
    : hooks_(hooks), changed_(std::move(changed)) {
    idle_.setSingleShot(true);
    idle_.setInterval(idleMs);
    connect(&idle_, &QTimer::timeout, this, &UnlockEntry::close);
    notice_.setSingleShot(true);
    notice_.setInterval(noticeMs);
    connect(&notice_, &QTimer::timeout, this, [this] {
        if (open_)
            return;
        message_.clear();
        changed_();
    });
}

UnlockEntry::~UnlockEntry() {
    wipeTyped();
}

bool UnlockEntry::keyPressed(const QKeyEvent& event) {
    if (!open_) {
        if (!isShortcut(event) || !hooks_.emergencyUnlock)
            return false;
        if (!hooks_.adminPasswordSet || !hooks_.adminPasswordSet()) {
            message_ = QString::fromUtf8(notConfiguredText);
            failure_ = true;
            notice_.start();
            changed_();
            return true;
        }
        open();
        return true;
    }
    // Until the answer comes the typed password is gone already; keys would only start a new
    // one nobody sees being checked.
    if (waiting_)
        return true;
    touch();
    if (isDesktopShortcut(event))
        return false;
    switch (event.key()) {
        case Qt::Key_Escape:
            close();
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            submit();
            return true;
        case Qt::Key_Backspace:
            removeLast();
            return true;
        default:
            break;
    }
    const QString text = typedText(event);
    if (text.isEmpty())
        return false;
    append(text);
    return true;
}

void UnlockEntry::open() {
    open_ = true;
    waiting_ = false;
    message_.clear();
    notice_.stop();
    touch();
    changed_();
}

void UnlockEntry::close() {
    if (!open_)
        return;
    open_ = false;
    waiting_ = false;
    ++attempt_;
    wipeTyped();
    message_.clear();
    idle_.stop();
    changed_();
}

void UnlockEntry::submit() {
    if (typed_.isEmpty())
        return;
    QByteArray utf8 = typed_.toUtf8();
    std::string password(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    explicit_bzero(utf8.data(), static_cast<std::size_t>(utf8.size()));
    wipeTyped();
    waiting_ = true;
    message_.clear();
    const quint64 attempt = ++attempt_;
    changed_();
    // The answer may come at once (the service is not reachable) or after this entry and its
    // window are gone (the teacher unlocked meanwhile).
    QPointer<UnlockEntry> self(this);
    hooks_.emergencyUnlock(password, [self, attempt](bool unlocked, const std::string& text) {
        if (self)
            self->answered(attempt, unlocked,
                           QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    });
    explicit_bzero(password.data(), password.size());
}

void UnlockEntry::answered(quint64 attempt, bool unlocked, const QString& text) {
    if (attempt != attempt_ || !open_)
        return;
    waiting_ = false;
    message_ = text;
    failure_ = !unlocked;
    touch();
    changed_();
}

void UnlockEntry::append(const QString& text) {
    const qsizetype needed = typed_.size() + text.size();
    if (needed > typed_.capacity()) {
        // Grown by hand: letting QString reallocate would free the old buffer with the
        // password still in it.
        QString larger;
        larger.reserve(std::max<qsizetype>(32, 2 * needed));
        larger.append(typed_.constData(), typed_.size());
        wipeTyped();
        typed_.swap(larger);
    }
    typed_.append(text.constData(), text.size());
    changed_();
}

void UnlockEntry::removeLast() {
    if (typed_.isEmpty())
        return;
    // A character outside the BMP is two UTF-16 units and goes as one.
    qsizetype count = 1;
    if (typed_.size() >= 2 && typed_.back().isLowSurrogate() &&
        typed_.at(typed_.size() - 2).isHighSurrogate())
        count = 2;
    // Zeroed before it leaves the string, so the buffer holds nothing past its end.
    std::fill(typed_.end() - count, typed_.end(), QChar());
    typed_.chop(count);
    changed_();
}

void UnlockEntry::wipeTyped() {
    if (!typed_.isEmpty())
        explicit_bzero(typed_.data(), static_cast<std::size_t>(typed_.size()) * sizeof(QChar));
    typed_.clear();
}

void UnlockEntry::touch() {
    idle_.start();
}

void UnlockEntry::paint(QPainter& painter, const QRectF& area, qreal unit) const {
    if (!open_) {
        if (!message_.isEmpty()) {
            painter.setFont(entryFont(1.6 * unit));
            painter.setPen(failureColour());
            painter.drawText(QRectF(area.left(), area.top(), area.width(), 3 * unit),
                             Qt::AlignCenter, message_);
        }
        return;
    }
    qreal y = area.top();
    painter.setFont(entryFont(1.5 * unit, QFont::DemiBold));
    painter.setPen(StudentTheme::text());
    painter.drawText(QRectF(area.left(), y, area.width(), 2.4 * unit), Qt::AlignCenter,
                     QString::fromUtf8(labelText));
    y += 2.8 * unit;

    const qreal fieldWidth = std::min(area.width(), 26 * unit);
    const QRectF field(area.center().x() - fieldWidth / 2, y, fieldWidth, 3.6 * unit);
    painter.setPen(QPen(StudentTheme::secondaryText(), std::max<qreal>(1, 0.12 * unit)));
    painter.setBrush(StudentTheme::card());
    painter.drawRoundedRect(field, 0.6 * unit, 0.6 * unit);

    // One dot per character typed, as many as fit; the characters themselves are never drawn.
    const qsizetype characters =
        typed_.size() -
        std::count_if(typed_.begin(), typed_.end(), [](QChar c) { return c.isLowSurrogate(); });
    const qreal pitch = 1.5 * unit;
    const qsizetype fitting = static_cast<qsizetype>((field.width() - 3 * unit) / pitch);
    const qsizetype dots = std::min(characters, fitting);
    const qreal dotsWidth = static_cast<qreal>(dots) * pitch;
    qreal x = field.center().x() - dotsWidth / 2 + pitch / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(waiting_ ? StudentTheme::secondaryText() : StudentTheme::text());
    for (qsizetype i = 0; i < dots; ++i, x += pitch)
        painter.drawEllipse(QPointF(x, field.center().y()), 0.42 * unit, 0.42 * unit);
    if (!waiting_) {
        const qreal caretX = field.center().x() + dotsWidth / 2 + 0.3 * unit;
        painter.setPen(QPen(StudentTheme::text(), std::max<qreal>(1, 0.12 * unit)));
        painter.drawLine(QPointF(caretX, field.center().y() - 1.1 * unit),
                         QPointF(caretX, field.center().y() + 1.1 * unit));
    }
    y = field.bottom() + 1.2 * unit;

    if (!message_.isEmpty()) {
        painter.setFont(entryFont(1.5 * unit));
        painter.setPen(failure_ ? failureColour() : StudentTheme::text());
        painter.drawText(QRectF(area.left(), y, area.width(), 2.4 * unit), Qt::AlignCenter,
                         message_);
        y += 2.8 * unit;
    }
    painter.setFont(entryFont(1.3 * unit));
    painter.setPen(StudentTheme::secondaryText());
    painter.drawText(QRectF(area.left(), y, area.width(), 2.2 * unit), Qt::AlignCenter,
                     QString::fromUtf8(waiting_ ? checkingText : hintText));
}

}  // namespace kalvora::ui
