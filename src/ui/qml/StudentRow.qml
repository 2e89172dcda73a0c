import QtQuick
import QtQuick.Layouts

// One roster entry in the sidebar (a delegate of bridge.students).
Rectangle {
    id: row
    required property string peerId
    required property string name
    required property bool selected
    required property bool online
    required property bool isRelay
    required property var downstreamCount
    required property var latency
    required property bool isPrimaryRelay
    required property bool isSecondaryRelay
    required property string assignedRelayTag
    required property string deskLine
    required property bool unresponsive
    required property bool asleep
    required property string lockText
    required property string lockKind
    required property string lockDetail
    required property bool confirmed
    required property string deliveryText
    required property string deliveryKind
    required property string deliveryDetail
    required property bool showsPicture

    objectName: "studentRow_" + name
    implicitHeight: 52
    opacity: asleep ? 0.55 : 1
    radius: 8
    color: hover.containsMouse ? theme.studioCardHover : "transparent"

    MouseArea {
        id: hover
        anchors.fill: parent
        hoverEnabled: true
        onClicked: bridge.setSelected(row.peerId, !row.selected)
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 6
        anchors.rightMargin: 6
        spacing: 10
        CheckBox {
            checked: row.selected
            onToggled: bridge.setSelected(row.peerId, !row.selected)
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                Layout.fillWidth: true
                text: row.name
                elide: Text.ElideRight
                font.family: theme.textFont
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: theme.studioTextPrimary
            }
            Row {
                Layout.fillWidth: true
                spacing: 0
                clip: true
                Text {
                    objectName: "presence"
                    text: row.unresponsive ? "無回應" : row.online ? "Online"
                        : row.asleep ? "離線" : "Reconnecting…"
                    font.family: theme.textFont
                    font.pixelSize: 11
                    color: row.unresponsive ? theme.studioRed
                         : row.online ? theme.studioGreen
                         : row.asleep ? theme.studioTextSecondary : theme.orange
                }
                Text {
                    objectName: "delivery"
                    visible: row.deliveryText !== ""
                    text: " · " + row.deliveryText
                    font.family: theme.textFont
                    font.pixelSize: 11
                    color: row.deliveryKind === "watching" ? theme.studioGreen
                         : row.deliveryKind === "waiting" ? theme.orange
                         : row.deliveryKind === "fallback" ? theme.blue
                         : row.deliveryKind === "none" ? theme.studioRed
                         : theme.studioTextSecondary
                }
                Text {
                    objectName: "refused"
                    visible: row.lockKind === "refused"
                    text: " · " + row.lockText
                    font.family: theme.textFont
                    font.pixelSize: 11
                    color: theme.orange
                }
                Text {
                    text: row.isRelay ? " · ↳ " + row.downstreamCount + " 台"
                                      : (row.assignedRelayTag !== "" ? " · → " + row.assignedRelayTag : "")
                    font.family: theme.textFont
                    font.pixelSize: 11
                    color: theme.studioTextSecondary
                }
                Text {
                    objectName: "deskLine"
                    visible: row.deskLine !== ""
                    text: " · " + row.deskLine
                    font.family: theme.textFont
                    font.pixelSize: 11
                    color: theme.studioTextSecondary
                }
            }
        }
        Text {
            text: row.latency + " ms"
            font.family: theme.textFont
            font.pixelSize: 11
            color: theme.studioTextSecondary
        }
        Glyph {
            visible: row.lockKind === "locked"
            symbol: "lock.fill"
            size: 14
            color: theme.studioRedSoft
        }
        Row {
            visible: row.isPrimaryRelay || row.isSecondaryRelay
            spacing: 2
            Glyph {
                symbol: "arrow.triangle.branch"
                size: 14
                color: row.isPrimaryRelay ? theme.studioGreen : theme.orange
            }
            Text {
                text: row.isPrimaryRelay ? "R1" : "R2"
                font.family: theme.textFont
                font.pixelSize: 11
                font.weight: Font.Bold
                color: row.isPrimaryRelay ? theme.studioGreen : theme.orange
            }
        }
    }
}
