import QtQuick
import QtQuick.Layouts

ColumnLayout {
    objectName: "settingsSecurity"
    spacing: 16

    SettingsCard {
        title: "CLASSROOM PIN & TLS-PSK ENCRYPTION"
        symbol: "checkmark.shield.fill"

        SettingsText {
            text: "設定教室專屬 PIN 後，所有控制指令自動附加 HMAC-SHA256 驗證標籤，杜絕同網段學生偽造教師指令；搭配 TLS-PSK 即可零憑證加密畫面與聲音串流。\n未設定 PIN 時，「清空檔案」與「下發管理員密碼」會被學生端拒絕（fail-closed）。"
        }
        RowLayout {
            spacing: 10
            Text {
                objectName: "pinStatus"
                text: settingsBridge.pinEnabled ? "已啟用教室 PIN 驗證 (HMAC-SHA256)" : "未設定教室 PIN（危險指令已停用）"
                font.family: theme.textFont
                font.pixelSize: 13
                font.bold: true
                color: settingsBridge.pinEnabled ? theme.studioGreen : theme.orange
            }
            Rectangle {
                objectName: "tlsBadge"
                visible: settingsBridge.tlsActive
                implicitWidth: tlsBadgeText.implicitWidth + 16
                implicitHeight: 22
                radius: 11
                color: Qt.rgba(theme.studioGreen.r, theme.studioGreen.g, theme.studioGreen.b, 0.18)
                border.color: theme.studioGreen
                Text {
                    id: tlsBadgeText
                    anchors.centerIn: parent
                    text: "TLS-PSK AES-128-GCM"
                    font.family: theme.textFont
                    font.pixelSize: 11
                    font.bold: true
                    color: theme.studioGreen
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            SettingsField {
                objectName: "pinField"
                Layout.fillWidth: true
                masked: true
                placeholderText: "輸入教室 PIN（教師端與學生端須一致）"
                text: settingsBridge.classroomPINInput
                onTextEdited: settingsBridge.classroomPINInput = text
                onAccepted: settingsBridge.applyPIN()
            }
            SettingsButton {
                objectName: "pinGenerate"
                text: "產生教室金鑰"
                onClicked: settingsBridge.generateClassroomKey()
            }
            SettingsButton {
                objectName: "pinApply"
                text: "套用 PIN"
                tone: "accent"
                onClicked: settingsBridge.applyPIN()
            }
            SettingsButton {
                objectName: "pinClear"
                text: "清除"
                onClicked: settingsBridge.clearPIN()
            }
        }
        SettingsText {
            objectName: "generatedClassroomKey"
            visible: settingsBridge.generatedClassroomKey.length > 0
            text: "新教室金鑰：" + settingsBridge.generatedClassroomKey + "（按「套用 PIN」後生效，請在每台學生電腦設定相同的金鑰）"
            font.bold: true
        }
        SettingsText {
            objectName: "pinStrength"
            visible: text.length > 0
            text: settingsBridge.pinStrengthText
        }
        SettingsText {
            objectName: "pinWeakWarning"
            visible: text.length > 0
            text: settingsBridge.pinWeakWarning
            color: theme.orange
        }
        SettingsSwitch {
            objectName: "tlsSwitch"
            Layout.fillWidth: true
            text: "啟用零憑證 TLS-PSK 端到端加密（AES-128-GCM，需先套用教室 PIN）"
            on: settingsBridge.tlsEnabled
            enabled: settingsBridge.pinEnabled
            onFlipped: wanted => settingsBridge.tlsEnabled = wanted
        }
        SettingsText {
            objectName: "networkSecurityStatus"
            visible: text.length > 0
            text: settingsBridge.networkSecurityStatus
            color: text.startsWith("✓") ? theme.studioGreen : theme.orange
        }
    }

    SettingsCard {
        title: "TEACHER IDENTITY (ED25519)"
        symbol: "key.fill"

        SettingsText {
            text: "教師端以自己的金鑰簽署每一則控制指令；學生端（學生端服務的 student.conf 中 teachers = 此公鑰，或 kalvora-student --teacher-key）只接受此金鑰簽署的教師指令與中繼指派，其他持有教室 PIN 的電腦無法冒充教師。請核對學生端顯示的指紋與此相同。"
        }
        SettingsText {
            objectName: "teacherFingerprint"
            text: "指紋：" + settingsBridge.teacherFingerprint
            font.bold: true
            color: theme.studioTextPrimary
        }
        SettingsText {
            objectName: "teacherPublicKey"
            visible: settingsBridge.teacherPublicKey.length > 0
            text: "公鑰：" + settingsBridge.teacherPublicKey
        }
    }

    SettingsCard {
        title: "ADMIN PASSWORD"
        symbol: "lock.shield.fill"

        SettingsText {
            text: "此密碼同時用於：教師端退出 (Ctrl+Q)、學生端退出保護與學生端緊急解鎖 (Ctrl+Shift+U)。設定後會自動下發至所有已連線學生端。"
        }
        Text {
            objectName: "adminPasswordStatus"
            text: settingsBridge.hasAdminPassword ? "已設定管理員密碼" : "尚未設定管理員密碼"
            font.family: theme.textFont
            font.pixelSize: 13
            font.bold: true
            color: settingsBridge.hasAdminPassword ? theme.studioGreen : theme.orange
        }
        SettingsField {
            objectName: "oldQuitPassField"
            visible: settingsBridge.hasAdminPassword
            Layout.preferredWidth: 320
            masked: true
            placeholderText: "舊密碼"
            text: settingsBridge.oldQuitPass
            onTextEdited: settingsBridge.oldQuitPass = text
        }
        SettingsField {
            objectName: "newQuitPassField"
            Layout.preferredWidth: 320
            masked: true
            placeholderText: "新管理員密碼（至少 4 字元）"
            text: settingsBridge.newQuitPass
            onTextEdited: settingsBridge.newQuitPass = text
            onAccepted: settingsBridge.submitAdminPassword()
        }
        SettingsButton {
            objectName: "adminPasswordSubmit"
            text: settingsBridge.hasAdminPassword ? "變更並即時下發" : "設定並即時下發"
            tone: "accent"
            enabled: settingsBridge.canSubmitAdminPassword
            onClicked: settingsBridge.submitAdminPassword()
        }
        SettingsText {
            objectName: "quitPassError"
            visible: text.length > 0
            text: settingsBridge.quitPassError
            color: theme.studioRedSoft
        }
    }
}
