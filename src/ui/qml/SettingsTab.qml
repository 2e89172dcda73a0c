import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window

// "進階設定": everything that is not a classroom action. The sub-tab is the window's
// `settingsSubTab` (the top bar's stress badge opens "stressTest" through it); each sub-tab's
// content is its own file, loaded while it is shown. Every control applies at once; "儲存設定"
// only confirms.
ColumnLayout {
    id: settingsTab
    objectName: "settingsTab"
    spacing: 16
    Layout.fillWidth: true

    // The window that owns the sub-tab choice; a stand-alone load (tests) keeps its own.
    property var host: Window.window
    property string localSubTab: "about"
    readonly property string subTab: host && host.settingsSubTab !== undefined ? host.settingsSubTab : localSubTab

    function chooseSubTab(key) {
        if (host && host.settingsSubTab !== undefined) host.settingsSubTab = key
        else localSubTab = key
    }

    readonly property var subTabs: [
        { key: "general", title: "通用", symbol: "gearshape", file: "SettingsGeneral.qml" },
        { key: "transport", title: "傳輸模式", symbol: "network", file: "SettingsTransport.qml" },
        { key: "stressTest", title: "壓力測試", symbol: "flame.fill", file: "SettingsStress.qml" },
        { key: "security", title: "管理密碼", symbol: "lock.shield", file: "SettingsSecurity.qml" },
        { key: "probe", title: "組播探測", symbol: "waveform.path.ecg", file: "SettingsProbe.qml" },
        { key: "about", title: "關於", symbol: "info.circle", file: "SettingsAbout.qml" }
    ]

    RowLayout {
        Layout.fillWidth: true
        spacing: 6
        Repeater {
            model: settingsTab.subTabs
            SettingsButton {
                objectName: "subTab_" + modelData.key
                text: modelData.title
                symbol: modelData.symbol
                fontSize: 12
                leftPadding: 10
                rightPadding: 10
                tone: settingsTab.subTab === modelData.key ? "selected" : "plain"
                onClicked: settingsTab.chooseSubTab(modelData.key)
            }
        }
        Item { Layout.fillWidth: true }
        SettingsButton {
            objectName: "saveButton"
            text: settingsBridge.showSaveSuccess ? "已儲存" : "儲存設定"
            symbol: settingsBridge.showSaveSuccess ? "checkmark" : "square.and.arrow.down.fill"
            tone: settingsBridge.showSaveSuccess ? "green" : "accent"
            fontSize: 12
            onClicked: settingsBridge.save()
        }
    }

    Loader {
        id: content
        objectName: "settingsContent"
        Layout.fillWidth: true
        source: {
            for (var i = 0; i < settingsTab.subTabs.length; ++i) {
                if (settingsTab.subTabs[i].key === settingsTab.subTab) return settingsTab.subTabs[i].file
            }
            return "SettingsAbout.qml"
        }
    }

    // Keeps the cards at the top when the window gives the tab more height than it needs.
    Item { Layout.fillHeight: true }
}
