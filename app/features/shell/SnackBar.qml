import QtQuick
import QtQuick.Controls
import Pellory 1.0

// One short message at the bottom of the screen; a newer one replaces it.
Rectangle {
    id: bar
    objectName: "snackBar"
    property alias text: message.text

    function show(text, colour, seconds) {
        message.text = text
        bar.color = colour
        hideTimer.interval = seconds * 1000
        bar.visible = true
        hideTimer.restart()
    }

    visible: false
    radius: 8
    height: message.implicitHeight + 24
    width: Math.min(parent.width - 32, Math.max(280, message.implicitWidth + 40))
    anchors.horizontalCenter: parent.horizontalCenter
    anchors.bottom: parent.bottom
    anchors.bottomMargin: 20
    z: 10
    Accessible.role: Accessible.AlertMessage
    Accessible.name: message.text

    Label {
        id: message
        textFormat: Text.PlainText
        anchors.fill: parent
        anchors.margins: 12
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        wrapMode: Text.Wrap
        verticalAlignment: Text.AlignVCenter
        color: "white"
    }
    Timer {
        id: hideTimer
        onTriggered: bar.visible = false
    }
}
