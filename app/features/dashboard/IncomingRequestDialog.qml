import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Pellory 1.0

// Asks whether a remote desk may view and control this one. The view-model
// opens it for the engine's pending request and closes it when that request
// goes (answered, withdrawn or timed out); the buttons only answer. Accept is
// enabled only once the view-model arms it.
PelDialog {
    property string message
    property bool acceptArmed
    // The requesting desk's ID, apart from the sentence and in a style of its
    // own: the name in the sentence is the requester's choice, this line is not.
    property string deskId
    signal acceptClicked()
    signal declineClicked()

    title: "\u25A3  Incoming Connection"
    closePolicy: Popup.NoAutoClose
    width: Math.min(parent ? parent.width - 32 : 440, 440)

    Column {
        width: parent.width
        spacing: 16

        Label {
            objectName: "requestMessage"
            width: parent.width
            text: message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }

        Rectangle {
            width: parent.width
            height: idRow.implicitHeight + 20
            radius: PelTheme.fieldRadius
            color: PelTheme.seedContainer
            border.color: PelTheme.seed

            Row {
                id: idRow
                anchors.verticalCenter: parent.verticalCenter
                x: 16
                spacing: 12
                Label {
                    anchors.baseline: requestDeskId.baseline
                    text: "Desk ID"
                    color: PelTheme.textDim
                    font.pixelSize: 13
                }
                Label {
                    id: requestDeskId
                    objectName: "requestDeskId"
                    text: deskId
                    textFormat: Text.PlainText
                    font.family: "monospace"
                    font.bold: true
                    font.pixelSize: 22
                    color: PelTheme.seed
                }
            }
        }
    }

    footer: DialogButtonBox {
        background: null
        Button {
            objectName: "declineRequestButton"
            text: "Decline"
            flat: true
            Accessible.name: "Decline"
            onClicked: declineClicked()
        }
        PelButton {
            objectName: "acceptRequestButton"
            text: "\u2713 Accept"
            Accessible.name: "Accept"
            enabled: acceptArmed
            onClicked: acceptClicked()
        }
    }
}
