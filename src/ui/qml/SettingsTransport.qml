import QtQuick
import QtQuick.Layouts

ColumnLayout {
    objectName: "settingsTransport"
    spacing: 16

    SettingsCard {
        title: "TRANSPORT MODE"
        symbol: "network"

        RowLayout {
            spacing: 6
            Repeater {
                model: settingsBridge.transportLabels
                SettingsButton {
                    objectName: "transport_" + index
                    text: modelData
                    tone: settingsBridge.transportIndex === index ? "selected" : "plain"
                    onClicked: settingsBridge.chooseTransport(index)
                }
            }
        }
        SettingsText {
            objectName: "transportRecommendation"
            text: settingsBridge.transportRecommendation
        }
        SettingsText {
            text: "UDP 組播模式（內建 12.5% XOR FEC 抗掉包）：畫面與聲音均只發 1 份串流，最高支援 50 台 2K 同步擴容。"
        }
    }

    SettingsCard {
        title: "MULTICAST FEC PARITY"
        symbol: "shield.checkerboard"

        SettingsText {
            text: "UDP 組播的 XOR 同位檢查強度。「自動」平時使用 8+1，學生端回報掉包（請求關鍵影格或組播探測的遺失率）時立即加強，持續一段時間無遺失後再逐級降回。"
        }
        RowLayout {
            spacing: 6
            Repeater {
                model: settingsBridge.parityLabels
                SettingsButton {
                    objectName: "parity_" + index
                    text: modelData
                    tone: settingsBridge.parityIndex === index ? "selected" : "plain"
                    onClicked: settingsBridge.chooseParity(index)
                }
            }
        }
        SettingsText {
            objectName: "parityStatus"
            text: settingsBridge.parityStatus
        }
    }

    SettingsCard {
        title: "MULTICAST GROUP ADDRESS"
        symbol: "dot.radiowaves.left.and.right"

        SettingsText {
            text: "自訂 UDP 組播群組 IP（範圍 224.0.0.1–239.255.255.255），可避免相鄰教室於同一區網互相干擾。教師端與學生端需填寫相同位址。"
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            SettingsField {
                objectName: "multicastField"
                Layout.preferredWidth: 220
                placeholderText: "239.255.42.99"
                text: settingsBridge.multicastGroupInput
                onTextEdited: settingsBridge.multicastGroupInput = text
                onAccepted: settingsBridge.applyMulticastGroup()
            }
            SettingsButton {
                objectName: "multicastApply"
                text: "套用群組"
                tone: "accent"
                onClicked: settingsBridge.applyMulticastGroup()
            }
            SettingsButton {
                objectName: "multicastReset"
                text: "重設預設"
                onClicked: settingsBridge.resetMulticastGroup()
            }
            Item { Layout.fillWidth: true }
        }
        SettingsText {
            objectName: "multicastStatus"
            visible: text.length > 0
            text: settingsBridge.multicastStatus
            color: text.startsWith("✓") ? theme.studioGreen : theme.orange
        }
    }

    SettingsCard {
        title: "RELAY MACHINES"
        symbol: "arrow.triangle.branch"

        SettingsText {
            text: "只有列在這裡的電腦（名稱，以逗號分隔）可擔任中繼節點；其他自稱中繼的電腦一律當作一般學生機。"
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            SettingsField {
                objectName: "relayMachinesField"
                Layout.fillWidth: true
                placeholderText: "lab-relay-1, lab-relay-2"
                text: settingsBridge.relayMachinesInput
                onTextEdited: settingsBridge.relayMachinesInput = text
                onAccepted: settingsBridge.applyRelayMachines()
            }
            SettingsButton {
                objectName: "relayMachinesApply"
                text: "套用"
                tone: "accent"
                onClicked: settingsBridge.applyRelayMachines()
            }
        }
        SettingsText {
            objectName: "relayMachinesStatus"
            visible: text.length > 0
            text: settingsBridge.relayMachinesStatus
            color: text.startsWith("✓") ? theme.studioGreen : theme.orange
        }
    }
}
