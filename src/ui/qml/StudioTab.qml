import QtQuick
import QtQuick.Layouts

// Preview and statistics, relay topology, the student grid and the activity log.
ColumnLayout {
    id: tab
    spacing: 16

    RowLayout {
        Layout.fillWidth: true
        spacing: 16
        PreviewCard {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
        }
        ColumnLayout {
            Layout.preferredWidth: 220
            Layout.maximumWidth: 220
            Layout.alignment: Qt.AlignTop
            spacing: 12

            StatCard {
                objectName: "connectedCard"
                Layout.fillWidth: true
                title: "CONNECTED"
                Text {
                    text: bridge.relayTopologyActive ? bridge.activeRelayCount + " Relays" : bridge.studentCount
                    font.family: theme.textFont
                    font.pixelSize: 26
                    font.weight: Font.Bold
                    color: theme.studioTextPrimary
                }
                Text {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: bridge.relayTopologyActive ? bridge.onlineStudentRoleCount + " downstream students"
                                                     : "Computers on this network"
                    font.family: theme.textFont
                    font.pixelSize: 12
                    color: theme.studioTextSecondary
                }
            }
            StatCard {
                objectName: "latencyCard"
                Layout.fillWidth: true
                title: "AVERAGE LATENCY"
                Text {
                    text: bridge.averageLatency + " ms"
                    font.family: theme.textFont
                    font.pixelSize: 26
                    font.weight: Font.Bold
                    color: theme.studioTextPrimary
                }
                Sparkline {
                    objectName: "latencySparkline"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 34
                    data: bridge.latencyHistory
                }
            }
            StatCard {
                objectName: "streamCard"
                Layout.fillWidth: true
                title: "STREAM"
                Repeater {
                    model: [
                        { label: "Resolution", value: bridge.streamResolutionText },
                        { label: "Transport", value: bridge.transportLabel },
                        { label: "Network", value: bridge.wifiName },
                        { label: "Mode", value: "Video Only" }
                    ]
                    delegate: RowLayout {
                        required property var modelData
                        Layout.fillWidth: true
                        spacing: 8
                        Text {
                            text: modelData.label
                            font.family: theme.textFont
                            font.pixelSize: 12
                            color: theme.studioTextSecondary
                        }
                        Item { Layout.fillWidth: true }
                        Text {
                            Layout.maximumWidth: 120
                            elide: Text.ElideRight
                            horizontalAlignment: Text.AlignRight
                            text: modelData.value
                            font.family: theme.textFont
                            font.pixelSize: 12
                            font.weight: Font.DemiBold
                            color: theme.studioTextPrimary
                        }
                    }
                }
            }
        }
    }

    RelayTopologyCard {
        Layout.fillWidth: true
        visible: bridge.hasRelayRole
    }

    StudentGrid {
        Layout.fillWidth: true
    }

    ActivityLog {
        Layout.fillWidth: true
    }
}
