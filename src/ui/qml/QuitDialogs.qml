import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The quit guard's dialogs (driven by `quitGuard`).
Item {
    id: dialogs
    anchors.fill: parent

    AlertDialog {
        id: prompt
        objectName: "quitPasswordPrompt"
        title: "需要密碼才能退出"
        message: quitGuard.promptText
        onOpened: {
            passwordField.text = ""
            passwordField.forceActiveFocus()
        }
        content: [
            TextField {
                id: passwordField
                objectName: "quitPasswordField"
                Layout.preferredWidth: 240
                Layout.preferredHeight: 28
                echoMode: TextInput.Password
                // One name for the one password: the administrator password of the settings.
                placeholderText: "管理員密碼"
                font.family: theme.textFont
                color: theme.studioTextPrimary
                placeholderTextColor: theme.studioTextSecondary
                background: Rectangle {
                    color: theme.dark
                    radius: 6
                    border.color: passwordField.activeFocus ? theme.studioRed : theme.studioLineHighlight
                }
                Keys.onReturnPressed: quitButton.clicked()
                Keys.onEnterPressed: quitButton.clicked()
                Keys.onEscapePressed: cancelButton.clicked()
            }
        ]
        buttons: [
            KButton {
                id: cancelButton
                objectName: "quitCancelButton"
                text: "取消"
                onClicked: {
                    prompt.close()
                    quitGuard.cancelPrompt()
                }
            },
            KButton {
                id: quitButton
                objectName: "quitConfirmButton"
                text: "退出"
                filled: true
                tint: theme.studioRed
                onClicked: {
                    const password = passwordField.text
                    passwordField.text = ""
                    prompt.close()
                    quitGuard.submitPassword(password)
                }
            }
        ]
    }

    AlertDialog {
        id: wrong
        objectName: "quitWrongPasswordAlert"
        title: "密碼錯誤"
        message: "無法退出。請再試一次。"
        critical: true
        buttons: [
            KButton {
                objectName: "quitWrongPasswordOk"
                text: "好"
                filled: true
                tint: theme.studioRed
                onClicked: wrong.close()
            }
        ]
    }

    AlertDialog {
        id: notConfigured
        objectName: "quitNotConfiguredAlert"
        title: "無法退出"
        message: quitGuard.notConfiguredHint
        buttons: [
            KButton {
                objectName: "quitNotConfiguredOk"
                text: "好"
                filled: true
                tint: theme.studioRed
                onClicked: notConfigured.close()
            }
        ]
    }

    AlertDialog {
        id: lesson
        objectName: "quitLessonQuestion"
        title: "課堂仍在進行"
        message: quitGuard.lessonQuestion
        width: 440
        buttons: [
            KButton {
                objectName: "quitLessonCancel"
                text: "取消"
                onClicked: {
                    lesson.close()
                    quitGuard.answerLesson(0)
                }
            },
            KButton {
                objectName: "quitLessonAsItIs"
                text: "直接退出"
                onClicked: {
                    lesson.close()
                    quitGuard.answerLesson(2)
                }
            },
            KButton {
                objectName: "quitLessonEnd"
                text: quitGuard.endLessonText
                filled: true
                tint: theme.studioRed
                onClicked: {
                    lesson.close()
                    quitGuard.answerLesson(1)
                }
            }
        ]
    }

    Connections {
        target: quitGuard
        function onLessonEndRequested() { lesson.open() }
        function onPasswordPromptRequested() { prompt.open() }
        function onWrongPassword() { wrong.open() }
        function onNotConfigured() { notConfigured.open() }
    }
}
