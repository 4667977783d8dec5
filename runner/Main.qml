import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The root view: the viewer while this desk watches another, the dashboard
// otherwise (the host side of a session stays on the dashboard).
ApplicationWindow {
    title: "Pellory"
    x: 10
    y: 10
    width: 1280
    height: 720

    Material.theme: Material.Dark
    Material.accent: Material.LightBlue
    Material.primary: Material.LightBlue
    color: "#0b1020"

    Loader {
        anchors.fill: parent
        source: dashboard.sessionVisible ? "qrc:/pellory/session/SessionScreen.qml"
                                         : "qrc:/pellory/dashboard/Dashboard.qml"
    }
}
