import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The top bar of the session screen: who, how well, and every control. It
// scrolls sideways when the window is too narrow for it.
Rectangle {
    id: bar
    property var model
    property var engine
    signal keysMenuRequested(Item anchor)
    signal clipboardMenuRequested(Item anchor)
    signal qualityMenuRequested(Item anchor)
    signal barsMenuRequested(Item anchor)
    signal keyboardRequested()

    readonly property bool compact: model.toolbarCompact
    implicitHeight: 48
    width: Math.min(row.implicitWidth + 16, parent ? parent.width - 16 : row.implicitWidth)
    radius: 24
    color: Qt.rgba(0.07, 0.09, 0.15, 0.92)
    border.color: "#2e3750"

    Flickable {
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        contentWidth: row.implicitWidth
        contentHeight: height
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.horizontal: ScrollBar { height: 3; policy: ScrollBar.AsNeeded }

        RowLayout {
            id: row
            height: parent.height
            spacing: 2

            Label {
                text: "◈"
                font.pixelSize: 18
                color: Material.accent
                Layout.leftMargin: 6
            }
            Label {
                objectName: "peerTitle"
                text: bar.model.peerTitle
                textFormat: Text.PlainText
                font.bold: true
                Layout.rightMargin: 8
            }
            Label {
                objectName: "statsText"
                visible: !bar.compact
                text: bar.model.statsText
                font.pixelSize: 12
                color: "#9aa3b8"
                Layout.rightMargin: 6
            }
            Button {
                id: qualityFace
                objectName: "qualityButton"
                visible: !bar.compact
                flat: true
                implicitHeight: 40
                text: (bar.model.qualityValue === "speed" ? "⚡ "
                       : bar.model.qualityValue === "quality" ? "HD " : "≋ ") + bar.model.qualityLabel + " ▾"
                font.capitalization: Font.MixedCase
                onClicked: bar.qualityMenuRequested(qualityFace)
                ToolTip.visible: hovered
                ToolTip.text: "Receiving Mode (Speed / Balanced / Quality)"
                ToolTip.delay: 500
            }
            ComboBox {
                objectName: "monitorSelector"
                visible: !bar.compact && bar.model.showMonitorSelector
                model: bar.model.monitors
                textRole: "name"
                valueRole: "index"
                currentIndex: bar.model.monitorIndex
                implicitHeight: 40
                onActivated: (index) => bar.model.chooseMonitor(index)
            }
            BarButton {
                objectName: "touchModeButton"
                visible: !bar.compact
                glyph: bar.model.touchModeLabel === "Touchpad" ? "☝" : "✥"
                tip: bar.model.touchModeTooltip
                onClicked: bar.model.toggleTouchMode()
            }
            BarButton {
                objectName: "adaptButton"
                visible: !bar.compact && bar.model.touchUiActive
                glyph: "⛶"
                lit: bar.model.adaptOn
                tip: bar.model.adaptOn ? "Mobile Resolution Adapt ON (tap to restore)"
                                       : "Adapt Remote Resolution to Mobile View"
                onClicked: bar.model.toggleAdaptMobileResolution()
            }
            BarButton {
                objectName: "remoteCursorButton"
                visible: !bar.compact
                glyph: bar.model.remoteCursorOn ? "➤" : "⇢"
                lit: bar.model.remoteCursorOn
                tip: bar.model.remoteCursorTooltip
                onClicked: bar.model.toggleRemoteCursor()
            }
            BarButton {
                id: clipFace
                objectName: "clipboardButton"
                visible: !bar.compact
                glyph: "✂"
                tip: "Copy / Cut / Paste & Clipboard Shortcuts"
                onClicked: bar.clipboardMenuRequested(clipFace)
            }
            BarButton {
                id: keysFace
                objectName: "keysButton"
                visible: !bar.compact
                glyph: "⌘"
                tip: "Shortcuts & Special Keys (Copy, Paste, Task Manager, Ctrl+Alt+Del, F1–F12)"
                onClicked: bar.keysMenuRequested(keysFace)
                Rectangle {
                    visible: bar.model.stickyBadge.length > 0
                    anchors.right: parent.right
                    anchors.top: parent.top
                    width: badge.implicitWidth + 8
                    height: 16
                    radius: 8
                    color: "#ffb74d"
                    Label { id: badge; anchors.centerIn: parent; text: bar.model.stickyBadge; font.pixelSize: 10; color: "black" }
                }
            }
            BarButton {
                objectName: "keyboardButton"
                visible: !bar.compact
                glyph: "⌨"
                lit: bar.model.liveKeyboardShown
                tip: bar.model.keyboardTooltip
                onClicked: bar.keyboardRequested()
            }
            BarButton {
                objectName: "filesButton"
                visible: !bar.compact
                glyph: "⇅"
                lit: bar.model.fileTransferPanelOpen
                tip: "File Transfer"
                onClicked: bar.model.fileTransferPanelOpen = !bar.model.fileTransferPanelOpen
            }
            BarButton {
                objectName: "muteButton"
                visible: !bar.compact
                glyph: bar.model.audioMuted ? "⊘" : "♪"
                lit: bar.model.audioMuted
                litColor: "#ff8a80"
                tip: bar.model.audioMuted ? "Unmute Audio" : "Mute Audio"
                onClicked: bar.model.toggleMute()
            }
            BarButton {
                objectName: "compactButton"
                glyph: bar.compact ? "»" : "«"
                tip: bar.compact ? "Expand Toolbar" : "Compact Toolbar"
                onClicked: bar.model.toolbarCompact = !bar.model.toolbarCompact
            }
            BarButton {
                id: barsFace
                objectName: "barsButton"
                visible: bar.model.connected
                glyph: "☰"
                tip: "Show / Hide Bars & Scroll Wheel"
                onClicked: bar.barsMenuRequested(barsFace)
            }
            BarButton {
                objectName: "hideUpperBarButton"
                visible: bar.model.connected && !bar.model.touchLayout
                glyph: "⌃"
                tip: "Hide Upper Bar"
                onClicked: bar.model.hideUpperBar()
            }
            Button {
                objectName: "endButton"
                text: "✆ End"
                font.capitalization: Font.MixedCase
                implicitHeight: 40
                Material.background: "#d32f2f"
                Material.foreground: "white"
                Layout.leftMargin: 4
                onClicked: bar.model.endSession()
            }
        }
    }
}
