import QtQuick
import QtQuick.Layouts

// A switch that only shows `on`: pressing it emits `flipped` with the wished state and the owner
// decides, so the switch always shows the real setting (a refused change springs back).
Item {
    id: root
    property bool on: false
    property string text
    signal flipped(bool wanted)

    implicitHeight: Math.max(track.height, label.implicitHeight)
    implicitWidth: track.width + 10 + label.implicitWidth
    opacity: enabled ? 1.0 : 0.45
    activeFocusOnTab: true
    Keys.onSpacePressed: root.flipped(!root.on)

    Rectangle {
        id: track
        width: 40
        height: 22
        radius: 11
        anchors.verticalCenter: parent.verticalCenter
        color: root.on ? theme.studioGreen : theme.studioCardHover
        border.width: 1
        border.color: root.activeFocus ? theme.studioLineHighlight : theme.line
        Rectangle {
            width: 18
            height: 18
            radius: 9
            y: 2
            x: root.on ? parent.width - width - 2 : 2
            color: "white"
            Behavior on x { NumberAnimation { duration: 120 } }
        }
    }
    Text {
        id: label
        anchors.left: track.right
        anchors.leftMargin: 10
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        text: root.text
        wrapMode: Text.Wrap
        font.family: theme.textFont
        font.pixelSize: 13
        color: theme.studioTextPrimary
    }
    MouseArea {
        anchors.fill: parent
        enabled: root.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: root.flipped(!root.on)
    }
}
