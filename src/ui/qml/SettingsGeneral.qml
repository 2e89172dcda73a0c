import QtQuick
import QtQuick.Layouts

ColumnLayout {
    objectName: "settingsGeneral"
    spacing: 16

    SettingsCard {
        title: "GENERAL & UPDATES"
        symbol: "gearshape.fill"

        SettingsSwitch {
            objectName: "autoStartSwitch"
            Layout.fillWidth: true
            text: "登入時自動啟動 Kalvora 教師端"
            on: settingsBridge.autoStartEnabled
            onFlipped: wanted => settingsBridge.setAutoStart(wanted)
        }
        SettingsText {
            objectName: "autoStartError"
            visible: text.length > 0
            text: settingsBridge.autoStartError
            color: theme.studioRedSoft
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: theme.line }
        Text {
            text: "快捷鍵說明"
            font.family: theme.textFont
            font.pixelSize: 13
            font.bold: true
            color: theme.studioTextPrimary
        }
        SettingsText { text: "Ctrl+Q: 安全退出 • Ctrl+Shift+U: 學生端緊急解鎖" }
    }
}
