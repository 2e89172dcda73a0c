import QtQuick

// The rounded panel every section of the window sits on.
Rectangle {
    color: theme.card
    radius: 12
    border.color: theme.line
    border.width: 1
}
