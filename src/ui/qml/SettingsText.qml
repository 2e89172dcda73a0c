import QtQuick
import QtQuick.Layouts

// Body text of the cards: wraps to the card's width, secondary colour unless told otherwise.
Text {
    Layout.fillWidth: true
    wrapMode: Text.Wrap
    font.family: theme.textFont
    font.pixelSize: 13
    lineHeight: 1.15
    color: theme.studioTextSecondary
}
