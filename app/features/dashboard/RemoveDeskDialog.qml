import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Pellory 1.0

// "Remove desk?": only "Remove" removes.
PelDialog {
    id: dialog
    property string deviceId
    title: "Remove desk?"
    width: Math.min(parent ? parent.width - 32 : 420, 420)
    function ask(id) {
        deviceId = id
        open()
    }

    Label {
        objectName: "removeQuestion"
        width: parent.width
        text: dialog.deviceId.length > 0 ? dashboard.removeQuestion(dialog.deviceId) : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
    }
    footer: DialogButtonBox {
        background: null
        Button {
            text: "Cancel"
            flat: true
            Accessible.name: "Cancel"
            onClicked: dialog.close()
        }
        PelButton {
            objectName: "confirmRemoveButton"
            text: "Remove"
            fill: PelTheme.red
            ink: "white"
            Accessible.name: "Remove"
            onClicked: {
                dashboard.removeDesk(dialog.deviceId)
                dialog.close()
            }
        }
    }
}
