import QtQuick
import QtQuick.Layouts

// A flat push button with an optional symbol. `tint` colours its text and symbol; `filled`
// draws it on the tint (the window's main actions).
Rectangle {
    id: button
    property string text
    property string symbol
    property color tint: theme.studioTextPrimary
    property bool filled: false
    property bool enabled: true
    property int fontSize: 13
    readonly property alias hovered: mouse.containsMouse
    signal clicked()

    implicitWidth: content.implicitWidth + 24
    implicitHeight: 32
    radius: 8
    opacity: enabled ? 1 : 0.45
    color: filled ? tint : (mouse.containsMouse && enabled ? theme.studioCardHover : "transparent")
    border.color: filled ? "transparent" : theme.studioLineHighlight
    border.width: 1
    Accessible.role: Accessible.Button
    Accessible.name: text

    RowLayout {
        id: content
        anchors.centerIn: parent
        spacing: 6
        Glyph {
            visible: button.symbol !== ""
            symbol: button.symbol
            size: button.fontSize + 3
            color: button.filled ? "white" : button.tint
        }
        Text {
            visible: button.text !== ""
            text: button.text
            font.family: theme.textFont
            font.pixelSize: button.fontSize
            font.weight: Font.DemiBold
            color: button.filled ? "white" : button.tint
        }
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: button.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: if (button.enabled) button.clicked()
    }
}
