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
    // With remote control on, every key goes to the student (Escape included): the close
    // button ends the view.
    Keys.onPressed: (event) => {
        if (bridge.remoteControl) {
            bridge.remoteKey(event.key, event.text, true)
            event.accepted = true
        } else if (event.key === Qt.Key_Escape) {
            bridge.closeScreenView()
            event.accepted = true
        }
    }
    Keys.onReleased: (event) => {
        if (bridge.remoteControl) {
            bridge.remoteKey(event.key, event.text, false)
            event.accepted = true
        }
    }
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
            SettingsSwitch {
                objectName: "remoteControlSwitch"
                text: "遠端控制"
                on: bridge.remoteControl
                enabled: bridge.screenViewSource !== ""
                onFlipped: (wanted) => {
                    bridge.remoteControl = wanted
                    page.forceActiveFocus()
                }
            }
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
            // The teacher's pointer on the picture, as a fraction of the student's screen.
            MouseArea {
                objectName: "remoteArea"
                anchors.fill: picture
                enabled: bridge.remoteControl
                hoverEnabled: true
                acceptedButtons: Qt.LeftButton | Qt.MiddleButton | Qt.RightButton
                cursorShape: enabled ? Qt.CrossCursor : Qt.ArrowCursor
                readonly property real offsetX: (picture.width - picture.paintedWidth) / 2
                readonly property real offsetY: (picture.height - picture.paintedHeight) / 2
                function send(mouse) {
                    bridge.remotePointer((mouse.x - offsetX) / Math.max(1, picture.paintedWidth),
                                         (mouse.y - offsetY) / Math.max(1, picture.paintedHeight))
                }
                function number(button) {
                    return button === Qt.LeftButton ? 1 : button === Qt.MiddleButton ? 2 : 3
                }
                onPositionChanged: (mouse) => send(mouse)
                onPressed: (mouse) => {
                    page.forceActiveFocus()
                    send(mouse)
                    bridge.remoteButton(number(mouse.button), true)
                }
                onReleased: (mouse) => {
                    send(mouse)
                    bridge.remoteButton(number(mouse.button), false)
                }
                onWheel: (wheel) => bridge.remoteWheel(wheel.angleDelta.y / 120)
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
