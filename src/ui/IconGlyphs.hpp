#pragma once

#include <QObject>
#include <QString>
#include <string_view>
#include <utility>

namespace kalvora::ui {

// The system-symbol names the views use, drawn with the Material Icons font (Debian
// fonts-material-design-icons-iconfont). Given to QML as the context property `icons`:
// `icons.glyph("lock.fill")` is the text to show in `theme.iconFont`.
class IconGlyphs : public QObject {
    Q_OBJECT

  public:
    static constexpr std::string_view fontPath =
        "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";

    // Symbol name → Material Icons code point: the one table every view draws from.
    static const std::pair<std::string_view, char16_t> table[];
    static const std::size_t tableSize;

    // Loads the icon font into the application's font database. The family name on success;
    // otherwise an empty text, after one line in the diagnostic log (the glyphs then show
    // nothing; the window still works). Needs a QGuiApplication.
    static QString loadFont(std::string_view path = fontPath);

    explicit IconGlyphs(bool fontLoaded, QObject* parent = nullptr);

    // The glyph for a symbol name; empty for an unknown name or when the font is missing.
    Q_INVOKABLE QString glyph(const QString& symbolName) const;
    static QString glyphFor(std::string_view symbolName);

  private:
    bool fontLoaded_;
};

}  // namespace kalvora::ui
