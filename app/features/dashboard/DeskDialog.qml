import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Pellory 1.0

// "Save Remote Desk" / "Edit Desk". Open and closed by its view-model.
PelDialog {
    id: dialog
    readonly property var model: dashboard.deskDialog
    title: model.title
    visible: model.open
    closePolicy: Popup.CloseOnEscape
    width: Math.min(parent ? parent.width - 32 : 440, 440)
    onClosed: if (model.open) model.cancel()
    onOpened: {
        idField.text = model.idText
        nameField.text = model.alias
        passwordField.text = ""
        forgetBox.checked = false
        if (model.editing) nameField.forceActiveFocus()
        else idField.forceActiveFocus()
    }

    ColumnLayout {
        width: parent.width
        spacing: 10
        PelTextField {
            id: idField
            objectName: "deskIdField"
            Layout.fillWidth: true
            label: "9-Digit Pellory ID"
            placeholderText: "482 910 351"
            inputMethodHints: Qt.ImhDigitsOnly
            enabled: !dialog.model.editing
            errorText: dialog.model.idError
            KeyNavigation.tab: nameField
            onAccepted: saveButton.clicked()
        }
        Label {
            objectName: "deskIdError"
            visible: text.length > 0
            text: dialog.model.idError
            color: PelTheme.red
            font.pixelSize: 12
        }
        PelTextField {
            id: nameField
            objectName: "deskNameField"
            Layout.fillWidth: true
            label: "Friendly Name"
            placeholderText: "Office PC"
            onAccepted: saveButton.clicked()
        }
        PelTextField {
            id: passwordField
            objectName: "deskPasswordField"
            Layout.fillWidth: true
            label: dialog.model.passwordLabel
            echoMode: TextInput.Password
            enabled: !forgetBox.checked
            onAccepted: saveButton.clicked()
        }
        CheckBox {
            id: forgetBox
            objectName: "forgetPasswordBox"
            visible: dialog.model.hasSavedPassword
            text: "Forget saved password"
            Accessible.name: text
        }
    }

    footer: DialogButtonBox {
        background: null
        Button {
            text: "Cancel"
            flat: true
            Accessible.name: "Cancel"
            onClicked: dialog.model.cancel()
        }
        PelButton {
            id: saveButton
            objectName: "saveDeskButton"
            text: "Save"
            enabled: !dialog.model.saving
            Accessible.name: "Save desk"
            onClicked: dialog.model.save(idField.text, nameField.text, passwordField.text,
                                         forgetBox.visible && forgetBox.checked)
        }
    }
}
