import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The second confirmation of a wipe: the exact word must be typed. `confirmText` is the typed
// text (the owner keeps it); Return answers confirm when allowed, Escape answers cancel.
Popup {
    id: sheet
    property string confirmText
    property bool canConfirm: false
    signal confirm()
    signal cancel()
    signal edited(string text)

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: 440
    modal: true
    focus: true
    padding: 22
    closePolicy: Popup.CloseOnEscape
    onClosed: sheet.cancel()
    onOpened: field.forceActiveFocus()

    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.55) }

    background: Rectangle {
        radius: 14
        color: theme.studioCardHover
        border.color: theme.studioLineHighlight
    }

    contentItem: ColumnLayout {
        spacing: 14
        RowLayout {
            spacing: 8
            Text {
                text: icons.glyph("trash.fill")
                font.family: theme.iconFont
                font.pixelSize: 18
                color: theme.studioRedSoft
            }
            Text {
                text: "清空所選學生端的文件"
                font.family: theme.textFont
                font.pixelSize: 16
                font.bold: true
                color: theme.studioRedSoft
            }
        }
        Text {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            textFormat: Text.StyledText
            text: "此操作會<b>永久刪除</b>所選學生機的「文件（Documents）」與「下載（Downloads）」資料夾中的全部內容，無法復原。<br>請確認已備份重要資料。"
            font.family: theme.textFont
            font.pixelSize: 13
            lineHeight: 1.2
            color: theme.studioTextPrimary
        }
        Text {
            objectName: "wipeCount"
            text: "將清空 " + bridge.selectedCount + " 台學生機。輸入大寫的 DELETE 以確認執行："
            font.family: theme.textFont
            font.pixelSize: 13
            color: theme.studioTextSecondary
        }
        // What is typed shows: the word is no secret, and a typo must be seen to be mended.
        SettingsField {
            id: field
            objectName: "wipeConfirmField"
            Layout.preferredWidth: 220
            placeholderText: "在此輸入 DELETE"
            text: sheet.confirmText
            onTextEdited: sheet.edited(text)
            onAccepted: if (sheet.canConfirm) sheet.confirm()
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 10
            SettingsButton {
                objectName: "wipeCancelButton"
                text: "取消"
                onClicked: sheet.cancel()
            }
            SettingsButton {
                objectName: "wipeConfirmButton"
                text: "確認清空"
                tone: "accent"
                enabled: sheet.canConfirm
                onClicked: sheet.confirm()
            }
        }
    }
}
