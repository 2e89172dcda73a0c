import QtQuick
import QtQuick.Layouts

// Network name, the roster with its selection, and the discovery status.
Rectangle {
    id: sidebar
    color: theme.studioSidebar

    Rectangle {  // the edge against the main area
        anchors.right: parent.right
        width: 1
        height: parent.height
        color: theme.line
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        anchors.rightMargin: 17
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Glyph {
                symbol: "network"
                size: 18
                color: theme.studioTextSecondary
            }
            Text {
                objectName: "wifiName"
                Layout.fillWidth: true
                text: bridge.wifiName
                elide: Text.ElideRight
                maximumLineCount: 1
                font.family: theme.textFont
                font.pixelSize: 16
                font.weight: Font.Bold
                color: theme.studioTextPrimary
            }
            Rectangle {
                implicitWidth: onlineText.implicitWidth + 26
                implicitHeight: 22
                radius: 11
                color: Qt.rgba(theme.studioGreen.r, theme.studioGreen.g, theme.studioGreen.b, 0.15)
                Rectangle {
                    x: 8
                    anchors.verticalCenter: parent.verticalCenter
                    width: 6
                    height: 6
                    radius: 3
                    color: theme.studioGreen
                }
                Text {
                    id: onlineText
                    x: 18
                    anchors.verticalCenter: parent.verticalCenter
                    // Machines that answer: one silent for 6 s, or whose link is down, is not online.
                    text: "+" + bridge.onlineCount + " online"
                    font.family: theme.textFont
                    font.pixelSize: 11
                    font.weight: Font.DemiBold
                    color: theme.studioGreen
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            CheckBox {
                objectName: "selectAllBox"
                checked: bridge.allSelected
                onToggled: bridge.toggleSelectAll()
            }
            Text {
                text: "All students"
                font.family: theme.textFont
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: theme.studioTextPrimary
            }
            Item { Layout.fillWidth: true }
            Text {
                text: bridge.selectedCount + " selected"
                font.family: theme.textFont
                font.pixelSize: 12
                color: theme.studioTextSecondary
            }
        }

        Text {
            objectName: "limitMessage"
            Layout.fillWidth: true
            visible: bridge.limitMsg !== ""
            text: bridge.limitMsg
            wrapMode: Text.Wrap
            font.family: theme.textFont
            font.pixelSize: 12
            color: theme.orange
        }

        Rectangle { Layout.fillWidth: true; height: 1; color: theme.line }

        ListView {
            id: roster
            objectName: "rosterList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 2
            model: bridge.students
            boundsBehavior: Flickable.StopAtBounds
            delegate: StudentRow { width: roster.width }

            Column {
                anchors.centerIn: parent
                width: parent.width
                spacing: 10
                visible: roster.count === 0
                Glyph {
                    anchors.horizontalCenter: parent.horizontalCenter
                    symbol: "antenna.radiowaves.left.and.right"
                    size: 34
                    color: theme.studioTextSecondary
                }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: "正在搜索學生端..."
                    font.family: theme.textFont
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    color: theme.studioTextPrimary
                }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: "請確保學生端與教師機連接同一 Wi-Fi"
                    font.family: theme.textFont
                    font.pixelSize: 12
                    color: theme.studioTextSecondary
                }
            }
        }

        Rectangle { Layout.fillWidth: true; height: 1; color: theme.line }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Item {
                width: 10
                height: 10
                Rectangle {  // glow
                    anchors.centerIn: parent
                    width: 10
                    height: 10
                    radius: 5
                    color: footerText.color
                    opacity: 0.3
                }
                Rectangle {
                    anchors.centerIn: parent
                    width: 6
                    height: 6
                    radius: 3
                    color: footerText.color
                }
            }
            Text {
                id: footerText
                objectName: "discoveryStatus"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: bridge.discoveryAvailable ? "DNS-SD discovery active"
                                                : "DNS-SD unavailable: avahi-daemon not running"
                font.family: theme.textFont
                font.pixelSize: 11
                color: bridge.discoveryAvailable ? theme.studioGreen : theme.orange
            }
        }
    }
}
