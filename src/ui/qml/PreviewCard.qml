import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The teacher's screen as it will be broadcast, with the broadcast and lock buttons.
Card {
    id: card
    implicitHeight: column.implicitHeight + 28

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 14
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Rectangle {
                width: 8
                height: 8
                radius: 4
                color: bridge.broadcastActive ? theme.studioRed
                                              : (bridge.hasScreenRecordingPermission ? theme.studioGreen : theme.orange)
            }
            Text {
                text: "Screen preview"
                font.family: theme.textFont
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: theme.studioTextPrimary
            }
            Item { Layout.fillWidth: true }
            Rectangle {
                objectName: "liveCapsule"
                visible: bridge.broadcastActive
                implicitWidth: liveRow.implicitWidth + 16
                implicitHeight: 22
                radius: 11
                color: theme.studioRed
                Row {
                    id: liveRow
                    anchors.centerIn: parent
                    spacing: 6
                    Text {
                        text: "LIVE"
                        font.family: theme.textFont
                        font.pixelSize: 11
                        font.weight: Font.Black
                        color: "white"
                    }
                    Text {
                        objectName: "liveElapsed"
                        text: bridge.broadcastElapsedText
                        font.family: theme.textFont
                        font.pixelSize: 11
                        font.weight: Font.DemiBold
                        color: "white"
                    }
                }
            }
            Text {
                visible: !bridge.broadcastActive && bridge.hasScreenRecordingPermission
                text: "Real-time preview"
                font.family: theme.textFont
                font.pixelSize: 12
                color: theme.studioTextSecondary
            }
            Row {
                visible: !bridge.broadcastActive && !bridge.hasScreenRecordingPermission
                spacing: 4
                Glyph {
                    symbol: "exclamationmark.triangle.fill"
                    size: 14
                    color: theme.orange
                }
                Text {
                    text: "Permission needed"
                    font.family: theme.textFont
                    font.pixelSize: 12
                    color: theme.orange
                }
            }
        }

        Rectangle {
            id: body
            Layout.fillWidth: true
            Layout.preferredHeight: width * 9 / 16
            radius: 10
            color: "black"
            border.color: theme.line
            clip: true

            Image {
                objectName: "previewImage"
                anchors.fill: parent
                anchors.margins: 1
                visible: bridge.hasScreenRecordingPermission && bridge.hasPreview
                source: bridge.previewSource
                fillMode: Image.PreserveAspectFit
                cache: false
                smooth: true
            }
            Column {
                anchors.centerIn: parent
                spacing: 10
                visible: bridge.hasScreenRecordingPermission && !bridge.hasPreview
                BusyIndicator {
                    anchors.horizontalCenter: parent.horizontalCenter
                    running: parent.visible
                    width: 28
                    height: 28
                }
                Text {
                    text: "正在載入即時桌面預覽..."
                    font.family: theme.textFont
                    font.pixelSize: 13
                    color: theme.studioTextSecondary
                }
            }
            PermissionPanel {
                anchors.fill: parent
                visible: !bridge.hasScreenRecordingPermission
            }
        }

        // In a narrow window the text goes above the buttons instead of being cut short.
        GridLayout {
            Layout.fillWidth: true
            columns: card.width < 640 ? 1 : 2
            columnSpacing: 10
            rowSpacing: 8
            Text {
                objectName: "previewFooter"
                Layout.fillWidth: true
                elide: Text.ElideRight
                // What the machines say; a click lists those that show nothing, and why.
                text: bridge.broadcastActive
                      ? bridge.deliveryLine
                      : "Ready to broadcast to " + bridge.selectedCount + " computers · "
                        + bridge.deliveryLine
                font.family: theme.textFont
                font.pixelSize: 12
                color: theme.studioTextSecondary
                MouseArea {
                    anchors.fill: parent
                    enabled: bridge.broadcastActive && bridge.missingReceivers !== ""
                    cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                    onClicked: missingList.shown = !missingList.shown
                }
                HelpTip {
                    id: missingList
                    objectName: "missingReceivers"
                    anchors.horizontalCenter: undefined
                    anchors.left: parent.left
                    shown: false
                    text: bridge.missingReceivers
                    onVisibleChanged: if (!bridge.broadcastActive) shown = false
                }
            }
            RowLayout {
                spacing: 10
                KButton {
                    objectName: "broadcastButton"
                    symbol: bridge.broadcastActive ? "stop.fill" : "play.fill"
                    text: bridge.broadcastActive ? "Stop broadcast" : "Start broadcast"
                    filled: true
                    tint: theme.studioRed
                    implicitHeight: 34
                    onClicked: bridge.toggleBroadcast()
                }
                KButton {
                    objectName: "lockButton"
                    symbol: bridge.isLocked ? "lock.open.fill" : "lock.fill"
                    text: bridge.isLocked ? "Unlock screens" : "Lock screens"
                    tint: bridge.isLocked ? theme.studioRedSoft : theme.studioTextPrimary
                    implicitHeight: 34
                    onClicked: toolsBridge.toggleLock()
                }
                // How long the next lock holds; while a lock for a while runs, the time left.
                ComboBox {
                    id: lockDuration
                    objectName: "lockDuration"
                    visible: !bridge.isLocked
                    implicitHeight: 34
                    implicitWidth: 112
                    model: toolsBridge.lockChoices
                    textRole: "label"
                    valueRole: "minutes"
                    font.family: theme.textFont
                    font.pixelSize: 12
                    Component.onCompleted: currentIndex = indexOfValue(toolsBridge.lockMinutes)
                    onActivated: toolsBridge.lockMinutes = currentValue
                    // The dark scheme of the buttons beside it.
                    contentItem: Text {
                        leftPadding: 12
                        rightPadding: 22
                        text: lockDuration.displayText
                        font: lockDuration.font
                        color: theme.studioTextPrimary
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                    }
                    indicator: Text {
                        x: lockDuration.width - width - 10
                        anchors.verticalCenter: parent.verticalCenter
                        text: "▾"
                        font.pixelSize: 12
                        color: theme.studioTextSecondary
                    }
                    background: Rectangle {
                        radius: 8
                        color: lockDuration.hovered ? theme.studioCardHover : "transparent"
                        border.color: theme.studioLineHighlight
                    }
                    delegate: ItemDelegate {
                        required property var modelData
                        required property int index
                        width: lockDuration.width
                        highlighted: lockDuration.highlightedIndex === index
                        contentItem: Text {
                            text: modelData.label
                            font: lockDuration.font
                            color: theme.studioTextPrimary
                            verticalAlignment: Text.AlignVCenter
                        }
                        background: Rectangle {
                            color: highlighted ? theme.studioCardHover : theme.card
                        }
                    }
                    popup.background: Rectangle {
                        radius: 8
                        color: theme.card
                        border.color: theme.studioLineHighlight
                    }
                }
                Text {
                    objectName: "lockLeft"
                    visible: bridge.isLocked && toolsBridge.lockLeftText !== ""
                    text: toolsBridge.lockLeftText
                    font.family: theme.textFont
                    font.pixelSize: 12
                    color: theme.studioRedSoft
                }
            }
        }
    }
}
