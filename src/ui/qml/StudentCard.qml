import QtQuick
import QtQuick.Layouts

// One student in the grid (a delegate of bridge.students).
Rectangle {
    id: card
    required property string peerId
    required property string name
    required property bool selected
    required property bool online
    required property var latency
    required property bool isPrimaryRelay
    required property bool isSecondaryRelay
    required property string assignedRelayTag
    required property string deskLine

    // First match wins: relay 1, relay 2, locked, ready.
    readonly property var badge: isPrimaryRelay ? { text: "RELAY 1", color: theme.studioGreen }
                               : isSecondaryRelay ? { text: "RELAY 2", color: theme.orange }
                               : bridge.isLocked ? { text: "LOCKED", color: theme.studioRed }
                               : { text: "READY", color: theme.studioGreen }
    readonly property string relayTag: assignedRelayTag === "" ? "" : "via " + assignedRelayTag

    objectName: "studentCard_" + name
    implicitHeight: column.implicitHeight + 20
    radius: 10
    color: selected ? theme.studioCardHover : theme.card
    border.color: selected ? theme.studioRed : theme.line
    border.width: selected ? 2 : 1

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: bridge.toggleSelected(card.peerId)
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 10
        spacing: 6

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: width * 9 / 16
            radius: 6
            color: theme.dark
            clip: true
            Image {
                anchors.fill: parent
                visible: bridge.broadcastActive && bridge.hasPreview
                source: visible ? bridge.previewSource : ""
                fillMode: Image.PreserveAspectCrop
                // Every card shows the same small picture: cached by URL, it is scaled once
                // per preview, not once per card.
                cache: true
                sourceSize.width: 320
            }
            Glyph {
                anchors.centerIn: parent
                visible: !(bridge.broadcastActive && bridge.hasPreview)
                symbol: "display"
                size: 30
                color: theme.studioTextSecondary
            }
            Rectangle {
                objectName: "badge"
                x: 6
                y: 6
                implicitWidth: badgeText.implicitWidth + 12
                implicitHeight: 18
                radius: 4
                color: Qt.rgba(0, 0, 0, 0.6)
                border.color: card.badge.color
                Text {
                    id: badgeText
                    anchors.centerIn: parent
                    text: card.badge.text
                    font.family: theme.textFont
                    font.pixelSize: 9
                    font.weight: Font.Black
                    color: card.badge.color
                }
            }
            Rectangle {
                anchors.fill: parent
                visible: bridge.isLocked
                color: Qt.rgba(0, 0, 0, 0.55)
                Row {
                    anchors.centerIn: parent
                    spacing: 4
                    Glyph {
                        symbol: "lock.fill"
                        size: 14
                        color: theme.studioRedSoft
                    }
                    Text {
                        text: "Locked"
                        font.family: theme.textFont
                        font.pixelSize: 11
                        font.weight: Font.DemiBold
                        color: theme.studioRedSoft
                    }
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 4
            Rectangle {
                width: 6
                height: 6
                radius: 3
                color: card.online ? theme.studioGreen : theme.orange
            }
            Text {
                Layout.fillWidth: true
                elide: Text.ElideRight
                text: card.name
                font.family: theme.textFont
                font.pixelSize: 12
                font.weight: Font.DemiBold
                color: theme.studioTextPrimary
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Text {
                visible: card.relayTag !== ""
                text: "↳ " + card.relayTag
                font.family: theme.textFont
                font.pixelSize: 11
                color: theme.studioTextSecondary
            }
            // A lab machine at its login screen, under the name: the cards keep one height.
            Text {
                objectName: "deskLine"
                visible: card.deskLine !== ""
                text: card.deskLine
                font.family: theme.textFont
                font.pixelSize: 11
                color: theme.studioTextSecondary
            }
            Item { Layout.fillWidth: true }
            Text {
                objectName: "latencyText"
                text: card.latency + " ms"
                font.family: theme.textFont
                font.pixelSize: 11
                color: card.latency >= 61 ? theme.orange : theme.studioTextSecondary
            }
        }
    }
}
