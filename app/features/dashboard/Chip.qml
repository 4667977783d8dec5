import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Pellory 1.0

// A small rounded choice: `selected` comes from the view-model; clicking only
// asks for the change, so the chip shows what was really stored.
Button {
    id: chip
    property bool selected: false
    property bool selectable: true

    flat: true
    font.capitalization: Font.MixedCase
    text: ""
    Accessible.role: selectable ? Accessible.CheckBox : Accessible.Button
    Accessible.checkable: selectable
    Accessible.checked: selected
    leftPadding: 14
    rightPadding: 14
    implicitHeight: 36
    contentItem: Label {
        text: (chip.selectable && chip.selected ? "\u2713 " : "") + chip.text
        color: chip.selected ? PelTheme.seed : PelTheme.text
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: 8
        color: chip.selected ? PelTheme.seedContainer : "transparent"
        border.width: chip.activeFocus ? PelTheme.focusWidth : 1
        border.color: chip.activeFocus ? PelTheme.seed
                      : chip.selected ? Qt.rgba(0.31, 0.76, 0.97, 0.4) : PelTheme.outline
    }
}
