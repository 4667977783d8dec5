import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Pellory 1.0

// "Incoming file": asked above whichever screen shows, one offer at a time.
// Needs the context property "fileOffers".
PelDialog {
    id: dialog
    title: "\u2B07  Incoming file"
    closePolicy: Popup.NoAutoClose
    visible: fileOffers.open
    width: Math.min(parent ? parent.width - 32 : 440, 440)
    anchors.centerIn: parent


    Label {
        objectName: "fileOfferMessage"
        width: parent.width
        text: fileOffers.message
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
    }

    footer: DialogButtonBox {
        background: null
        Button {
            objectName: "declineOfferButton"
            text: "Decline"
            flat: true
            Accessible.name: "Decline file"
            onClicked: fileOffers.decline()
        }
        PelButton {
            objectName: "acceptOfferButton"
            text: "\u2713 Accept"
            Accessible.name: "Accept file"
            onClicked: fileOffers.accept()
        }
    }
}
