import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window

// The console's one window: the sidebar, and the top bar over the selected tab.
ApplicationWindow {
    id: root
    objectName: "mainWindow"
    width: 1280
    height: 820
    minimumWidth: 960
    minimumHeight: 620
    title: "Kalvora 教師端"
    color: theme.canvas
    font.family: theme.textFont

    // View state, for as long as the window lives. Tabs: "studio", "tools", "settings";
    // settingsSubTab is one of the settings tab's sub-tab ids.
    property string selectedTab: "studio"
    property string settingsSubTab: "about"

    function toggleFullScreen() {
        root.visibility = root.visibility === Window.FullScreen ? Window.Windowed : Window.FullScreen
    }
    function showAndRaise() {
        if (root.visibility === Window.Hidden || root.visibility === Window.Minimized)
            root.showNormal()
        root.raise()
        root.requestActivate()
    }

    // Closing hides the window to the tray; without a tray it is the way to quit.
    onClosing: (close) => {
        if (!bridge.trayAvailable) {
            close.accepted = false
            quitGuard.requestQuit()
        }
    }

    Connections {
        target: bridge
        function onOpenAdvancedRequested() { root.selectedTab = "settings" }
        function onShowWindowRequested() { root.showAndRaise() }
    }
    // A quit asked for from the tray while the window is hidden: its dialogs need the window.
    Connections {
        target: quitGuard
        function onPasswordPromptRequested() { root.showAndRaise() }
        function onNotConfigured() { root.showAndRaise() }
    }

    Shortcut {
        sequence: "Ctrl+Q"
        context: Qt.ApplicationShortcut
        onActivated: quitGuard.requestQuit()
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Sidebar {
            objectName: "sidebar"
            Layout.fillHeight: true
            Layout.preferredWidth: 260
            Layout.minimumWidth: 240
            Layout.maximumWidth: 300
        }

        ColumnLayout {
            objectName: "mainArea"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumWidth: 700
            spacing: 0

            TopBar {
                objectName: "topBar"
                Layout.fillWidth: true
                window: root
            }

            ScrollView {
                id: scroller
                objectName: "tabScroller"
                Layout.fillWidth: true
                Layout.fillHeight: true
                contentWidth: availableWidth
                clip: true

                ColumnLayout {
                    width: scroller.availableWidth
                    spacing: 16

                    Item { Layout.preferredHeight: 0 }  // the column's 16-point top inset

                    StudioTab {
                        objectName: "studioTab"
                        visible: root.selectedTab === "studio"
                        Layout.fillWidth: true
                        Layout.leftMargin: 16
                        Layout.rightMargin: 16
                    }
                    // The tools tab stays loaded while hidden, so its confirmation alerts and
                    // sheet can stay open over any tab. A view that fails to load shows its
                    // error here instead of taking the window down.
                    Loader {
                        id: toolsLoader
                        objectName: "toolsLoader"
                        source: "qrc:/kalvora/ToolsTab.qml"
                        visible: root.selectedTab === "tools"
                        Layout.fillWidth: true
                        Layout.leftMargin: 16
                        Layout.rightMargin: 16
                        Layout.preferredHeight: item ? Math.max(item.implicitHeight, scroller.availableHeight - 32) : 0
                    }
                    Loader {
                        id: settingsLoader
                        objectName: "settingsLoader"
                        source: "qrc:/kalvora/SettingsTab.qml"
                        visible: root.selectedTab === "settings"
                        Layout.fillWidth: true
                        Layout.leftMargin: 16
                        Layout.rightMargin: 16
                        Layout.preferredHeight: item ? Math.max(item.implicitHeight, scroller.availableHeight - 32) : 0
                    }
                    Text {
                        objectName: "tabLoadError"
                        readonly property var failed: root.selectedTab === "tools" ? toolsLoader
                                                    : root.selectedTab === "settings" ? settingsLoader : null
                        visible: failed !== null && failed.status === Loader.Error
                        Layout.fillWidth: true
                        Layout.margins: 16
                        wrapMode: Text.Wrap
                        text: "無法載入此分頁（" + (failed ? failed.source : "") + "）"
                        font.family: theme.textFont
                        color: theme.orange
                    }
                    Item { Layout.preferredHeight: 0 }
                }
            }
        }
    }

    ScreenViewPage {}

    QuitDialogs {}
}
