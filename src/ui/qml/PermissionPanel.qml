import QtQuick
import QtQuick.Layouts

// Shown instead of the preview while the desktop session has not granted screen capture
// (Wayland without a portal grant; on X11 capture is always allowed).
Rectangle {
    color: theme.dark
    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 40, 460)
        spacing: 10
        Glyph {
            Layout.alignment: Qt.AlignHCenter
            symbol: "video.badge.waveform"
            size: 36
            color: theme.orange
        }
        Text {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: "需要「螢幕錄製」權限"
            font.family: theme.textFont
            font.pixelSize: 15
            font.weight: Font.Bold
            color: theme.studioTextPrimary
        }
        Text {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "此桌面工作階段需要授權螢幕擷取，Kalvora 才能即時預覽並廣播桌面。"
            font.family: theme.textFont
            font.pixelSize: 12
            color: theme.studioTextSecondary
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 10
            KButton {
                objectName: "requestPermissionButton"
                symbol: "gearshape.fill"
                text: "開啟螢幕擷取授權"
                filled: true
                tint: theme.studioRed
                onClicked: bridge.requestScreenRecordingPermission()
            }
            KButton {
                objectName: "recheckPermissionButton"
                symbol: "arrow.clockwise"
                text: "重新檢測"
                onClicked: bridge.checkScreenRecordingPermission()
            }
        }
    }
}
