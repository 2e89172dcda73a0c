import QtQuick

// The window's square check box.
Rectangle {
    property bool checked: false
    signal toggled()
    width: 18
    height: 18
    radius: 4
    color: checked ? theme.studioRed : "transparent"
    border.color: checked ? theme.studioRed : theme.studioLineHighlight
    border.width: 1.5
    Glyph {
        anchors.centerIn: parent
        visible: parent.checked
        symbol: "checkmark"
        size: 14
        color: "white"
    }
    MouseArea {
        anchors.fill: parent
        anchors.margins: -4
        cursorShape: Qt.PointingHandCursor
        onClicked: parent.toggled()
    }
}
