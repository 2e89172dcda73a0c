import QtQuick
import QtQuick.Controls

// A single-line text field in the dark scheme; `masked` hides what is typed.
TextField {
    id: field
    property bool masked: false

    echoMode: masked ? TextInput.Password : TextInput.Normal
    font.family: theme.textFont
    font.pixelSize: 13
    color: theme.studioTextPrimary
    placeholderTextColor: theme.studioTextSecondary
    selectionColor: theme.studioRed
    selectedTextColor: "white"
    leftPadding: 10
    rightPadding: 10
    implicitHeight: 32
    selectByMouse: true

    background: Rectangle {
        radius: 7
        color: theme.canvas
        border.width: 1
        border.color: field.activeFocus ? theme.studioRed : theme.studioLineHighlight
    }
}
