import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts

// The transfers of this session, newest first, with a progress bar each and
// a cancel button while one runs.
Pane {
    id: panel
    property var model
    signal closeRequested()

    Material.elevation: 8
    padding: 12
    background: Rectangle { color: "#161b2b"; radius: 10; border.color: "#2e3750" }

    FileDialog {
        id: picker
        title: "Send Files"
        fileMode: FileDialog.OpenFiles
        onAccepted: panel.model.sendPickedFiles(selectedFiles)
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 10
        RowLayout {
            Layout.fillWidth: true
            Label { text: "File Transfer"; font.pixelSize: 16; font.bold: true; Layout.fillWidth: true }
            ToolButton {
                objectName: "closeTransfersButton"
                text: "✕"
                onClicked: panel.closeRequested()
            }
        }
        Button {
            objectName: "sendFilesButton"
            Layout.fillWidth: true
            // "&&": a single "&" would mark a shortcut letter.
            text: "⇪  " + panel.model.sendFilesLabel.replace("&", "&&")
            font.capitalization: Font.MixedCase
            Material.foreground: "#0b1020"
            background: Rectangle { implicitHeight: 40; radius: 6; color: Material.accent }
            onClicked: picker.open()
        }
        Label {
            objectName: "emptyTransfers"
            Layout.fillWidth: true
            Layout.topMargin: 12
            visible: transferList.count === 0
            text: panel.model.emptyTransfersText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: "#9aa3b8"
        }
        ListView {
            id: transferList
            objectName: "transferList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 8
            model: panel.model.transferModel
            delegate: Rectangle {
                id: transferRow
                required property string transferId
                required property string name
                required property bool sending
                required property bool active
                required property real progress
                required property string status
                required property string statusLine
                width: ListView.view.width
                implicitHeight: row.implicitHeight + 16
                radius: 8
                color: "#1f2638"
                ColumnLayout {
                    id: row
                    anchors.fill: parent
                    anchors.margins: 8
                    spacing: 4
                    RowLayout {
                        Layout.fillWidth: true
                        Label {
                            text: transferRow.sending ? "↑" : "↓"
                            color: transferRow.sending ? Material.accent : "#7bd88f"
                            font.bold: true
                        }
                        Label {
                            Layout.fillWidth: true
                            text: transferRow.name
                            textFormat: Text.PlainText
                            elide: Text.ElideMiddle
                        }
                        ToolButton {
                            objectName: "cancelTransfer"
                            visible: transferRow.active
                            text: "✕"
                            implicitHeight: 28
                            implicitWidth: 28
                            onClicked: panel.model.cancelTransfer(transferRow.transferId)
                        }
                    }
                    ProgressBar {
                        Layout.fillWidth: true
                        value: transferRow.progress
                    }
                    Label {
                        Layout.fillWidth: true
                        text: transferRow.statusLine
                        textFormat: Text.PlainText
                        font.pixelSize: 11
                        color: transferRow.status === "failed" ? "#ff8a80" : "#9aa3b8"
                        wrapMode: Text.WrapAnywhere
                        maximumLineCount: 2
                        elide: Text.ElideRight
                    }
                }
            }
        }
    }
}
