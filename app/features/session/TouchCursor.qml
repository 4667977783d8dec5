import QtQuick
import QtQuick.Controls.Material

// The cursor drawn over the picture in touch mode: an arrow whose tip is at
// (10, 10), with a ring while dragging, in right-click mode or in touchpad
// mode.
Canvas {
    id: cursor
    property bool dragging: false
    property bool rightClickMode: false
    property bool touchpadMode: false
    readonly property color accent: Material.accent

    width: 38
    height: 38
    onDraggingChanged: requestPaint()
    onRightClickModeChanged: requestPaint()
    onTouchpadModeChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        if (dragging || rightClickMode || touchpadMode) {
            const ring = rightClickMode ? "#ffb300" : accent
            ctx.beginPath()
            ctx.arc(10, 10, dragging ? 9.5 : 7, 0, 2 * Math.PI)
            ctx.globalAlpha = dragging ? 0.28 : 0.18
            ctx.fillStyle = ring
            ctx.fill()
            ctx.globalAlpha = !rightClickMode && !dragging ? 0.7 : 1
            ctx.lineWidth = 1.8
            ctx.strokeStyle = ring
            ctx.stroke()
            ctx.globalAlpha = 1
        }
        const arrow = [[10, 10], [10, 30], [15.2, 25.2], [19.2, 33], [22.2, 31.5], [18.4, 23.8], [25, 23.8]]
        const path = (dx, dy) => {
            ctx.beginPath()
            ctx.moveTo(arrow[0][0] + dx, arrow[0][1] + dy)
            for (let i = 1; i < arrow.length; ++i) ctx.lineTo(arrow[i][0] + dx, arrow[i][1] + dy)
            ctx.closePath()
        }
        ctx.shadowColor = Qt.rgba(0, 0, 0, 0.45)
        ctx.shadowBlur = 4
        ctx.shadowOffsetX = 1
        ctx.shadowOffsetY = 1.5
        path(0, 0)
        ctx.fillStyle = "white"
        ctx.fill()
        ctx.shadowColor = "transparent"
        ctx.lineWidth = 1.7
        ctx.lineJoin = "round"
        ctx.strokeStyle = dragging ? accent : "#111418"
        ctx.stroke()
    }
}
