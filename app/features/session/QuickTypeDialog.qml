import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// "Send Text": one line of text typed on the remote desk as it is.
Dialog {
    id: dialog
    signal sent(string text)
    title: "Send Text to Remote Desk"
    modal: true
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 32 : 420, 420)
    standardButtons: Dialog.NoButton
    background: Rectangle { color: "#1c2233"; radius: 8; border.color: "#2e3750" }
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.55) }
    onOpened: { field.text = ""; field.forceActiveFocus() }

    function finish() { dialog.close(); dialog.sent(field.text) }

    ColumnLayout {
        anchors.fill: parent
        TextField {
            id: field
            objectName: "quickTypeField"
            Layout.fillWidth: true
            placeholderText: "Type text to send..."
            onAccepted: dialog.finish()
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Button { text: "Cancel"; flat: true; font.capitalization: Font.MixedCase; onClicked: dialog.close() }
            Button { text: "Send"; flat: true; font.capitalization: Font.MixedCase; onClicked: dialog.finish() }
        }
    }
}
