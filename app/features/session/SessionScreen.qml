import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Pellory 1.0

// The viewing side of a session: the remote screen, the engine's status and
// "End". Needs the context properties "dashboard" and "sessionEngine".
Page {
    objectName: "sessionScreen"

    header: ToolBar {
        Material.background: Material.color(Material.Grey, Material.Shade900)
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 8
            spacing: 12
            Label {
                text: sessionEngine.peerLabel.length > 0 ? sessionEngine.peerLabel : sessionEngine.peerId
                font.bold: true
            }
            Label {
                objectName: "sessionStatus"
                Layout.fillWidth: true
                text: sessionEngine.statusText
                elide: Text.ElideRight
                opacity: 0.8
            }
            Button {
                objectName: "endButton"
                text: "End"
                Material.background: Material.Red
                onClicked: sessionEngine.end()
            }
        }
    }

    VideoFrameItem {
        objectName: "remoteVideo"
        anchors.fill: parent
        videoSink: sessionEngine.renderer.videoSink
    }

    PasswordPrompt {
        anchors.centerIn: parent
        visible: sessionEngine.awaitingPassword
        title: dashboard.passwordTitle
        onSubmitted: (password, remember) => sessionEngine.submitPasswordText(password, remember)
        onCancelled: sessionEngine.cancelPassword()
    }
}
