import QtQuick
import QtQuick.Layouts

// Every activity line in order, with its time of day and a dot coloured by what it is about.
Card {
    id: card
    objectName: "activityLog"
    implicitHeight: 280

    // First match wins.
    function dotColor(line) {
        if (line.indexOf("鎖定") >= 0 || line.indexOf("Lock") >= 0)
            return theme.studioRedSoft
        if (line.indexOf("廣播") >= 0 || line.indexOf("Broadcast") >= 0)
            return theme.studioGreen
        if (line.indexOf("聲音") >= 0 || line.indexOf("Audio") >= 0)
            return theme.blue
        if (line.indexOf("重連") >= 0 || line.indexOf("Reconnecting") >= 0)
            return theme.orange
        return theme.studioTextSecondary
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 14
        spacing: 8
        RowLayout {
            Layout.fillWidth: true
            SectionTitle { text: "ACTIVITY" }
            Item { Layout.fillWidth: true }
            KButton {
                objectName: "clearLogButton"
                text: "清空記錄"
                fontSize: 11
                implicitHeight: 24
                tint: theme.studioTextSecondary
                onClicked: bridge.clearLog()
            }
        }
        ListView {
            id: list
            objectName: "logList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 4
            model: bridge.log
            boundsBehavior: Flickable.StopAtBounds
            // Newest at the bottom, kept in view as lines arrive.
            onCountChanged: positionViewAtEnd()
            delegate: RowLayout {
                required property string text
                required property string time
                width: list.width
                spacing: 8
                Text {
                    objectName: "logTime"
                    Layout.alignment: Qt.AlignTop
                    text: parent.time
                    font.family: theme.textFont
                    font.pixelSize: 11
                    color: theme.studioTextSecondary
                }
                Rectangle {
                    Layout.alignment: Qt.AlignTop
                    Layout.topMargin: 6
                    width: 5
                    height: 5
                    radius: 2.5
                    color: card.dotColor(parent.text)
                }
                Text {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: parent.text
                    font.family: theme.textFont
                    font.pixelSize: 12
                    color: theme.studioTextPrimary
                }
            }
        }
    }
}
