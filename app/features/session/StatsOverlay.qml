import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Pellory 1.0

// Small graphs of the last 30 s of the session's statistics, each with its
// newest figure, over a corner of the video. The series come from the
// screen model's history; this file lays them out.
Rectangle {
    id: overlay
    property var history
    signal closeRequested()

    // One colour per series, readable on the dark panel.
    readonly property var seriesColors: ({
        fps: "#4fc3f7", bitrate: "#81c784", estimate: "#aed581", sent: "#9575cd",
        rtt: "#ffb74d", loss: "#ef5350",
        jitter: "#ba68c8", jitterBuffer: "#4db6ac", decode: "#f06292", render: "#fff176"
    })

    implicitWidth: 300
    implicitHeight: content.implicitHeight + 16
    radius: 10
    color: Qt.rgba(0.05, 0.07, 0.12, 0.82)
    border.color: "#2e3750"

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 8
        spacing: 4

        RowLayout {
            Layout.fillWidth: true
            Label {
                text: "Statistics • last 30 s"
                font.pixelSize: 11
                font.bold: true
                color: "#e4e9f5"
                Layout.fillWidth: true
            }
            ToolButton {
                objectName: "closeStatsOverlayButton"
                text: "✕"
                font.pixelSize: 11
                implicitWidth: 22
                implicitHeight: 22
                padding: 0
                onClicked: overlay.closeRequested()
            }
        }

        GridLayout {
            Layout.fillWidth: true
            columns: 2
            columnSpacing: 10
            rowSpacing: 6
            Repeater {
                model: overlay.history ? overlay.history.series : []
                delegate: ColumnLayout {
                    objectName: "statsSeries_" + modelData.key
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    spacing: 1
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        Label {
                            text: modelData.label
                            font.pixelSize: 10
                            color: "#9aa7c2"
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                        }
                        Label {
                            objectName: "statsValue_" + modelData.key
                            text: modelData.valueText
                            font.pixelSize: 11
                            font.bold: true
                            color: overlay.seriesColors[modelData.key] || "#e4e9f5"
                        }
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: 22
                        color: Qt.rgba(1, 1, 1, 0.04)
                        radius: 3
                        StatsGraph {
                            objectName: "statsGraph_" + modelData.key
                            anchors.fill: parent
                            points: modelData.points
                            color: overlay.seriesColors[modelData.key] || "#e4e9f5"
                        }
                        Label {
                            anchors.right: parent.right
                            anchors.top: parent.top
                            anchors.rightMargin: 2
                            text: modelData.topText
                            font.pixelSize: 8
                            color: "#78909c"
                        }
                    }
                }
            }
        }
    }
}
