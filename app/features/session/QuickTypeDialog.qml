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
            Button { text: "Cancel"; flat: true; onClicked: dialog.close() }
            Button { text: "Send"; highlighted: true; onClicked: dialog.finish() }
        }
    }
}
