import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Pellory 1.0

// Asks whether a remote desk may view and control this one. The view-model
// opens it for the engine's pending request and closes it when that request
// goes (answered, withdrawn or timed out); the buttons only answer.
PelDialog {
    property string message
    signal acceptClicked()
    signal declineClicked()

    title: "\u25A3  Incoming Connection"
    closePolicy: Popup.NoAutoClose
    width: Math.min(parent ? parent.width - 32 : 440, 440)

    Label {
        objectName: "requestMessage"
        width: parent.width
        text: message
        wrapMode: Text.Wrap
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
            onClicked: acceptClicked()
        }
    }
}
