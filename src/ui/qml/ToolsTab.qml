import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// "課堂工具": classroom actions on the selected students. Every control calls one operation of
// settingsBridge; the alerts and the wipe sheet sit on the window's overlay, above every tab.
ColumnLayout {
    id: tools
    objectName: "toolsTab"
    spacing: 16
    Layout.fillWidth: true

    SettingsCard {
        title: "SCREEN BRIGHTNESS"
        symbol: "sun.max.fill"

        RowLayout {
            Layout.fillWidth: true
            Text {
                text: "調節已選學生屏幕亮度"
                font.family: theme.textFont
                font.pixelSize: 13
                color: theme.studioTextPrimary
                Layout.fillWidth: true
            }
            Text {
                objectName: "brightnessLabel"
                text: settingsBridge.brightnessText
                font.family: theme.textFont
                font.pixelSize: 15
                font.bold: true
                color: theme.studioTextPrimary
            }
        }
        Slider {
            id: brightnessSlider
            objectName: "brightnessSlider"
            Layout.fillWidth: true
            from: 0.1
            to: 1.0
            stepSize: 0.01
            snapMode: Slider.SnapAlways
            value: settingsBridge.brightness
            onMoved: settingsBridge.brightness = value
            // Moving sends nothing; letting go sends the level once.
            onPressedChanged: if (!pressed) settingsBridge.releaseBrightness()
            // From the keyboard each step is a finished edit.
            Keys.onReleased: event => {
                if (event.key === Qt.Key_Left || event.key === Qt.Key_Right || event.key === Qt.Key_Up
                        || event.key === Qt.Key_Down || event.key === Qt.Key_Home || event.key === Qt.Key_End)
                    settingsBridge.releaseBrightness()
                event.accepted = false
            }

            background: Rectangle {
                x: brightnessSlider.leftPadding
                y: brightnessSlider.topPadding + brightnessSlider.availableHeight / 2 - height / 2
                width: brightnessSlider.availableWidth
                height: 4
                radius: 2
                color: theme.studioCardHover
                Rectangle {
                    width: brightnessSlider.visualPosition * parent.width
                    height: parent.height
                    radius: 2
                    color: theme.studioRed
                }
            }
            handle: Rectangle {
                x: brightnessSlider.leftPadding + brightnessSlider.visualPosition * (brightnessSlider.availableWidth - width)
                y: brightnessSlider.topPadding + brightnessSlider.availableHeight / 2 - height / 2
                width: 18
                height: 18
                radius: 9
                color: brightnessSlider.pressed ? "#dddddd" : "white"
                border.color: theme.studioLineHighlight
            }
        }
        RowLayout {
            spacing: 8
            Repeater {
                model: settingsBridge.brightnessPresets
                SettingsButton {
                    objectName: "brightnessPreset_" + modelData.label
                    text: modelData.label
                    onClicked: settingsBridge.chooseBrightnessPreset(modelData.level)
                }
            }
        }
        SettingsText {
            objectName: "brightnessResult"
            visible: toolsBridge.brightnessResult !== ""
            text: toolsBridge.brightnessResult
            color: theme.studioTextPrimary
        }
    }

    SettingsCard {
        title: "LAUNCH APPLICATION"
        symbol: "arrow.up.circle.fill"

        SettingsText { text: "向已選學生機遠端開啟應用程式 (Desktop ID)" }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            SettingsField {
                objectName: "launchField"
                Layout.fillWidth: true
                placeholderText: "如 firefox-esr"
                text: settingsBridge.launchBundleID
                onTextEdited: settingsBridge.launchBundleID = text
                onAccepted: settingsBridge.pushLaunch()
            }
            SettingsButton {
                objectName: "launchButton"
                text: "推送開啟"
                tone: "accent"
                onClicked: settingsBridge.pushLaunch()
            }
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: settingsBridge.launchPresets
                SettingsButton {
                    objectName: "launchPreset_" + modelData.label
                    text: modelData.label
                    fontSize: 12
                    padding: 5
                    leftPadding: 12
                    rightPadding: 12
                    onClicked: settingsBridge.chooseLaunchPreset(modelData.id)
                }
            }
        }

        SettingsText { text: "向已選學生機開啟網頁（以學生的預設瀏覽器，只限 http 與 https）" }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            SettingsField {
                objectName: "urlField"
                Layout.fillWidth: true
                placeholderText: "如 https://www.example.org"
                text: toolsBridge.urlText
                onTextEdited: toolsBridge.urlText = text
                onAccepted: if (toolsBridge.urlProblem === "") toolsBridge.openUrl()
            }
            SettingsButton {
                objectName: "openUrlButton"
                text: "開啟網頁"
                tone: "accent"
                enabled: toolsBridge.urlText !== "" && toolsBridge.urlProblem === ""
                onClicked: toolsBridge.openUrl()
            }
        }
        SettingsText {
            objectName: "urlProblem"
            visible: toolsBridge.urlProblem !== ""
            text: toolsBridge.urlProblem
            color: theme.orange
        }
        SettingsText {
            objectName: "launchResult"
            visible: toolsBridge.launchResult !== ""
            text: toolsBridge.launchResult
            color: theme.studioTextPrimary
        }
    }

    SettingsCard {
        title: "MESSAGE TO THE CLASS"
        symbol: "text.bubble.fill"

        SettingsText { text: "傳送訊息給已選學生機：顯示在學生畫面的最上層（鎖定時也看得到），學生按「確定」關閉。" }
        TextArea {
            id: messageArea
            objectName: "messageField"
            Layout.fillWidth: true
            Layout.preferredHeight: 84
            wrapMode: TextEdit.Wrap
            // Plain text only: what the teacher types is what the students read.
            textFormat: TextEdit.PlainText
            placeholderText: "如：請把作業存到桌面的「作業」資料夾"
            placeholderTextColor: theme.studioTextSecondary
            font.family: theme.textFont
            font.pixelSize: 13
            color: theme.studioTextPrimary
            selectionColor: theme.studioRed
            selectByMouse: true
            text: toolsBridge.messageText
            onTextChanged: if (text !== toolsBridge.messageText) toolsBridge.messageText = text
            background: Rectangle {
                radius: 7
                color: theme.canvas
                border.width: 1
                border.color: messageArea.activeFocus ? theme.studioRed : theme.studioLineHighlight
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Text {
                objectName: "messageStatus"
                Layout.fillWidth: true
                text: toolsBridge.messageStatus
                font.family: theme.textFont
                font.pixelSize: 12
                color: toolsBridge.canSendMessage || toolsBridge.messageText === ""
                       ? theme.studioTextSecondary : theme.orange
            }
            SettingsButton {
                objectName: "sendMessageButton"
                text: "傳送訊息"
                symbol: "paperplane.fill"
                tone: "accent"
                enabled: toolsBridge.canSendMessage
                onClicked: toolsBridge.sendMessage()
            }
        }
        SettingsText {
            objectName: "messageResult"
            visible: toolsBridge.messageResult !== ""
            text: toolsBridge.messageResult
            color: theme.studioTextPrimary
        }
    }

    SettingsCard {
        title: "REMOTE POWER"
        symbol: "power"

        RowLayout {
            spacing: 10
            SettingsButton {
                objectName: "shutdownButton"
                text: "遠端關機"
                symbol: "power"
                onClicked: settingsBridge.askShutdown()
            }
            SettingsButton {
                objectName: "restartButton"
                text: "遠端重新啟動"
                symbol: "arrow.clockwise"
                onClicked: settingsBridge.askRestart()
            }
        }
        RowLayout {
            spacing: 10
            SettingsButton {
                objectName: "wakeButton"
                text: "遠端開機"
                symbol: "bolt.fill"
                onClicked: toolsBridge.wake()
            }
            SettingsButton {
                objectName: "logOffButton"
                text: "登出學生帳號"
                symbol: "rectangle.portrait.and.arrow.right"
                onClicked: toolsBridge.askLogOff()
            }
        }
        SettingsText { text: "遠端開機：喚醒已選且離線的學生機（需在 BIOS 開啟 Wake-on-LAN，且該電腦曾連線過一次）。" }
        SettingsText {
            objectName: "powerResult"
            visible: toolsBridge.powerResult !== ""
            text: toolsBridge.powerResult
            color: theme.studioTextPrimary
        }
    }

    SettingsCard {
        title: "WIPE STUDENT FILES"
        symbol: "trash.fill"

        SettingsText { text: "清除所選學生機的「文件 (Documents)」與「下載 (Downloads)」資料夾。需二次驗證輸入 DELETE。" }
        SettingsButton {
            objectName: "wipeButton"
            text: "清空學生端文件目錄"
            symbol: "trash.fill"
            tone: "accent"
            onClicked: settingsBridge.askWipe()
        }
        SettingsText {
            objectName: "wipeResult"
            visible: toolsBridge.wipeResult !== ""
            text: toolsBridge.wipeResult
            color: theme.studioTextPrimary
        }
    }

    // Keeps the cards at the top when the window gives the tab more height than it needs.
    Item { Layout.fillHeight: true }

    ToolsAlert {
        id: shutdownAlert
        objectPrefix: "shutdown"
        title: "確認遠端關機"
        message: "確定要將所有勾選的學生機遠端關機嗎？"
        confirmText: "關機"
        onAnswered: confirmed => settingsBridge.answerShutdown(confirmed)
    }
    ToolsAlert {
        id: restartAlert
        objectPrefix: "restart"
        title: "確認遠端重新啟動"
        message: "確定要將所有勾選的學生機遠端重新啟動嗎？"
        confirmText: "重新啟動"
        onAnswered: confirmed => settingsBridge.answerRestart(confirmed)
    }
    ToolsAlert {
        id: logOffAlert
        objectPrefix: "logOff"
        title: "確認登出學生帳號"
        message: "確定要登出所有勾選學生機上的帳號嗎？未儲存的作業會遺失，電腦會停在登入畫面。"
        confirmText: "登出"
        onAnswered: confirmed => toolsBridge.answerLogOff(confirmed)
    }
    WipeConfirmSheet {
        id: wipeSheet
        confirmText: settingsBridge.wipeConfirmText
        canConfirm: settingsBridge.canConfirmWipe
        onEdited: text => settingsBridge.wipeConfirmText = text
        onConfirm: settingsBridge.confirmWipe()
        onCancel: settingsBridge.cancelWipe()
    }

    Connections {
        target: toolsBridge
        function onAlertsChanged() {
            tools.follow(logOffAlert, toolsBridge.showingLogOffAlert)
        }
    }
    Connections {
        target: settingsBridge
        function onAlertsChanged() {
            tools.follow(shutdownAlert, settingsBridge.showingShutdownAlert)
            tools.follow(restartAlert, settingsBridge.showingRestartAlert)
            tools.follow(wipeSheet, settingsBridge.showingWipeConfirm)
        }
    }
    function follow(popup, shown) {
        if (shown && !popup.opened) popup.open()
        else if (!shown && popup.visible) popup.close()
    }
}
