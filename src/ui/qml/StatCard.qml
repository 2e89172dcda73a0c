import QtQuick
import QtQuick.Layouts

// One of the three statistics beside the preview: a title over its content.
Card {
    id: card
    property string title
    default property alias content: body.data
    implicitHeight: column.implicitHeight + 28

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 14
        spacing: 6
        SectionTitle { text: card.title }
        ColumnLayout {
            id: body
            Layout.fillWidth: true
            spacing: 4
        }
    }
}
