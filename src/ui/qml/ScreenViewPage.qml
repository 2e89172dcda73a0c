import QtQuick
import QtQuick.Layouts

// One student's screen over the whole window, at its own resolution, for as long as it is open.
Rectangle {
    id: page
    objectName: "screenViewPage"
    anchors.fill: parent
    z: 50
    visible: bridge.screenViewOpen
    color: theme.canvas

    // Clicks and wheel turns stay on the page.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        onWheel: (wheel) => { wheel.accepted = true }
    }
    Keys.onEscapePressed: bridge.closeScreenView()
    focus: visible

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Text {
                objectName: "screenViewTitle"
                text: "檢視 " + bridge.screenViewName + " 的畫面"
                font.family: theme.textFont
                font.pixelSize: 18
                font.weight: Font.DemiBold
                color: theme.studioTextPrimary
            }
            Text {
                text: bridge.screenViewSize
                font.family: theme.textFont
                font.pixelSize: 12
                color: theme.studioTextSecondary
            }
            Item { Layout.fillWidth: true }
            // The student's screen as the broadcast: every other selected machine shows it.
            KButton {
                objectName: "screenViewShow"
                text: bridge.screenViewShown ? "停止展示" : "向全班展示"
                symbol: bridge.screenViewShown ? "stop.fill" : "play.desktopcomputer"
                tint: bridge.screenViewShown ? theme.studioRed : theme.studioTextPrimary
                filled: bridge.screenViewShown
                enabled: bridge.screenViewSource !== ""
                onClicked: bridge.toggleShowToClass()
            }
            KButton {
                objectName: "screenViewSave"
                text: "截圖"
                symbol: "square.and.arrow.down.fill"
                enabled: bridge.screenViewSource !== ""
                onClicked: bridge.saveScreenView()
            }
            KButton {
                objectName: "screenViewClose"
                text: "關閉"
                symbol: ""
                onClicked: bridge.closeScreenView()
            }
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            radius: 8
            color: theme.dark
            clip: true
            Image {
                id: picture
                objectName: "screenViewPicture"
                anchors.fill: parent
                anchors.margins: 4
                source: bridge.screenViewSource
                fillMode: Image.PreserveAspectFit
                cache: false
                smooth: true
            }
            Text {
                anchors.centerIn: parent
                visible: bridge.screenViewSource === ""
                text: "正在等待學生的畫面…"
                font.family: theme.textFont
                font.pixelSize: 14
                color: theme.studioTextSecondary
            }
        }
    }
}
