import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A modal confirmation over the whole window: title, message, "取消" and one destructive button.
// Escape and "取消" answer false, the destructive button answers true; either closes it.
Popup {
    id: alert
    property string title
    property string message
    property string confirmText
    property string objectPrefix
    signal answered(bool confirmed)

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: 380
    modal: true
    focus: true
    padding: 20
    closePolicy: Popup.CloseOnEscape
    onClosed: alert.answered(false)  // Escape; after a button the bridge has already answered

    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.55) }

    background: Rectangle {
        radius: 14
        color: theme.studioCardHover
        border.color: theme.studioLineHighlight
    }

    contentItem: ColumnLayout {
        spacing: 12
        Text {
            text: alert.title
            font.family: theme.textFont
            font.pixelSize: 16
            font.bold: true
            color: theme.studioTextPrimary
            Layout.fillWidth: true
            wrapMode: Text.Wrap
        }
        Text {
            text: alert.message
            font.family: theme.textFont
            font.pixelSize: 13
            color: theme.studioTextSecondary
            Layout.fillWidth: true
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Layout.topMargin: 6
            spacing: 10
            SettingsButton {
                objectName: alert.objectPrefix + "CancelButton"
                text: "取消"
                onClicked: alert.answered(false)
            }
            SettingsButton {
                objectName: alert.objectPrefix + "ConfirmButton"
                text: alert.confirmText
                tone: "accent"
                onClicked: alert.answered(true)
            }
        }
    }
}
