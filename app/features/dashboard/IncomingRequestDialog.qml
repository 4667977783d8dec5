import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// Asks whether a remote desk may view and control this one. It is shown
// while the engine holds the request: the buttons only answer, and the dialog
// goes when the request does (answered, withdrawn or timed out), so its
// visibility stays bound for the next request.
Dialog {
    property string message
    signal acceptClicked()
    signal declineClicked()

    title: "Incoming Connection"
    modal: true
    closePolicy: Popup.NoAutoClose
    width: Math.min(parent ? parent.width - 32 : 420, 420)

    Label {
        width: parent.width
        text: message
        wrapMode: Text.Wrap
    }

    footer: DialogButtonBox {
        Button {
            objectName: "declineRequestButton"
            text: "Decline"
            flat: true
            onClicked: declineClicked()
        }
        Button {
            objectName: "acceptRequestButton"
            text: "Accept"
            highlighted: true
            onClicked: acceptClicked()
        }
    }
}
