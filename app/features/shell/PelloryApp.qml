import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Pellory 1.0

// The root view: the viewer while this desk views another, the dashboard
// otherwise (the host side of a session stays on the dashboard), and the
// incoming-file question above both. It follows the engine; nothing else
// switches screens.
Rectangle {
    id: app
    objectName: "pelloryApp"
    color: PelTheme.background

    Material.theme: Material.Dark
    Material.accent: PelTheme.seed
    Material.primary: PelTheme.seed
    Material.background: PelTheme.background
    Material.foreground: PelTheme.text

    Loader {
        id: screen
        objectName: "screen"
        anchors.fill: parent
        source: dashboard.sessionVisible ? "qrc:/pellory/session/SessionScreen.qml"
                                         : "qrc:/pellory/dashboard/Dashboard.qml"
    }

    FileOfferPrompt {
        objectName: "fileOfferPrompt"
    }
}
