#pragma once

#include <QColor>
#include <QObject>
#include <QString>

namespace kalvora::ui {

// The console's dark colour scheme (`KalvoraTheme`), given to QML as the context property
// `theme`. Colours are fixed for the process; the text font is the CJK family the Traditional
// Chinese texts need, the icon font the family loaded by IconGlyphs.
class Theme : public QObject {
    Q_OBJECT
    Q_PROPERTY(QColor canvas MEMBER canvas_ CONSTANT)
    Q_PROPERTY(QColor studioSidebar MEMBER studioSidebar_ CONSTANT)
    Q_PROPERTY(QColor card MEMBER card_ CONSTANT)
    Q_PROPERTY(QColor studioCardHover MEMBER studioCardHover_ CONSTANT)
    Q_PROPERTY(QColor line MEMBER line_ CONSTANT)
    Q_PROPERTY(QColor studioLineHighlight MEMBER studioLineHighlight_ CONSTANT)
    Q_PROPERTY(QColor accent MEMBER accent_ CONSTANT)
    Q_PROPERTY(QColor studioRed MEMBER accent_ CONSTANT)
    Q_PROPERTY(QColor studioRedSoft MEMBER studioRedSoft_ CONSTANT)
    Q_PROPERTY(QColor studioGreen MEMBER studioGreen_ CONSTANT)
    Q_PROPERTY(QColor studioTextPrimary MEMBER studioTextPrimary_ CONSTANT)
    Q_PROPERTY(QColor studioTextSecondary MEMBER studioTextSecondary_ CONSTANT)
    Q_PROPERTY(QColor dark MEMBER dark_ CONSTANT)
    Q_PROPERTY(QColor orange MEMBER orange_ CONSTANT)
    Q_PROPERTY(QColor blue MEMBER blue_ CONSTANT)
    Q_PROPERTY(QString textFont MEMBER textFont_ CONSTANT)
    Q_PROPERTY(QString iconFont MEMBER iconFont_ CONSTANT)

  public:
    static constexpr const char* textFontFamily = "Noto Sans CJK TC";

    Theme(QString iconFontFamily, QObject* parent = nullptr);

  private:
    QColor canvas_ = QColor::fromRgbF(0.067f, 0.067f, 0.082f);
    QColor studioSidebar_ = QColor::fromRgbF(0.047f, 0.047f, 0.059f);
    QColor card_ = QColor::fromRgbF(0.094f, 0.094f, 0.11f);
    QColor studioCardHover_ = QColor::fromRgbF(0.125f, 0.125f, 0.145f);
    QColor line_ = QColor::fromRgbF(1, 1, 1, 0.08f);
    QColor studioLineHighlight_ = QColor::fromRgbF(1, 1, 1, 0.16f);
    QColor accent_ = QColor::fromRgbF(0.843f, 0.098f, 0.125f);
    QColor studioRedSoft_ = QColor::fromRgbF(1, 0.231f, 0.271f);
    QColor studioGreen_ = QColor::fromRgbF(0.204f, 0.78f, 0.349f);
    QColor studioTextPrimary_ = QColor::fromRgbF(0.96f, 0.96f, 0.97f);
    QColor studioTextSecondary_ = QColor::fromRgbF(0.55f, 0.55f, 0.6f);
    QColor dark_ = QColor::fromRgbF(0.09f, 0.09f, 0.09f);
    // The system orange and blue of the dark scheme the description leans on.
    QColor orange_ = QColor::fromRgb(255, 159, 10);
    QColor blue_ = QColor::fromRgb(10, 132, 255);
    QString textFont_ = QString::fromLatin1(textFontFamily);
    QString iconFont_;
};

}  // namespace kalvora::ui
