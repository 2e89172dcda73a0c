import QtQuick

// The small upper-case title of a card.
Text {
    font.family: theme.textFont
    font.pixelSize: 11
    font.weight: Font.Bold
    font.letterSpacing: 1.0
    color: theme.studioTextSecondary
}
