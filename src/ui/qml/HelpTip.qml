import QtQuick

// A help text shown under its parent while `shown`.
Rectangle {
    property bool shown: false
    property alias text: label.text
    visible: shown
    z: 100
    anchors.top: parent.bottom
    anchors.topMargin: 6
    anchors.horizontalCenter: parent.horizontalCenter
    width: label.implicitWidth + 16
    height: label.implicitHeight + 10
    radius: 6
    color: theme.studioCardHover
    border.color: theme.studioLineHighlight
    Text {
        id: label
        anchors.centerIn: parent
        font.family: theme.textFont
        font.pixelSize: 11
        color: theme.studioTextPrimary
    }
}
