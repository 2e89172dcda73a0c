import QtQuick
import QtQuick.Layouts

ColumnLayout {
    id: aboutTab
    objectName: "settingsAbout"
    spacing: 16
    readonly property var about: settingsBridge.about

    component InfoRow: RowLayout {
        property string symbol
        property string label
        property alias value: valueText.text
        property bool link: false
        signal activated()
        Layout.fillWidth: true
        spacing: 10
        Text {
            text: icons.glyph(parent.symbol)
            font.family: theme.iconFont
            font.pixelSize: 16
            color: theme.studioTextSecondary
        }
        Text {
            text: parent.label
            font.family: theme.textFont
            font.pixelSize: 13
            color: theme.studioTextPrimary
            Layout.fillWidth: true
        }
        Text {
            id: valueText
            font.family: theme.textFont
            font.pixelSize: 13
            color: parent.link ? theme.blue : theme.studioTextSecondary
            MouseArea {
                anchors.fill: parent
                enabled: valueText.parent.link
                cursorShape: Qt.PointingHandCursor
                onClicked: valueText.parent.activated()
            }
        }
    }

    SettingsCard {
        RowLayout {
            spacing: 14
            // The product mark.
            Rectangle {
                implicitWidth: 56
                implicitHeight: 56
                radius: 14
                gradient: Gradient {
                    GradientStop { position: 0.0; color: theme.studioRedSoft }
                    GradientStop { position: 1.0; color: theme.studioRed }
                }
                Text {
                    anchors.centerIn: parent
                    text: "K"
                    font.family: theme.textFont
                    font.pixelSize: 30
                    font.bold: true
                    color: "white"
                }
            }
            ColumnLayout {
                spacing: 2
                Text {
                    text: "Kalvora" + " · Native Linux Classroom System"
                    font.family: theme.textFont
                    font.pixelSize: 18
                    font.bold: true
                    color: theme.studioTextPrimary
                }
                Text {
                    objectName: "aboutVersion"
                    text: "v" + aboutTab.about.version
                    font.family: theme.textFont
                    font.pixelSize: 13
                    color: theme.studioTextSecondary
                }
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: theme.line }
        InfoRow {
            symbol: "chevron.left.forwardslash.chevron.right"
            label: "開源地址"
            value: "檢視程式碼 ↗"
            link: true
            onActivated: aboutTab.about.openRepository()
        }
        InfoRow {
            symbol: "apple.logo"
            label: "系統環境"
            value: aboutTab.about.platformText
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: ["C++20", "Qt 6", "XCB · PipeWire", "FFmpeg", "Boost.Asio"]
                Rectangle {
                    implicitWidth: pillText.implicitWidth + 20
                    implicitHeight: 24
                    radius: 12
                    color: theme.studioCardHover
                    border.color: theme.line
                    Text {
                        id: pillText
                        anchors.centerIn: parent
                        text: modelData
                        font.family: theme.textFont
                        font.pixelSize: 11
                        color: theme.studioTextSecondary
                    }
                }
            }
        }
    }

    SettingsCard {
        RowLayout {
            // A console the package manager installed follows the packages, not a channel.
            visible: !aboutTab.about.packageManaged
            spacing: 8
            Text {
                text: "更新通道:"
                font.family: theme.textFont
                font.pixelSize: 13
                color: theme.studioTextPrimary
            }
            Repeater {
                model: aboutTab.about.channels
                SettingsButton {
                    objectName: "channel_" + index
                    text: modelData
                    fontSize: 12
                    tone: aboutTab.about.updateChannel === modelData ? "selected" : "plain"
                    onClicked: aboutTab.about.chooseChannel(modelData)
                }
            }
        }

        // The update status: a release found (with its action), a status text, or up to date.
        RowLayout {
            objectName: "updateStatus"
            Layout.fillWidth: true
            spacing: 8
            Text {
                visible: aboutTab.about.statusKind === "available"
                text: icons.glyph("arrow.down.circle.fill")
                font.family: theme.iconFont
                font.pixelSize: 16
                color: theme.studioGreen
            }
            SettingsText {
                objectName: "updateStatusText"
                text: aboutTab.about.statusText
                color: aboutTab.about.statusKind === "available" ? theme.studioGreen : theme.studioTextSecondary
            }
        }
        SettingsButton {
            objectName: "updateRestart"
            visible: aboutTab.about.statusKind === "available" && aboutTab.about.action === "restart"
            text: "立即重啟完成更新"
            symbol: "arrow.clockwise.circle.fill"
            tone: "green"
            onClicked: aboutTab.about.restartToUpdate()
        }
        RowLayout {
            visible: aboutTab.about.statusKind === "available" && aboutTab.about.action === "downloading"
            spacing: 8
            BusyIndicatorSmall {}
            SettingsText { text: aboutTab.about.downloadText }
        }
        SettingsButton {
            objectName: "updateInstall"
            visible: aboutTab.about.statusKind === "available" && aboutTab.about.action === "install"
            text: "一鍵自動更新（重啟即可，無需手動重裝）"
            symbol: "arrow.down.app"
            tone: "accent"
            onClicked: aboutTab.about.startUpdate()
        }
        SettingsButton {
            objectName: "updateCheck"
            text: "檢查更新"
            symbol: "arrow.clockwise"
            visible: !aboutTab.about.packageManaged
            enabled: !aboutTab.about.checking
            onClicked: aboutTab.about.checkForUpdates()
        }
    }

    component BusyIndicatorSmall: Item {
        implicitWidth: 16
        implicitHeight: 16
        Rectangle {
            anchors.fill: parent
            radius: 8
            color: "transparent"
            border.width: 2
            border.color: theme.studioTextSecondary
            Rectangle {
                width: 6; height: 6; radius: 3
                color: theme.studioTextPrimary
                x: parent.width / 2 - 3
                y: -1
            }
            RotationAnimation on rotation {
                from: 0; to: 360; duration: 900
                loops: Animation.Infinite
                running: parent.visible
            }
        }
    }
}
