import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The unattended-password card shown while the engine waits for one.
Pane {
    id: prompt
    property alias title: titleLabel.text
    signal submitted(string password, bool remember)
    signal cancelled()

    width: Math.min(parent ? parent.width - 32 : 400, 400)
    Material.elevation: 6
    padding: 20
    background: Rectangle { color: "#161b2b"; radius: 10; border.color: "#2e3750" }
    onVisibleChanged: if (visible) { passwordField.text = ""; passwordField.forceActiveFocus() }

    function submit() {
        if (passwordField.text.length > 0)
            prompt.submitted(passwordField.text, rememberBox.checked)
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 10
        Label {
            id: titleLabel
            textFormat: Text.PlainText
            font.pixelSize: 18
            font.bold: true
        }
        Label {
            Layout.fillWidth: true
            text: "This desk uses unattended access. Enter its password to connect."
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.fillWidth: true
            TextField {
                id: passwordField
                objectName: "passwordField"
                Layout.fillWidth: true
                placeholderText: "Unattended Password"
                echoMode: obscure ? TextInput.Password : TextInput.Normal
                passwordCharacter: "•"
                property bool obscure: true
                onAccepted: prompt.submit()
            }
            ToolButton {
                objectName: "revealPassword"
                text: passwordField.obscure ? "Show" : "Hide"
                font.pixelSize: 16
                onClicked: passwordField.obscure = !passwordField.obscure
                ToolTip.visible: hovered
                ToolTip.text: passwordField.obscure ? "Show password" : "Hide password"
            }
        }
        CheckBox {
            id: rememberBox
            text: "Remember password for this desk"
            checked: true
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Button {
                text: "Cancel"
                font.capitalization: Font.MixedCase
                flat: true
                onClicked: prompt.cancelled()
            }
            Button {
                text: "Connect"
                font.capitalization: Font.MixedCase
                highlighted: true
                onClicked: prompt.submit()
            }
        }
    }
}
