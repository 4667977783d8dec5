import QtQuick
import QtQuick.Controls
import Pellory 1.0

// The main window; what it shows is the application's root view.
ApplicationWindow {
    title: "Pellory"
    x: 10
    y: 10
    width: 1280
    height: 720
    color: PelTheme.background

    PelloryApp {
        anchors.fill: parent
    }
}
