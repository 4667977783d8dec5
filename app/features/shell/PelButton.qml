import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Pellory 1.0

// A filled button for a screen's main action (seed) or a destructive one
// (red). Drawn without the raised style's shadow, which the software
// renderer cannot draw and which then hides the fill as well.
Button {
    id: button
    property color fill: PelTheme.seed
    property color ink: PelTheme.background

    font.bold: true
    leftPadding: 18
    rightPadding: 18
    contentItem: Label {
        text: button.text
        font: button.font
        color: button.ink
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        implicitWidth: 88
        implicitHeight: 40
        radius: 10
        color: !button.enabled ? Qt.rgba(1, 1, 1, 0.12)
               : button.down ? Qt.darker(button.fill, 1.25)
               : button.hovered ? Qt.lighter(button.fill, 1.1) : button.fill
        border.width: button.activeFocus ? 2 : 0
        border.color: "white"
    }
}
