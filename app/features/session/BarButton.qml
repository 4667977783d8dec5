import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A round tool button of the session bars: a glyph, a tooltip and an "on"
// highlight.
ToolButton {
    id: button
    property string glyph
    property string tip
    property bool lit: false
    property color litColor: Material.accent

    implicitWidth: 40
    implicitHeight: 40
    text: glyph
    font.pixelSize: 18
    Material.foreground: lit ? litColor : "#e6e9f2"
    background: Rectangle {
        radius: width / 2
        color: button.lit ? Qt.rgba(0.31, 0.76, 0.97, 0.18)
                         : (button.hovered ? Qt.rgba(1, 1, 1, 0.08) : "transparent")
    }
    ToolTip.visible: hovered && tip.length > 0
    ToolTip.text: tip
    ToolTip.delay: 500
}
