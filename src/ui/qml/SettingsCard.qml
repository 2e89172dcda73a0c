import QtQuick
import QtQuick.Layouts

// A section card of the tools and settings tabs: an upper-case title with its symbol, then the
// card's content laid out in a column.
Rectangle {
    id: card
    property string title
    property string symbol
    property color titleColor: theme.studioTextSecondary
    default property alias content: body.data

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 32
    radius: 12
    color: theme.card
    border.color: theme.line
    border.width: 1

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        RowLayout {
            visible: card.title.length > 0
            spacing: 8
            Text {
                visible: card.symbol.length > 0
                text: card.symbol.length > 0 ? icons.glyph(card.symbol) : ""
                font.family: theme.iconFont
                font.pixelSize: 16
                color: card.titleColor
            }
            Text {
                text: card.title
                font.family: theme.textFont
                font.pixelSize: 12
                font.bold: true
                font.letterSpacing: 1
                color: card.titleColor
            }
        }

        ColumnLayout {
            id: body
            Layout.fillWidth: true
            spacing: 10
        }
    }
}
