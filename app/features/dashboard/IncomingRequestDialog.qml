import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// Asks whether a remote desk may view and control this one. Only the buttons
// close it.
Dialog {
    property string message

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
            text: "Decline"
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            text: "Accept"
            highlighted: true
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
}
