import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The touch layout's row of chips above the bottom edge.
Rectangle {
    id: bar
    property var model
    property var settings
    signal keysMenuRequested(Item anchor)
    signal keyboardRequested()

    implicitHeight: 44
    radius: 22
    color: Qt.rgba(0.07, 0.09, 0.15, 0.92)
    border.color: "#2e3750"

    component Chip: Button {
        property bool lit: false
        Material.foreground: lit ? "#0b1020" : "#e6e9f2"
        // Drawn here: the style's own fill and ripple do not show under the
        // software renderer.
        background: Rectangle {
            implicitHeight: 32
            radius: 16
            color: parent.lit ? Material.accent : (parent.hovered ? Qt.rgba(1, 1, 1, 0.08) : "transparent")
        }
        implicitHeight: 36
        leftPadding: 10
        rightPadding: 10
        font.pixelSize: 12
        font.capitalization: Font.MixedCase
    }

    Flickable {
        anchors.fill: parent
        anchors.leftMargin: 6
        anchors.rightMargin: 6
        contentWidth: chips.implicitWidth
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        Row {
            id: chips
            height: parent.height
            spacing: 4
            Chip { text: (bar.model.touchModeLabel === "Touchpad" ? "☝ " : "✥ ") + bar.model.touchModeLabel
                   lit: true; onClicked: bar.model.toggleTouchMode(); anchors.verticalCenter: parent.verticalCenter }
            Chip { text: bar.model.rightClickMode ? "R-Click" : "L-Click"; lit: bar.model.rightClickMode
                   onClicked: bar.model.toggleRightClickMode(); anchors.verticalCenter: parent.verticalCenter }
            Chip { text: "Scroll"; lit: bar.settings ? bar.settings.showScrollBar : false
                   onClicked: bar.model.toggleScrollChip(); anchors.verticalCenter: parent.verticalCenter }
            Chip { text: "Adapt"; lit: bar.model.adaptOn
                   onClicked: bar.model.toggleAdaptMobileResolution(); anchors.verticalCenter: parent.verticalCenter }
            Chip { text: "1x"; visible: bar.model.zoomed; lit: true
                   onClicked: bar.model.resetZoom(); anchors.verticalCenter: parent.verticalCenter }
            Chip { text: "⌨ Keyboard"; lit: bar.model.liveKeyboardShown
                   onClicked: bar.keyboardRequested(); anchors.verticalCenter: parent.verticalCenter }
            Chip { text: "Copy"; onClicked: bar.model.specialKey("copy"); anchors.verticalCenter: parent.verticalCenter }
            Chip { text: "Cut"; onClicked: bar.model.specialKey("cut"); anchors.verticalCenter: parent.verticalCenter }
            Chip { text: "Paste"; onClicked: bar.model.specialKey("paste"); anchors.verticalCenter: parent.verticalCenter }
            Chip { id: keysChip; text: "⌘ Keys" + (bar.model.stickyBadge.length > 0 ? " · " + bar.model.stickyBadge : "")
                   onClicked: bar.keysMenuRequested(keysChip); anchors.verticalCenter: parent.verticalCenter }
            Chip { text: "Esc"; onClicked: bar.model.tapNamedKey("escape"); anchors.verticalCenter: parent.verticalCenter }
            Chip { text: "Tab"; onClicked: bar.model.tapNamedKey("tab"); anchors.verticalCenter: parent.verticalCenter }
            Chip { text: "Enter"; onClicked: bar.model.tapNamedKey("enter"); anchors.verticalCenter: parent.verticalCenter }
            Chip { text: "Bksp"; onClicked: bar.model.tapNamedKey("backspace"); anchors.verticalCenter: parent.verticalCenter }
            Chip { text: "Hide"; onClicked: bar.model.hideLowerBar(); anchors.verticalCenter: parent.verticalCenter }
        }
    }
}
