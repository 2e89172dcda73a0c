import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The tabs' button: a symbol and a label on a rounded fill. `tone` picks the fill: "plain",
// "accent" (red), "selected" (highlighted choice) or "green".
Button {
    id: control
    property string symbol
    property string tone: "plain"
    property int fontSize: 13

    hoverEnabled: true
    padding: 8
    leftPadding: 14
    rightPadding: 14
    focusPolicy: Qt.StrongFocus

    contentItem: RowLayout {
        spacing: 6
        opacity: control.enabled ? 1.0 : 0.4
        Text {
            visible: control.symbol.length > 0
            text: control.symbol.length > 0 ? icons.glyph(control.symbol) : ""
            font.family: theme.iconFont
            font.pixelSize: control.fontSize + 3
            color: label.color
            Layout.alignment: Qt.AlignVCenter
        }
        Text {
            id: label
            text: control.text
            font.family: theme.textFont
            font.pixelSize: control.fontSize
            font.bold: control.tone !== "plain"
            color: control.tone === "plain" || control.tone === "selected"
                   ? theme.studioTextPrimary : "white"
            Layout.alignment: Qt.AlignVCenter
        }
    }

    background: Rectangle {
        implicitHeight: 32
        radius: 8
        color: {
            var base
            if (control.tone === "accent") base = theme.studioRed
            else if (control.tone === "green") base = theme.studioGreen
            else if (control.tone === "selected") base = Qt.rgba(theme.studioRed.r, theme.studioRed.g, theme.studioRed.b, 0.28)
            else base = theme.studioCardHover
            return control.down ? Qt.darker(base, 1.25) : (control.hovered && control.enabled ? Qt.lighter(base, 1.15) : base)
        }
        border.width: 1
        border.color: control.tone === "selected" ? theme.studioRed
                     : (control.visualFocus ? theme.studioLineHighlight : theme.line)
    }
}
