import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The long-running stress test's dashboard; every value comes from settingsBridge.stress.
ColumnLayout {
    id: dashboard
    objectName: "settingsStress"
    spacing: 16
    readonly property var stress: settingsBridge.stress

    function levelColor(name) {
        if (name === "green") return theme.studioGreen
        if (name === "orange") return theme.orange
        if (name === "red") return theme.studioRedSoft
        if (name === "blue") return theme.blue
        return theme.studioTextPrimary
    }

    SettingsCard {
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Text {
                text: icons.glyph("flame.fill")
                font.family: theme.iconFont
                font.pixelSize: 22
                color: theme.orange
            }
            Text {
                text: "24H / 48H 極限連續傳輸壓力測試"
                font.family: theme.textFont
                font.pixelSize: 16
                font.bold: true
                color: theme.studioTextPrimary
                Layout.fillWidth: true
            }
            Rectangle {
                objectName: "stressStateBadge"
                implicitWidth: badgeText.implicitWidth + 18
                implicitHeight: 24
                radius: 12
                color: dashboard.stress.running ? Qt.rgba(theme.studioGreen.r, theme.studioGreen.g, theme.studioGreen.b, 0.2) : theme.studioCardHover
                border.color: dashboard.stress.running ? theme.studioGreen : theme.line
                Text {
                    id: badgeText
                    anchors.centerIn: parent
                    text: dashboard.stress.state
                    font.family: theme.textFont
                    font.pixelSize: 12
                    font.bold: true
                    color: dashboard.stress.running ? theme.studioGreen : theme.studioTextSecondary
                }
            }
        }
        SettingsText {
            text: "專為 24 小時至 48 小時無人值守之超長時間連續屏幕與聲音廣播設計。內建影格傳輸健康度探針、線路中斷自動拉起重試、學生端斷線與重新握手次數記錄、記憶體洩漏即時監控。"
        }
        // What starting it does to the class, said before it is started.
        SettingsText {
            objectName: "stressWhatItDoes"
            visible: !dashboard.stress.running
            color: theme.orange
            text: bridge.broadcastActive
                  ? "開始後沿用進行中的廣播；結束時不會停止它。"
                  : "開始後會向" + (bridge.selectedCount > 0 ? "已選的 " + bridge.selectedCount + " 台"
                                                            : "全部 " + bridge.studentCount + " 台")
                    + "學生機廣播教師畫面，學生會看到你的螢幕；測試結束或停止時會停止廣播並還原選取。"
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: dashboard.stress.targets
                SettingsButton {
                    objectName: "stressTarget_" + index
                    text: modelData
                    symbol: dashboard.stress.targetIndex === index ? "largecircle.fill.circle" : "circle"
                    tone: dashboard.stress.targetIndex === index ? "selected" : "plain"
                    enabled: !dashboard.stress.running
                    onClicked: dashboard.stress.chooseTarget(index)
                }
            }
        }
        SettingsButton {
            objectName: "stressStartStop"
            text: dashboard.stress.startLabel
            symbol: dashboard.stress.running ? "stop.fill" : "play.fill"
            tone: "accent"
            onClicked: dashboard.stress.toggle()
        }
        RowLayout {
            Layout.fillWidth: true
            Text {
                objectName: "stressProgressText"
                text: dashboard.stress.progressText
                font.family: theme.textFont
                font.pixelSize: 13
                font.bold: true
                color: theme.studioTextPrimary
            }
            Item { Layout.fillWidth: true }
            Text {
                text: dashboard.stress.timeText
                font.family: theme.textFont
                font.pixelSize: 12
                color: theme.studioTextSecondary
            }
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 8
            radius: 4
            color: theme.studioCardHover
            Rectangle {
                width: Math.max(0, Math.min(1, dashboard.stress.progress)) * parent.width
                height: parent.height
                radius: 4
                color: theme.studioGreen
            }
        }
    }

    GridLayout {
        Layout.fillWidth: true
        columns: 3
        columnSpacing: 12
        rowSpacing: 12
        Repeater {
            model: dashboard.stress.metrics
            Rectangle {
                id: metricCard
                Layout.fillWidth: true
                Layout.preferredWidth: 100
                implicitHeight: metricColumn.implicitHeight + 24
                radius: 12
                color: theme.card
                border.color: theme.line
                readonly property color tint: modelData.color.length > 0 ? dashboard.levelColor(modelData.color) : theme.studioTextPrimary
                ColumnLayout {
                    id: metricColumn
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 4
                    RowLayout {
                        spacing: 6
                        Text {
                            text: icons.glyph(modelData.icon)
                            font.family: theme.iconFont
                            font.pixelSize: 15
                            color: modelData.color.length > 0 ? metricCard.tint : theme.studioTextSecondary
                        }
                        Text {
                            text: modelData.title
                            font.family: theme.textFont
                            font.pixelSize: 12
                            color: theme.studioTextSecondary
                        }
                    }
                    Text {
                        text: modelData.value
                        font.family: theme.textFont
                        font.pixelSize: 20
                        font.bold: true
                        color: metricCard.tint
                    }
                    Text {
                        Layout.fillWidth: true
                        text: modelData.sub
                        elide: Text.ElideRight
                        font.family: theme.textFont
                        font.pixelSize: 11
                        color: theme.studioTextSecondary
                    }
                }
            }
        }
    }

    SettingsCard {
        title: "實時壓測事件日誌"

        SettingsText {
            visible: dashboard.stress.events.length === 0
            text: "尚無事件記錄。請點選「開始壓測」進行測試。"
        }
        ListView {
            id: eventList
            objectName: "stressEvents"
            visible: count > 0
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(contentHeight, 260)
            clip: true
            model: dashboard.stress.events
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            delegate: RowLayout {
                width: eventList.width
                spacing: 8
                Text {
                    text: modelData.time
                    font.family: "monospace"
                    font.pixelSize: 12
                    color: theme.studioTextSecondary
                }
                Text {
                    text: modelData.level
                    font.family: "monospace"
                    font.pixelSize: 12
                    font.bold: true
                    color: dashboard.levelColor(modelData.color)
                    Layout.preferredWidth: 36
                }
                Text {
                    text: modelData.message
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    font.family: theme.textFont
                    font.pixelSize: 12
                    color: theme.studioTextPrimary
                }
            }
        }
        RowLayout {
            spacing: 10
            SettingsButton {
                objectName: "stressExport"
                text: "匯出壓測診斷報告 (.txt)"
                symbol: "square.and.arrow.up"
                onClicked: dashboard.stress.chooseReportDestination()
            }
            SettingsText {
                visible: text.length > 0
                text: dashboard.stress.exportStatus
                color: text.startsWith("⚠") ? theme.orange : theme.studioGreen
            }
        }
    }
}
