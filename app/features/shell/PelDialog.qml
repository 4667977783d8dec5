import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Pellory 1.0

// A modal dialog in the application's theme. Popups do not take the theme
// from the screen that declares them, so it is set here once for all.
Dialog {
    id: dialog
    modal: true
    focus: true
    Material.theme: Material.Dark
    Material.accent: PelTheme.seed
    Material.primary: PelTheme.seed
    Material.background: PelTheme.surfaceHigh
    Material.foreground: PelTheme.text

    // The dimmed screen behind: dark, whatever the window's own theme.
    Overlay.modal: Rectangle {
        color: Qt.rgba(0.01, 0.02, 0.05, 0.7)
    }
    background: Rectangle {
        color: PelTheme.surfaceHigh
        radius: PelTheme.cardRadius
        border.color: PelTheme.outline
    }
    header: Label {
        visible: dialog.title.length > 0
        text: dialog.title
        textFormat: Text.PlainText
        elide: Text.ElideRight
        leftPadding: 24
        rightPadding: 24
        topPadding: 22
        font.bold: true
        font.pixelSize: 18
        color: PelTheme.text
    }
}
