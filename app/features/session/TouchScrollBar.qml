import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The scroll wheel: move handle, up arrow, track with a grip, down arrow and
// hide button, top to bottom. The model does the scrolling and placement.
Rectangle {
    id: wheel
    property var model
    readonly property bool active: model.scrollTrackActive || model.scrollHoldDirection !== 0 || handleArea.pressed

    width: 40
    height: 240
    radius: 20
    color: Qt.rgba(0.07, 0.09, 0.15, 0.88)
    border.color: active ? Material.accent : "#2e3750"
    border.width: active ? 2 : 1

    component Arrow: Rectangle {
        id: arrow
        property int direction
        property string glyph
        width: 40; height: 36
        color: wheel.model.scrollHoldDirection === direction ? Qt.rgba(0.31, 0.76, 0.97, 0.25) : "transparent"
        Accessible.role: Accessible.Button
        Accessible.name: direction > 0 ? "Scroll up" : "Scroll down"
        Label { anchors.centerIn: parent; text: arrow.glyph; font.pixelSize: 16 }
        MouseArea {
            anchors.fill: parent
            onPressed: wheel.model.scrollArrowPressed(arrow.direction)
            onReleased: wheel.model.scrollArrowReleased()
            onCanceled: wheel.model.scrollArrowReleased()
        }
    }

    Column {
        anchors.fill: parent
        Item {
            width: 40; height: 24
            Label { anchors.centerIn: parent; text: "⠿"; color: "#9aa3b8" }
            MouseArea {
                id: handleArea
                anchors.fill: parent
                cursorShape: pressed ? Qt.ClosedHandCursor : Qt.OpenHandCursor
                property point last
                onPressed: (mouse) => last = mapToItem(null, mouse.x, mouse.y)
                onPositionChanged: (mouse) => {
                    const p = mapToItem(null, mouse.x, mouse.y)
                    wheel.model.scrollHandleMoved(p.x - last.x, p.y - last.y)
                    last = p
                }
                onReleased: wheel.model.scrollHandleReleased()
                onCanceled: wheel.model.scrollHandleReleased()
                onDoubleClicked: wheel.model.scrollBarReset()
                ToolTip.visible: containsMouse && !pressed
                ToolTip.text: "Drag to move scroll bar (double-tap to reset)"
                hoverEnabled: true
            }
        }
        Arrow { direction: 1; glyph: "▲" }
        Item {
            width: 40; height: 112
            Accessible.name: "Scroll wheel: drag up or down"
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                y: parent.height / 2 - height / 2 + wheel.model.scrollThumbOffset
                width: 20; height: 40; radius: 10
                color: wheel.model.scrollTrackActive ? Material.accent : "#3a4563"
                Column {
                    anchors.centerIn: parent
                    spacing: 4
                    Repeater { model: 3; Rectangle { width: 12; height: 2; color: "#c5cbe0" } }
                }
            }
            MouseArea {
                anchors.fill: parent
                property real lastY
                onPressed: (mouse) => { lastY = mouse.y; wheel.model.scrollTrackStarted() }
                onPositionChanged: (mouse) => { wheel.model.scrollTrackMoved(mouse.y - lastY); lastY = mouse.y }
                onReleased: wheel.model.scrollTrackEnded()
                onCanceled: wheel.model.scrollTrackEnded()
            }
        }
        Arrow { direction: -1; glyph: "▼" }
        Item {
            width: 40; height: 24
            Label { anchors.centerIn: parent; text: "✕"; font.pixelSize: 12; color: "#9aa3b8" }
            MouseArea {
                id: hideArea
                anchors.fill: parent
                hoverEnabled: true
                onClicked: wheel.model.scrollBarHide()
                ToolTip.visible: containsMouse
                ToolTip.text: "Hide scroll bar"
            }
        }
    }
}
