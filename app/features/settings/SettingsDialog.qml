import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Pellory 1.0

// "Pellory Settings": edits a working copy held by the "settingsDialog"
// view-model; only "Save" stores it.
PelDialog {
    id: dialog
    readonly property var model: settingsDialog
    readonly property bool compact: parent ? parent.width < 520 : false
    title: "Pellory Settings"
    visible: model.open
    closePolicy: Popup.CloseOnEscape
    width: Math.min(parent ? parent.width - (compact ? 16 : 48) : 520, 520)
    height: Math.min(parent ? parent.height - 32 : 760, 860)
    padding: compact ? 12 : 24
    onClosed: if (model.open) model.cancel()
    onOpened: nameField.forceActiveFocus()

    component SectionTitle: Label {
        Layout.fillWidth: true
        Layout.topMargin: 8
        font.bold: true
        font.pixelSize: 15
        color: PelTheme.seed
    }
    component Hint: Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: PelTheme.textDim
    }
    component ErrorText: Label {
        Layout.fillWidth: true
        visible: text.length > 0
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: PelTheme.red
    }
    component SwitchRow: RowLayout {
        id: row
        property alias title: titleLabel.text
        property alias detail: detailLabel.text
        property alias checked: toggle.checked
        property string switchName
        signal toggled(bool on)
        Layout.fillWidth: true
        spacing: 12
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                id: titleLabel
                Layout.fillWidth: true
                wrapMode: Text.Wrap
            }
            Label {
                id: detailLabel
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: PelTheme.textDim
            }
        }
        Switch {
            id: toggle
            objectName: row.switchName
            Accessible.name: titleLabel.text
            onToggled: row.toggled(checked)
        }
    }

    contentItem: ScrollView {
        id: scroller
        contentWidth: availableWidth
        clip: true

        ColumnLayout {
            width: scroller.availableWidth
            spacing: 10

            PelTextField {
                id: nameField
                objectName: "deviceNameField"
                Layout.fillWidth: true
                label: "This Device Name"
                text: dialog.model.deviceName
                errorText: dialog.model.nameError
                onTextEdited: dialog.model.deviceName = text
            }
            ErrorText { objectName: "nameError"; text: dialog.model.nameError }
            PelTextField {
                objectName: "signalingUrlField"
                Layout.fillWidth: true
                label: "Signaling Server URL (ws:// or wss://)"
                placeholderText: dialog.model.defaultSignalingUrl
                text: dialog.model.signalingUrl
                errorText: dialog.model.urlError
                inputMethodHints: Qt.ImhUrlCharactersOnly
                onTextEdited: dialog.model.signalingUrl = text
            }
            ErrorText { objectName: "urlError"; text: dialog.model.urlError }
            SwitchRow {
                switchName: "allowUnencryptedSwitch"
                title: "Allow unencrypted signaling"
                detail: "Accept a plain ws:// server on another computer."
                checked: dialog.model.allowUnencryptedSignaling
                onToggled: on => dialog.model.allowUnencryptedSignaling = on
            }
            Label {
                objectName: "unencryptedWarning"
                Layout.fillWidth: true
                visible: text.length > 0
                text: dialog.model.unencryptedWarning
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: PelTheme.amber
            }
            PelTextField {
                objectName: "stunUrlField"
                Layout.fillWidth: true
                label: "STUN Server"
                text: dialog.model.stunUrl
                inputMethodHints: Qt.ImhUrlCharactersOnly
                onTextEdited: dialog.model.stunUrl = text
            }
            PelTextField {
                objectName: "turnUrlField"
                Layout.fillWidth: true
                label: "TURN Relay URL (optional)"
                placeholderText: dialog.model.defaultTurnUrl
                text: dialog.model.turnUrl
                inputMethodHints: Qt.ImhUrlCharactersOnly
                onTextEdited: dialog.model.turnUrl = text
            }
            GridLayout {
                Layout.fillWidth: true
                columns: dialog.compact ? 1 : 2
                columnSpacing: 10
                rowSpacing: 10
                PelTextField {
                    objectName: "turnUserField"
                    Layout.fillWidth: true
                    label: "TURN Username"
                    text: dialog.model.turnUser
                    onTextEdited: dialog.model.turnUser = text
                }
                PelTextField {
                    objectName: "turnPassField"
                    Layout.fillWidth: true
                    label: "TURN Password"
                    echoMode: TextInput.Password
                    text: dialog.model.turnPass
                    onTextEdited: dialog.model.turnPass = text
                }
            }

            SectionTitle { text: "Receiving Mode" }
            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                Repeater {
                    model: [{ name: "speed", label: "Speed" },
                            { name: "balanced", label: "Balanced" },
                            { name: "quality", label: "Quality" }]
                    delegate: RadioButton {
                        objectName: "settingsQuality_" + modelData.name
                        Layout.fillWidth: true
                        text: modelData.label
                        checked: dialog.model.qualityPreset === modelData.name
                        Accessible.name: "Receiving mode " + modelData.label
                        onClicked: dialog.model.qualityPreset = modelData.name
                    }
                }
            }
            Hint { text: dialog.model.qualityDescription }

            SectionTitle { text: "Touch Input Mode" }
            RowLayout {
                Layout.fillWidth: true
                Repeater {
                    model: [{ name: "trackpad", label: "Trackpad" },
                            { name: "touchpad", label: "Touchpad" }]
                    delegate: RadioButton {
                        objectName: "settingsTouch_" + modelData.name
                        Layout.fillWidth: true
                        text: modelData.label
                        checked: dialog.model.touchInputMode === modelData.name
                        Accessible.name: "Touch input mode " + modelData.label
                        onClicked: dialog.model.touchInputMode = modelData.name
                    }
                }
            }
            Hint { text: dialog.model.touchDescription }

            SwitchRow {
                switchName: "adaptResolutionSwitch"
                title: "Adapt Resolution to Mobile View"
                detail: "Optional: temporarily switches the remote screen to a mobile-readable resolution during sessions and restores it on disconnect."
                checked: dialog.model.adaptMobileResolution
                onToggled: on => dialog.model.adaptMobileResolution = on
            }
            SwitchRow {
                switchName: "remoteCursorSetting"
                title: "Show Remote Mouse Cursor"
                detail: "Off by default (uses your instant local PC cursor). Turn on for remote cursor capture & touch dot."
                checked: dialog.model.showRemoteCursor
                onToggled: on => dialog.model.showRemoteCursor = on
            }
            SwitchRow {
                switchName: "topBarSwitch"
                title: "Show Upper Session Bar"
                detail: "Floating top toolbar during remote sessions (can be hidden/unhidden anytime)."
                checked: dialog.model.showTopBar
                onToggled: on => dialog.model.showTopBar = on
            }
            SwitchRow {
                switchName: "bottomBarSwitch"
                title: "Show Lower Touch Bar"
                detail: "Bottom quick-controls bar on phones and touch devices."
                checked: dialog.model.showBottomBar
                onToggled: on => dialog.model.showBottomBar = on
            }
            SwitchRow {
                switchName: "scrollBarSwitch"
                title: "Show Floating Scroll Bar"
                detail: "Draggable floating scroll wheel rail during sessions (drag its top handle to move anywhere)."
                checked: dialog.model.showScrollBar
                onToggled: on => dialog.model.showScrollBar = on
            }

            SectionTitle { text: "Background & System Startup" }
            SwitchRow {
                switchName: "runInBackgroundSwitch"
                title: "Run in Background (System Tray)"
                detail: "Keep Pellory online in the system tray when closing the window."
                checked: dialog.model.runInBackground
                onToggled: on => dialog.model.runInBackground = on
            }
            SwitchRow {
                switchName: "launchAtStartupSwitch"
                title: "Start Automatically with System"
                detail: "Launch Pellory automatically when Windows / OS starts."
                checked: dialog.model.launchAtStartup
                onToggled: on => dialog.model.launchAtStartup = on
            }
            SwitchRow {
                switchName: "startMinimizedSwitch"
                visible: dialog.model.launchAtStartup
                title: "Start Minimized in Tray"
                detail: "Start silently minimized in the system tray on boot."
                checked: dialog.model.startMinimized
                onToggled: on => dialog.model.startMinimized = on
            }

            SectionTitle { text: "Unattended Access" }
            SwitchRow {
                switchName: "unattendedSwitch"
                title: "Enable Unattended Access"
                detail: dialog.model.unattendedStatus
                checked: dialog.model.unattended
                onToggled: on => dialog.model.unattended = on
            }
            Label {
                objectName: "passwordWarning"
                Layout.fillWidth: true
                visible: dialog.model.passwordWarning
                text: "Unattended access needs a password \u2014 set one below."
                wrapMode: Text.Wrap
                color: PelTheme.amber
            }
            PelTextField {
                objectName: "unattendedPasswordField"
                Layout.fillWidth: true
                label: dialog.model.passwordLabel
                enabled: !dialog.model.removePassword
                echoMode: TextInput.Password
                text: dialog.model.password
                errorText: dialog.model.passwordError
                onTextEdited: dialog.model.password = text
                onAccepted: dialog.model.save()
            }
            ErrorText { objectName: "passwordError"; text: dialog.model.passwordError }
            CheckBox {
                objectName: "removePasswordCheck"
                visible: dialog.model.canRemovePassword
                text: "Remove the stored password (turns unattended access off)"
                checked: dialog.model.removePassword
                Accessible.name: "Remove the stored unattended password"
                onToggled: dialog.model.removePassword = checked
            }
            ErrorText { objectName: "saveError"; text: dialog.model.saveError; font.pixelSize: 13 }
        }
    }

    footer: DialogButtonBox {
        background: null
        Button {
            objectName: "settingsCancelButton"
            text: "Cancel"
            flat: true
            Accessible.name: "Cancel"
            onClicked: dialog.model.cancel()
        }
        PelButton {
            objectName: "settingsSaveButton"
            text: dialog.model.saving ? "Saving\u2026" : "Save"
            enabled: !dialog.model.saving
            Accessible.name: "Save settings"
            onClicked: dialog.model.save()
        }
    }
}
