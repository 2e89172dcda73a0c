import QtQuick
import QtQuick.Layouts

// The two relay slots of the relay tree and how each is doing.
Card {
    id: card
    objectName: "relayTopologyCard"
    implicitHeight: column.implicitHeight + 28

    component Slot: Rectangle {
        id: slot
        property string title
        property var info: ({})
        property color accent: theme.studioGreen
        Layout.fillWidth: true
        Layout.preferredWidth: 100  // the two slots share the row equally
        Layout.fillHeight: true
        implicitHeight: slotColumn.implicitHeight + 24
        radius: 10
        color: theme.dark
        border.color: info.configured ? accent : theme.line

        ColumnLayout {
            id: slotColumn
            anchors.fill: parent
            anchors.margins: 12
            spacing: 4
            Text {
                Layout.fillWidth: true
                elide: Text.ElideRight
                text: slot.title
                font.family: theme.textFont
                font.pixelSize: 12
                font.weight: Font.Bold
                color: slot.accent
            }
            Text {
                visible: !slot.info.configured
                text: "未配置 / 待命中"
                font.family: theme.textFont
                font.pixelSize: 13
                color: theme.studioTextSecondary
            }
            RowLayout {
                visible: !!slot.info.configured
                Layout.fillWidth: true
                Text {
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                    text: slot.info.name || ""
                    font.family: theme.textFont
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    color: theme.studioTextPrimary
                }
                Text {
                    text: (slot.info.latency || 0) + " ms"
                    font.family: theme.textFont
                    font.pixelSize: 12
                    color: theme.studioTextSecondary
                }
            }
            Text {
                visible: !!slot.info.configured
                text: "↳ 指派 " + (slot.info.assigned || 0) + " 台 (在線 " + (slot.info.online || 0) + ")"
                font.family: theme.textFont
                font.pixelSize: 12
                color: theme.studioTextSecondary
            }
            Text {
                visible: !!slot.info.configured && !!slot.info.hasTelemetry
                text: "V:" + (slot.info.videoFrames || 0) + " A:" + (slot.info.audioPackets || 0)
                font.family: "monospace"
                font.pixelSize: 11
                color: theme.studioTextSecondary
            }
        }
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 14
        spacing: 10
        RowLayout {
            spacing: 8
            Glyph {
                symbol: "arrow.triangle.branch"
                size: 16
                color: theme.studioGreen
            }
            SectionTitle { text: "TWO-TIER RELAY TOPOLOGY" }
        }
        Text {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: bridge.relayTopologySummary
            font.family: theme.textFont
            font.pixelSize: 12
            color: theme.studioTextPrimary
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Slot {
                objectName: "relaySlot1"
                title: "Relay 1 · 主通道 (>=1080p Protected)"
                info: bridge.relay1
                accent: theme.studioGreen
            }
            Slot {
                objectName: "relaySlot2"
                title: "Relay 2 · 次通道 (Balanced Fan-Out)"
                info: bridge.relay2
                accent: theme.orange
            }
        }
    }
}
