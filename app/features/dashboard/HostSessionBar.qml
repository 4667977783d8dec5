import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Pellory 1.0

// The running host session: who views this desk and for how long, what they
// may do, and the way to end it. Needs "dashboard".
PelCard {
    id: bar
    objectName: "hostSessionBar"
    readonly property var model: dashboard.hostBar
    visible: model.shown
    edge: model.connected ? Qt.rgba(0.4, 0.73, 0.42, 0.45) : Qt.rgba(1, 0.7, 0, 0.45)
    padding: 16

    ColumnLayout {
        anchors.fill: parent
        spacing: 10
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Label {
                text: bar.model.connected ? "\u25C9" : "\u231B"
                color: bar.model.connected ? PelTheme.green : PelTheme.amber
                font.pixelSize: 20
            }
            Label {
                objectName: "hostSessionText"
                Layout.fillWidth: true
                text: bar.model.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.bold: true
            }
            PelButton {
                objectName: "hostEndButton"
                text: bar.model.connected ? "Disconnect" : "Cancel"
                fill: PelTheme.red
                ink: "white"
                Accessible.name: text
                onClicked: bar.model.end()
            }
        }
        Flow {
            Layout.fillWidth: true
            visible: bar.model.connected
            spacing: 8
            Chip {
                objectName: "allowControlChip"
                text: "Allow control"
                selected: bar.model.allowControl
                Accessible.name: text
                onClicked: bar.model.setAllowControl(!bar.model.allowControl)
            }
            Chip {
                objectName: "allowFileTransferChip"
                text: "Allow file transfer"
                selected: bar.model.allowFileTransfer
                Accessible.name: text
                onClicked: bar.model.setAllowFileTransfer(!bar.model.allowFileTransfer)
            }
            Chip {
                objectName: "hostQualityChip"
                text: bar.model.qualityText
                selectable: false
                enabled: false
                Accessible.name: text
            }
        }
    }
}
