import QtQuick
import QtQuick.Layouts

// A row of mutually exclusive segments. `labels` are the texts, `symbols` optional symbol
// names; `compact` shows symbols only (narrow windows).
Rectangle {
    id: picker
    property var labels: []
    property var symbols: []
    // Help texts shown on hover, one per segment (optional).
    property var tips: []
    property int currentIndex: 0
    property bool compact: false
    signal activated(int index)

    implicitWidth: row.implicitWidth + 4
    implicitHeight: 30
    radius: 8
    color: theme.dark
    border.color: theme.line

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 2
        Repeater {
            model: picker.labels.length
            delegate: Rectangle {
                required property int index
                readonly property bool current: index === picker.currentIndex
                objectName: "segment_" + picker.labels[index]
                width: segment.implicitWidth + (picker.compact ? 16 : 20)
                height: picker.height - 4
                radius: 6
                color: current ? theme.studioCardHover : "transparent"
                border.color: current ? theme.studioLineHighlight : "transparent"
                Row {
                    id: segment
                    anchors.centerIn: parent
                    spacing: 5
                    Glyph {
                        visible: picker.symbols.length > index
                        symbol: picker.symbols.length > index ? picker.symbols[index] : ""
                        size: 15
                        color: current ? theme.studioTextPrimary : theme.studioTextSecondary
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        visible: !picker.compact || picker.symbols.length <= index
                        text: picker.labels[index]
                        font.family: theme.textFont
                        font.pixelSize: 12
                        font.weight: current ? Font.DemiBold : Font.Normal
                        color: current ? theme.studioTextPrimary : theme.studioTextSecondary
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
                MouseArea {
                    id: segmentMouse
                    anchors.fill: parent
                    hoverEnabled: picker.tips.length > index
                    cursorShape: Qt.PointingHandCursor
                    onClicked: picker.activated(index)
                }
                HelpTip {
                    shown: segmentMouse.containsMouse && picker.tips.length > index
                           && picker.tips[index] !== picker.labels[index]
                    text: picker.tips.length > index ? picker.tips[index] : ""
                }
            }
        }
    }
}
