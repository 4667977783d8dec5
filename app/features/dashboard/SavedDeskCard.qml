import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Pellory 1.0

// One address-book entry; clicking it connects.
PelCard {
    id: card
    property string deviceId
    property string formattedId
    property string deskName
    property bool online
    property bool unattendedReady
    property string lastConnected
    signal editClicked()
    signal removeClicked()
    signal openClicked()

    padding: 16
    hoverEnabled: true
    fill: hovered ? PelTheme.surfaceHigh : PelTheme.surface
    Accessible.role: Accessible.Button
    Accessible.name: deskName + ", " + (online ? "Online" : "Offline")

    TapHandler { onTapped: card.openClicked() }

    ColumnLayout {
        anchors.fill: parent
        spacing: 6
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Rectangle {
                objectName: "presenceDot"
                width: 10
                height: 10
                radius: 5
                color: card.online ? PelTheme.green : PelTheme.grey
            }
            Label {
                Layout.fillWidth: true
                text: card.deskName
                textFormat: Text.PlainText
                font.bold: true
                elide: Text.ElideRight
            }
            Label {
                objectName: "unattendedBadge"
                visible: card.unattendedReady
                text: "UNATTENDED"
                font.pixelSize: 10
                font.bold: true
                color: PelTheme.green
                leftPadding: 6
                rightPadding: 6
                topPadding: 2
                bottomPadding: 2
                background: Rectangle {
                    radius: 6
                    color: "transparent"
                    border.color: PelTheme.green
                }
                ToolTip.visible: unlockHover.hovered
                ToolTip.text: "Unattended Ready"
                Accessible.name: "Unattended Ready"
                HoverHandler { id: unlockHover }
            }
        }
        Label {
            text: card.formattedId
            textFormat: Text.PlainText
            font.pixelSize: 16
            font.letterSpacing: 1
            color: PelTheme.text
        }
        Label {
            text: card.online ? "Online" : "Offline"
            color: card.online ? PelTheme.green : PelTheme.textDim
            font.pixelSize: 12
        }
        Label {
            text: card.lastConnected
            color: PelTheme.textDim
            font.pixelSize: 12
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            Button {
                objectName: "editDeskButton"
                text: "Edit"
                flat: true
                Accessible.name: "Edit " + card.deskName
                onClicked: card.editClicked()
            }
            Button {
                objectName: "removeDeskButton"
                text: "Remove"
                flat: true
                Material.foreground: PelTheme.red
                Accessible.name: "Remove " + card.deskName
                onClicked: card.removeClicked()
            }
        }
    }
}
