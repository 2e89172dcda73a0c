import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A modal alert over the whole window: title, text, optional content and buttons. Asynchronous:
// opening it does not stop the event loop.
Popup {
    id: alert
    property string title
    property string message
    property bool critical: false
    property alias content: extra.data
    property alias buttons: buttonRow.data

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: 380
    modal: true
    focus: true
    closePolicy: Popup.NoAutoClose
    padding: 20
    background: Rectangle {
        color: theme.card
        radius: 12
        border.color: theme.studioLineHighlight
    }
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }

    contentItem: ColumnLayout {
        spacing: 12
        RowLayout {
            spacing: 10
            Glyph {
                symbol: "exclamationmark.triangle.fill"
                size: 22
                color: alert.critical ? theme.studioRedSoft : theme.orange
            }
            Text {
                Layout.fillWidth: true
                text: alert.title
                wrapMode: Text.Wrap
                font.family: theme.textFont
                font.pixelSize: 15
                font.weight: Font.Bold
                color: theme.studioTextPrimary
            }
        }
        Text {
            Layout.fillWidth: true
            text: alert.message
            wrapMode: Text.Wrap
            font.family: theme.textFont
            font.pixelSize: 12
            lineHeight: 1.2
            color: theme.studioTextSecondary
        }
        ColumnLayout {
            id: extra
            Layout.fillWidth: true
        }
        RowLayout {
            id: buttonRow
            Layout.alignment: Qt.AlignRight
            spacing: 10
        }
    }
}
