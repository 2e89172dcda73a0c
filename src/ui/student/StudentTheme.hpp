#pragma once

#include <QColor>

namespace kalvora::ui {

// The student program's colours and font: the console's dark scheme, so both sides look like
// one product, and the CJK family the Traditional Chinese texts need.
struct StudentTheme {
    static constexpr const char* textFontFamily = "Noto Sans CJK TC";
    static QColor background() { return QColor::fromRgbF(0.067f, 0.067f, 0.082f); }
    static QColor card() { return QColor::fromRgbF(0.094f, 0.094f, 0.11f); }
    static QColor text() { return QColor::fromRgbF(0.96f, 0.96f, 0.97f); }
    static QColor secondaryText() { return QColor::fromRgbF(0.55f, 0.55f, 0.6f); }
    static QColor accent() { return QColor::fromRgbF(0.843f, 0.098f, 0.125f); }
};

}  // namespace kalvora::ui
