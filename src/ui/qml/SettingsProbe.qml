import QtQuick
import QtQuick.Layouts

ColumnLayout {
    objectName: "settingsProbe"
    spacing: 16

    component Caption: Text {
        font.family: theme.textFont
        font.pixelSize: 13
        color: theme.studioTextPrimary
    }

    SettingsCard {
        title: "MULTICAST THROUGHPUT TEST"
        symbol: "antenna.radiowaves.left.and.right"

        SettingsText {
            text: "向組播組發送階梯速率流，學生端統計接收率，用於檢驗 AP 的 IGMP snooping 與組播吞吐性能。"
        }
        RowLayout {
            spacing: 8
            Caption { text: "起:" }
            SettingsField {
                objectName: "probeRateField"
                Layout.preferredWidth: 60
                text: settingsBridge.probeRateText
                onTextEdited: settingsBridge.probeRateText = text
            }
            Caption { text: "Mbps → 上限:" }
            SettingsField {
                objectName: "probeMaxRateField"
                Layout.preferredWidth: 60
                text: settingsBridge.probeMaxRateText
                onTextEdited: settingsBridge.probeMaxRateText = text
            }
            Caption { text: "Mbps 每檔:" }
            SettingsField {
                objectName: "probeStageField"
                Layout.preferredWidth: 60
                text: settingsBridge.probeStageText
                onTextEdited: settingsBridge.probeStageText = text
            }
            Caption { text: "秒" }
            SettingsButton {
                objectName: "probeToggle"
                Layout.leftMargin: 8
                text: settingsBridge.probeRunning ? "停止測試" : "開始測試"
                tone: "accent"
                onClicked: settingsBridge.toggleProbe()
            }
        }
        Rectangle {
            visible: settingsBridge.probeResults.length > 0
            Layout.fillWidth: true
            implicitHeight: 1
            color: theme.line
        }
        Repeater {
            objectName: "probeResults"
            model: settingsBridge.probeResults
            RowLayout {
                Layout.fillWidth: true
                Text {
                    text: modelData.name
                    font.family: theme.textFont
                    font.pixelSize: 13
                    color: theme.studioTextPrimary
                    Layout.fillWidth: true
                }
                Text {
                    text: modelData.report
                    font.family: theme.textFont
                    font.pixelSize: 12
                    color: theme.studioTextSecondary
                    horizontalAlignment: Text.AlignRight
                }
            }
        }
    }
}
