import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A menu built from the model's entry list: items with a hint, ticks,
// dividers and rows of chips. Choosing anything closes it with the entry's
// action (or value).
Popup {
    id: menu
    property var entries: []
    signal chosen(string action)

    padding: 6
    focus: true
    width: 300
    height: Math.min(contentColumn.implicitHeight + 12, parent ? parent.height - y - 8 : 600)
    Material.elevation: 8
    background: Rectangle { color: "#1c2233"; radius: 8; border.color: "#2e3750" }

    function choose(action) { menu.close(); menu.chosen(action) }

    Flickable {
        anchors.fill: parent
        contentHeight: contentColumn.implicitHeight
        clip: true
        ScrollIndicator.vertical: ScrollIndicator {}
        ColumnLayout {
            id: contentColumn
            width: parent.width
            spacing: 0
            Repeater {
                model: menu.entries
                delegate: Loader {
                    Layout.fillWidth: true
                    property var entry: modelData
                    sourceComponent: entry.kind === "divider" ? dividerRow
                                   : (entry.kind === "chips" || entry.kind === "fkeys") ? chipRow
                                   : itemRow
                }
            }
        }
    }

    Component {
        id: dividerRow
        Rectangle { implicitHeight: 9; color: "transparent"
            Rectangle { anchors.centerIn: parent; width: parent.width - 8; height: 1; color: "#2e3750" } }
    }
    Component {
        id: chipRow
        Flow {
            spacing: 4
            padding: 4
            Repeater {
                model: entry.chips
                delegate: Button {
                    text: modelData.label
                    flat: true
                    font.pixelSize: 12
                    implicitHeight: 32
                    implicitWidth: entry.kind === "fkeys" ? 42 : Math.max(48, contentItem.implicitWidth + 16)
                    leftPadding: 6; rightPadding: 6
                    Material.background: "#273049"
                    highlighted: false
                    onClicked: menu.choose(modelData.action)
                }
            }
        }
    }
    Component {
        id: itemRow
        ItemDelegate {
            implicitHeight: entry.kind === "tick" ? 48 : (entry.description ? 52 : 40)
            onClicked: menu.choose(entry.action !== undefined ? entry.action : entry.value)
            // A plain highlight: the style's hover ripple is drawn in the
            // wrong place under the software renderer.
            background: Rectangle { color: parent.hovered ? Qt.rgba(1, 1, 1, 0.08) : "transparent"; radius: 4 }
            contentItem: RowLayout {
                spacing: 10
                Label {
                    visible: entry.kind === "tick" || entry.kind === "sticky"
                    text: entry.checked ? "☑" : "☐"
                    font.pixelSize: 16
                    color: entry.checked ? Material.accent : "#9aa3b8"
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    Label {
                        Layout.fillWidth: true
                        text: entry.label
                        font.bold: entry.current === true
                        color: entry.current === true ? Material.accent : "#e6e9f2"
                        elide: Text.ElideRight
                    }
                    Label {
                        Layout.fillWidth: true
                        visible: !!entry.description
                        text: entry.description || ""
                        font.pixelSize: 11
                        color: "#9aa3b8"
                        elide: Text.ElideRight
                    }
                }
                Label {
                    visible: !!entry.hint
                    text: entry.hint || ""
                    font.pixelSize: 12
                    color: "#9aa3b8"
                }
            }
        }
    }
}
