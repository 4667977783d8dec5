import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Pellory 1.0

// A flat card: no elevation, 16-unit corners and a faint outline.
Pane {
    padding: 20
    Material.elevation: 0
    property color fill: PelTheme.surface
    property color edge: PelTheme.outline
    background: Rectangle {
        color: fill
        radius: PelTheme.cardRadius
        border.width: 1
        border.color: edge
    }
}
