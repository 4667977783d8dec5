import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Pellory 1.0

// A filled text field with 12-unit corners whose outline turns seed-coloured
// when focused. `label` is shown inside the field above the text;
// `errorText` turns the outline red (the message itself is shown under the
// field by its screen).
TextField {
    id: field
    property string label: ""
    property string errorText: ""

    Accessible.name: label.length > 0 ? label : placeholderText
    implicitHeight: label.length > 0 ? 56 : 46
    leftPadding: 14
    rightPadding: 14
    topPadding: label.length > 0 ? 25 : 12
    bottomPadding: label.length > 0 ? 8 : 12
    selectByMouse: true
    color: PelTheme.text
    placeholderTextColor: PelTheme.textDim
    background: Rectangle {
        implicitWidth: 200
        radius: PelTheme.fieldRadius
        color: PelTheme.fieldFill
        opacity: field.enabled ? 1 : 0.5
        border.width: field.activeFocus ? PelTheme.focusWidth : 1
        border.color: field.errorText.length > 0 ? PelTheme.red
                      : field.activeFocus ? PelTheme.seed : PelTheme.outline
        Label {
            visible: field.label.length > 0
            text: field.label
            x: 14
            y: 7
            font.pixelSize: 12
            color: field.errorText.length > 0 ? PelTheme.red
                   : field.activeFocus ? PelTheme.seed : PelTheme.textDim
        }
    }
}
