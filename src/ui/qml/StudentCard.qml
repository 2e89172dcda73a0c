import QtQuick
import QtQuick.Controls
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
    required property bool unresponsive
    required property string lockText
    required property string lockKind
    required property string lockDetail
    required property bool confirmed
    required property string deliveryText
    required property string deliveryKind
    required property string deliveryDetail
    required property bool showsPicture
    required property string screenSource
    required property string screenNote
    required property bool asleep
    // The teacher's broadcast picture wins while it runs; otherwise the machine's own screen.
    readonly property bool broadcastShown: bridge.broadcastActive && bridge.hasPreview && showsPicture
    readonly property bool ownScreenShown: !broadcastShown && screenSource !== ""

    // First match wins: relay 1, relay 2, then the machine's own lock as it reports it (the
    // console's intention, marked "?", for a machine that does not report).
    readonly property var badge: isPrimaryRelay ? { text: "RELAY 1", color: theme.studioGreen }
                               : isSecondaryRelay ? { text: "RELAY 2", color: theme.orange }
                               : lockKind === "locked" ? { text: lockText, color: theme.studioRed }
                               : lockKind === "refused" ? { text: lockText, color: theme.orange }
                               : { text: lockText, color: theme.studioGreen }
    readonly property color deliveryColor: deliveryKind === "watching" ? theme.studioGreen
                                         : deliveryKind === "waiting" ? theme.orange
                                         : deliveryKind === "fallback" ? theme.blue
                                         : deliveryKind === "none" ? theme.studioRed
                                         : theme.studioTextSecondary
    readonly property string relayTag: assignedRelayTag === "" ? "" : "via " + assignedRelayTag

    objectName: "studentCard_" + name
    implicitHeight: column.implicitHeight + 20
    // Switched off: greyed, still selectable (to wake it).
    opacity: asleep ? 0.55 : 1
    radius: 10
    color: selected ? theme.studioCardHover : theme.card
    border.color: selected ? theme.studioRed : theme.line
    border.width: selected ? 2 : 1

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onClicked: (mouse) => {
            if (mouse.button === Qt.RightButton)
                cardMenu.popup()
            else
                bridge.toggleSelected(card.peerId)
        }
        // The first click of the two toggled the selection: the second puts it back.
        onDoubleClicked: {
            bridge.toggleSelected(card.peerId)
            bridge.openScreenView(card.peerId)
        }
    }
    Menu {
        id: cardMenu
        MenuItem {
            text: "檢視畫面"
            onTriggered: bridge.openScreenView(card.peerId)
        }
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
                objectName: "ownScreen"
                anchors.fill: parent
                visible: card.ownScreenShown
                source: visible ? card.screenSource : ""
                fillMode: Image.PreserveAspectFit
                // One URL per picture: nothing to keep.
                cache: false
                asynchronous: true
            }
            Image {
                anchors.fill: parent
                // Only on the cards of machines that say they show it.
                visible: card.broadcastShown
                source: visible ? bridge.previewSource : ""
                fillMode: Image.PreserveAspectCrop
                // Every card shows the same small picture: cached by URL, it is scaled once
                // per preview, not once per card.
                cache: true
                sourceSize.width: 320
            }
            Glyph {
                anchors.centerIn: parent
                visible: !card.broadcastShown && !card.ownScreenShown && !deliveryReason.visible
                         && !screenNote.visible
                symbol: "display"
                size: 30
                color: theme.studioTextSecondary
            }
            Rectangle {
                objectName: "badge"
                z: 2  // above the lock's shade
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
                    // "?": the console's own word, for a machine that does not report.
                    text: card.badge.text + (card.confirmed || card.isPrimaryRelay
                                             || card.isSecondaryRelay ? "" : "?")
                    font.family: theme.textFont
                    font.pixelSize: 9
                    font.weight: Font.Black
                    color: card.badge.color
                }
                MouseArea {
                    id: badgeHover
                    anchors.fill: parent
                    hoverEnabled: true
                    acceptedButtons: Qt.NoButton
                }
                HelpTip {
                    anchors.horizontalCenter: undefined
                    anchors.left: parent.left
                    shown: badgeHover.containsMouse && card.lockDetail !== ""
                    text: card.lockDetail
                }
            }
            // What the machine says of the broadcast: watching, waiting, fall-back, nothing.
            Rectangle {
                objectName: "deliveryBadge"
                z: 2
                visible: card.deliveryText !== ""
                anchors.right: parent.right
                anchors.rightMargin: 6
                y: 6
                implicitWidth: deliveryLabel.implicitWidth + 12
                implicitHeight: 18
                radius: 4
                color: Qt.rgba(0, 0, 0, 0.6)
                border.color: card.deliveryColor
                Text {
                    id: deliveryLabel
                    anchors.centerIn: parent
                    text: card.deliveryText
                    font.family: theme.textFont
                    font.pixelSize: 9
                    font.weight: Font.Black
                    color: card.deliveryColor
                }
                MouseArea {
                    id: deliveryHover
                    anchors.fill: parent
                    hoverEnabled: true
                    acceptedButtons: Qt.NoButton
                }
                HelpTip {
                    anchors.horizontalCenter: undefined
                    anchors.right: parent.right
                    shown: deliveryHover.containsMouse && card.deliveryDetail !== ""
                    text: card.deliveryDetail
                }
            }
            // The reason, on the picture's place, for a machine that shows nothing.
            Text {
                id: deliveryReason
                objectName: "deliveryReason"
                visible: card.deliveryKind === "none" || card.deliveryKind === "waiting"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: 6
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                text: card.deliveryDetail
                font.family: theme.textFont
                font.pixelSize: 10
                color: card.deliveryColor
            }
            // Why the machine's own screen is not shown (or is old), in its corner.
            Text {
                id: screenNote
                objectName: "screenNote"
                visible: card.screenNote !== "" && !deliveryReason.visible && !card.broadcastShown
                z: 2
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: 6
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                text: card.screenNote
                font.family: theme.textFont
                font.pixelSize: 10
                color: theme.studioTextSecondary
                style: Text.Outline
                styleColor: Qt.rgba(0, 0, 0, 0.6)
            }
            Rectangle {
                anchors.fill: parent
                visible: card.lockKind === "locked"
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
                color: card.unresponsive ? theme.studioRed
                     : card.online ? theme.studioGreen
                     : card.asleep ? theme.studioTextSecondary : theme.orange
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
                text: card.unresponsive ? "無回應" : card.asleep ? "離線" : card.latency + " ms"
                font.family: theme.textFont
                font.pixelSize: 11
                color: card.unresponsive ? theme.studioRed
                     : card.latency >= 61 ? theme.orange : theme.studioTextSecondary
            }
        }
    }
}
