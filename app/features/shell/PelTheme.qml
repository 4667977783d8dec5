pragma Singleton
import QtQuick

// The application's one theme: dark only, tones from a light-blue seed over
// near-black navy. Screens take every colour and corner from here.
QtObject {
    readonly property color seed: "#4fc3f7"
    readonly property color seedContainer: "#143a52"
    readonly property color background: "#070b16"
    readonly property color surface: "#0e1526"
    readonly property color surfaceHigh: "#162038"
    readonly property color fieldFill: "#18223a"
    readonly property color outline: Qt.rgba(1, 1, 1, 0.09)
    readonly property color text: "#e4e9f5"
    readonly property color textDim: "#9aa7c2"
    readonly property color red: "#ef5350"
    readonly property color amber: "#ffb300"
    readonly property color green: "#66bb6a"
    readonly property color grey: "#78909c"

    readonly property int cardRadius: 16
    readonly property int fieldRadius: 12
    readonly property real focusWidth: 1.5
    // Below this window width the screens use their narrow layout.
    readonly property int narrowWidth: 600
}
