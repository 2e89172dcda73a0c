import QtQuick

// One symbol from the icon font, by its system-symbol name (see IconGlyphs).
Text {
    property string symbol
    property int size: 16
    text: icons.glyph(symbol)
    font.family: theme.iconFont
    font.pixelSize: size
    color: theme.studioTextPrimary
    verticalAlignment: Text.AlignVCenter
    horizontalAlignment: Text.AlignHCenter
}
