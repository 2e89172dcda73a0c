import QtQuick
import QtQuick.Layouts

// Every roster entry as a card; clicking a card toggles its selection.
Card {
    id: card
    objectName: "studentGrid"
    readonly property int minimumCellWidth: 150
    readonly property int columns: Math.max(1, Math.floor((grid.width + grid.spacing) / (minimumCellWidth + grid.spacing)))
    readonly property real cellWidth: (grid.width - (columns - 1) * grid.spacing) / columns
    implicitHeight: column.implicitHeight + 28

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 14
        spacing: 12
        RowLayout {
            Layout.fillWidth: true
            SectionTitle { text: "STUDENTS" }
            Item { Layout.fillWidth: true }
            // Every student's own screen on its card; off, no student captures anything.
            SettingsSwitch {
                objectName: "monitoringSwitch"
                text: "監看學生畫面"
                on: bridge.monitoring
                onFlipped: (wanted) => { bridge.monitoring = wanted }
            }
            Text {
                text: "按一下選取，按兩下檢視畫面"
                font.family: theme.textFont
                font.pixelSize: 11
                color: theme.studioTextSecondary
            }
        }
        Text {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 16
            Layout.bottomMargin: 16
            visible: bridge.students.count === 0
            text: "尚未發現學生機端"
            font.family: theme.textFont
            font.pixelSize: 13
            color: theme.studioTextSecondary
        }
        Grid {
            id: grid
            Layout.fillWidth: true
            visible: bridge.students.count > 0
            columns: card.columns
            spacing: 10
            Repeater {
                model: bridge.students
                delegate: StudentCard { width: card.cellWidth }
            }
        }
    }
}
