import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Pellory 1.0

// Another desk's ID to connect to, the quality to ask for and whether to see
// its mouse cursor.
PelCard {
    id: card
    objectName: "connectCard"
    property bool narrow: false
    property alias idField: idField

    ColumnLayout {
        anchors.fill: parent
        spacing: 12
        Label {
            text: "REMOTE DESK"
            font.bold: true
            font.letterSpacing: 1.2
            color: PelTheme.textDim
        }
        GridLayout {
            Layout.fillWidth: true
            columns: card.narrow ? 1 : 2
            columnSpacing: 10
            rowSpacing: 10
            PelTextField {
                id: idField
                objectName: "connectIdField"
                Layout.fillWidth: true
                placeholderText: "Enter 9-digit Remote Pellory ID"
                Accessible.name: "Remote Pellory ID"
                inputMethodHints: Qt.ImhDigitsOnly
                font.pixelSize: 17
                font.letterSpacing: 1
                onTextEdited: {
                    const tidy = dashboard.tidyTypedId(text)
                    if (tidy !== text) text = tidy
                }
                onAccepted: dashboard.connectFromInput(text)
            }
            PelButton {
                objectName: "connectButton"
                Layout.fillWidth: card.narrow
                Layout.preferredHeight: 50
                text: "Connect  \u2192"
                Accessible.name: "Connect"
                onClicked: dashboard.connectFromInput(idField.text)
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Label {
                text: "Receiving Mode"
                font.bold: true
            }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "qualityDescription"
                Layout.maximumWidth: card.availableWidth * 0.62
                text: dashboard.qualityDescription
                color: PelTheme.textDim
                font.pixelSize: 12
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignRight
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 0
            Repeater {
                model: [{ name: "speed", label: "\u26A1 Speed" },
                        { name: "balanced", label: "\u2261 Balanced" },
                        { name: "quality", label: "HD Quality" }]
                delegate: Chip {
                    objectName: "quality_" + modelData.name
                    Layout.fillWidth: true
                    Layout.preferredWidth: 100
                    text: modelData.label
                    selectable: false
                    selected: dashboard.qualityPreset === modelData.name
                    Accessible.role: Accessible.RadioButton
                    Accessible.checkable: true
                    Accessible.checked: selected
                    Accessible.name: modelData.name
                    onClicked: dashboard.setQuality(modelData.name)
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Label {
                Layout.fillWidth: true
                text: "Show remote mouse cursor"
                MouseArea {
                    anchors.fill: parent
                    onClicked: dashboard.setShowRemoteCursor(!dashboard.showRemoteCursor)
                }
            }
            Switch {
                objectName: "remoteCursorSwitch"
                checked: dashboard.showRemoteCursor
                Accessible.name: "Show remote mouse cursor"
                onToggled: dashboard.setShowRemoteCursor(checked)
            }
        }
    }
}
