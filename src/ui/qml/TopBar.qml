import QtQuick
import QtQuick.Layouts

// Quality and display pickers, the tab picker, the stress-test capsule, live figures and the
// window buttons. `window` is the root window (its selectedTab and settingsSubTab).
Rectangle {
    id: bar
    required property var window
    readonly property var tabTitles: ["Studio 控制台", "課堂工具", "進階設定"]
    readonly property var tabIds: ["studio", "tools", "settings"]
    // Narrow windows show the tabs as symbols only (about 220 points less); narrower still, the
    // captions and the decorative symbol go and displays are numbered, so nothing clips. The
    // widths are what the row needs in full, with the stress capsule and the display picker.
    readonly property int fullWidth: 910 + (bridge.stressRunning ? 140 : 0)
                                         + (bridge.displayNames.length >= 2 ? 235 : 0)
    readonly property bool compact: width < fullWidth
    readonly property bool tight: width < fullWidth - 220

    color: theme.canvas
    implicitHeight: row.implicitHeight + 20

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: theme.line
    }

    RowLayout {
        id: row
        objectName: "topBarRow"
        anchors.fill: parent
        anchors.leftMargin: 18
        anchors.rightMargin: 18
        anchors.topMargin: 10
        anchors.bottomMargin: 10
        spacing: bar.tight ? 8 : 12

        Text {
            visible: !bar.tight
            text: "QUALITY"
            font.family: theme.textFont
            font.pixelSize: 10
            font.weight: Font.Bold
            font.letterSpacing: 0.8
            color: theme.studioTextSecondary
        }
        SegmentedPicker {
            objectName: "qualityPicker"
            labels: bridge.qualityLabels
            currentIndex: bridge.qualityIndex
            onActivated: (index) => bridge.setQualityIndex(index)
        }
        Text {
            visible: bridge.displayNames.length >= 2 && !bar.tight
            text: "DISPLAY"
            font.family: theme.textFont
            font.pixelSize: 10
            font.weight: Font.Bold
            font.letterSpacing: 0.8
            color: theme.studioTextSecondary
        }
        SegmentedPicker {
            objectName: "displayPicker"
            visible: bridge.displayNames.length >= 2
            // At the narrowest, the displays are numbered; their names show on hover.
            labels: bar.tight ? bridge.displayNames.map((name, i) => String(i + 1)) : bridge.displayNames
            tips: bridge.displayNames
            currentIndex: bridge.selectedDisplayIndex
            onActivated: (index) => bridge.selectDisplay(index)
        }
        SegmentedPicker {
            objectName: "tabPicker"
            labels: bar.tabTitles
            symbols: ["play.desktopcomputer", "wrench.and.screwdriver.fill", "gearshape.fill"]
            compact: bar.compact
            currentIndex: bar.tabIds.indexOf(bar.window.selectedTab)
            onActivated: (index) => bar.window.selectedTab = bar.tabIds[index]
        }
        Rectangle {
            objectName: "stressCapsule"
            visible: bridge.stressRunning
            implicitWidth: stressText.implicitWidth + 30
            implicitHeight: 26
            radius: 13
            color: Qt.rgba(theme.studioGreen.r, theme.studioGreen.g, theme.studioGreen.b, 0.18)
            border.color: theme.studioGreen
            Rectangle {
                x: 10
                anchors.verticalCenter: parent.verticalCenter
                width: 7
                height: 7
                radius: 3.5
                color: theme.studioGreen
            }
            Text {
                id: stressText
                x: 22
                anchors.verticalCenter: parent.verticalCenter
                text: "壓測 " + bridge.stressElapsed
                font.family: theme.textFont
                font.pixelSize: 12
                font.weight: Font.DemiBold
                color: theme.studioGreen
            }
            MouseArea {
                id: stressMouse
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: {
                    bar.window.selectedTab = "settings"
                    bar.window.settingsSubTab = "stressTest"
                }
            }
            HelpTip { shown: stressMouse.containsMouse; text: "查看 24H/48H 壓力測試儀表板" }
        }
        Item { Layout.fillWidth: true }
        Repeater {
            model: [
                { label: "LATENCY", value: bridge.averageLatency + " ms" },
                { label: "FPS", value: bridge.streamFPSText },
                { label: "BITRATE", value: bridge.streamBitrateText }
            ]
            delegate: Column {
                required property var modelData
                spacing: 1
                Text {
                    text: modelData.label
                    font.family: theme.textFont
                    font.pixelSize: 9
                    font.weight: Font.Bold
                    font.letterSpacing: 0.6
                    color: theme.studioTextSecondary
                }
                Text {
                    text: modelData.value
                    font.family: theme.textFont
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: theme.studioTextPrimary
                }
            }
        }
        KButton {
            objectName: "fullScreenButton"
            symbol: "arrow.up.left.and.arrow.down.right"
            implicitWidth: 30
            implicitHeight: 28
            onClicked: bar.window.toggleFullScreen()
            HelpTip { shown: parent.hovered; text: "切換全螢幕" }
        }
        // The sun does what it suggests: it opens the students' brightness in the tools tab.
        Glyph {
            objectName: "brightnessShortcut"
            visible: !bar.tight
            symbol: "sun.max.fill"
            size: 16
            color: theme.orange
            MouseArea {
                id: sunArea
                anchors.fill: parent
                anchors.margins: -4
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: bar.window.selectedTab = "tools"
            }
            HelpTip { shown: sunArea.containsMouse; text: "調整學生機螢幕亮度" }
        }
        // The interface's language, a label: outlined, not filled like the buttons beside it.
        Rectangle {
            objectName: "languageLabel"
            implicitWidth: 28
            implicitHeight: 20
            radius: 5
            color: "transparent"
            border.color: theme.studioLineHighlight
            Text {
                anchors.centerIn: parent
                text: "TW"
                font.family: theme.textFont
                font.pixelSize: 10
                font.weight: Font.Bold
                color: theme.studioTextSecondary
            }
            MouseArea {
                id: languageArea
                anchors.fill: parent
                hoverEnabled: true
            }
            HelpTip { shown: languageArea.containsMouse; text: "介面語言：繁體中文（台灣）" }
        }
    }
}
