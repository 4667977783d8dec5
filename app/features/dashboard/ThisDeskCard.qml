import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Pellory 1.0

// This desk's ID, how it can be reached, and its tray and start-up chips.
PelCard {
    id: card
    objectName: "thisDeskCard"
    signal configureClicked()

    ColumnLayout {
        anchors.fill: parent
        spacing: 10
        RowLayout {
            Layout.fillWidth: true
            Label {
                text: "THIS DESK"
                font.bold: true
                font.letterSpacing: 1.2
                color: PelTheme.textDim
            }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "deviceNameLabel"
                Layout.maximumWidth: card.availableWidth * 0.6
                text: dashboard.deviceName
                elide: Text.ElideRight
                color: PelTheme.textDim
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            TextEdit {
                id: idText
                objectName: "deskIdLabel"
                Layout.fillWidth: true
                text: dashboard.deskId
                readOnly: true
                selectByMouse: true
                color: PelTheme.text
                selectionColor: PelTheme.seedContainer
                font.pixelSize: Math.max(22, Math.min(40, card.availableWidth / 9))
                font.bold: true
                font.letterSpacing: 2
                Accessible.role: Accessible.StaticText
                Accessible.name: "This desk's Pellory ID " + dashboard.deskId
            }
            Button {
                objectName: "copyIdButton"
                text: "Copy ID"
                flat: true
                Accessible.name: "Copy ID"
                onClicked: dashboard.copyId()
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Label {
                text: "\u25C8"
                color: dashboard.unattendedActive ? PelTheme.green : PelTheme.textDim
                font.pixelSize: 16
            }
            Label {
                objectName: "accessLabel"
                Layout.fillWidth: true
                text: dashboard.accessText
                color: dashboard.unattendedActive ? PelTheme.green : PelTheme.textDim
                wrapMode: Text.Wrap
            }
            Button {
                objectName: "configureButton"
                text: "Configure"
                flat: true
                Accessible.name: "Configure unattended access"
                onClicked: card.configureClicked()
            }
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            Chip {
                objectName: "runInBackgroundChip"
                text: "Run in background"
                selected: dashboard.runInBackground
                Accessible.name: text
                onClicked: dashboard.setRunInBackground(!dashboard.runInBackground)
            }
            Chip {
                objectName: "autostartChip"
                text: "Autostart minimized"
                selected: dashboard.launchAtStartup
                Accessible.name: text
                onClicked: dashboard.setLaunchAtStartup(!dashboard.launchAtStartup)
            }
            Chip {
                objectName: "hideToTrayChip"
                text: "Hide to Tray"
                selectable: false
                Accessible.name: text
                onClicked: dashboard.hideToTray()
            }
        }
    }
}
