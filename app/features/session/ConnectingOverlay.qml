import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Shown instead of the video until the session is connected: the password
// card while the host asks for its unattended password, else a spinner.
Item {
    id: overlay
    property var engine
    property string peerTitle

    PasswordPrompt {
        anchors.centerIn: parent
        visible: overlay.engine.awaitingPassword
        title: "Password for " + overlay.peerTitle
        onSubmitted: (password, remember) => overlay.engine.submitPasswordText(password, remember)
        onCancelled: overlay.engine.cancelPassword()
    }

    ColumnLayout {
        anchors.centerIn: parent
        visible: !overlay.engine.awaitingPassword
        spacing: 16
        BusyIndicator { Layout.alignment: Qt.AlignHCenter; running: parent.visible }
        Label {
            objectName: "connectingStatus"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: overlay.width - 32
            text: overlay.engine.statusText.length > 0 ? overlay.engine.statusText : "Connecting..."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
        Button {
            objectName: "cancelConnectButton"
            Layout.alignment: Qt.AlignHCenter
            text: "Cancel"
            font.capitalization: Font.MixedCase
            flat: true
            onClicked: overlay.engine.end()
        }
    }
}
