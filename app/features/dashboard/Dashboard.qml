import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Pellory 1.0

// The home screen: this desk, the connect card, the address book, the host's
// session bar and the request dialog. Needs the context properties
// "dashboard" and "settingsDialog".
Page {
    id: page
    objectName: "dashboard"
    readonly property bool narrow: width < PelTheme.narrowWidth
    background: Rectangle { color: PelTheme.background }

    Connections {
        target: dashboard
        function onSnack(text, colour, seconds) { snackBar.show(text, colour, seconds) }
    }

    header: ToolBar {
        Material.background: PelTheme.surface
        Material.elevation: 0
        implicitHeight: 60
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: page.narrow ? 10 : 18
            anchors.rightMargin: page.narrow ? 6 : 12
            spacing: page.narrow ? 8 : 12
            Rectangle {
                objectName: "logo"
                width: page.narrow ? 30 : 34
                height: width
                radius: 9
                gradient: Gradient {
                    GradientStop { position: 0; color: PelTheme.seed }
                    GradientStop { position: 1; color: "#1565c0" }
                }
                Label {
                    anchors.centerIn: parent
                    text: "\u26A1"
                    color: "white"
                    font.pixelSize: parent.width * 0.55
                }
            }
            Label {
                text: "Pellory"
                font.pixelSize: page.narrow ? 18 : 21
                font.bold: true
            }
            Button {
                id: pill
                objectName: "signalingPill"
                flat: true
                implicitHeight: 34
                leftPadding: 12
                rightPadding: 12
                Accessible.name: "Signaling " + dashboard.signalingLabel + ", reconnect"
                onClicked: dashboard.reconnect()
                background: Rectangle {
                    radius: height / 2
                    color: Qt.rgba(1, 1, 1, 0.06)
                    border.width: pill.activeFocus ? PelTheme.focusWidth : 1
                    border.color: pill.activeFocus ? PelTheme.seed : PelTheme.outline
                }
                contentItem: RowLayout {
                    spacing: 7
                    Rectangle {
                        width: 9
                        height: 9
                        radius: 4.5
                        color: dashboard.signalingColor
                    }
                    Label {
                        objectName: "signalingLabel"
                        text: dashboard.signalingLabel
                        font.pixelSize: 13
                    }
                }
            }
            Item { Layout.fillWidth: true }
            ToolButton {
                objectName: "trayButton"
                text: "\u2913"
                font.pixelSize: 18
                Accessible.name: "Minimize to System Tray"
                ToolTip.visible: hovered
                ToolTip.text: "Minimize to System Tray (keep running in background)"
                onClicked: dashboard.hideToTray()
            }
            Button {
                objectName: "settingsButton"
                text: page.narrow ? "\u2699" : "\u2699  Settings && Server"
                flat: true
                font.capitalization: Font.MixedCase
                Accessible.name: "Settings & Server"
                onClicked: settingsDialog.openDialog()
            }
        }
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: PelTheme.outline
        }
    }

    ScrollView {
        id: scroller
        anchors.fill: parent
        contentWidth: availableWidth
        clip: true

        ColumnLayout {
            id: body
            width: Math.min(scroller.availableWidth - 2 * margin, 1060)
            x: (scroller.availableWidth - width) / 2
            readonly property int margin: page.narrow ? 12 : 20
            spacing: 16

            Item { implicitHeight: 4 }

            PelCard {
                objectName: "replacedBanner"
                Layout.fillWidth: true
                visible: dashboard.replacedElsewhere
                edge: Qt.rgba(1, 0.7, 0, 0.5)
                padding: 14
                RowLayout {
                    anchors.fill: parent
                    Label {
                        Layout.fillWidth: true
                        text: "Pellory is open in another window or tab with this same ID."
                        wrapMode: Text.Wrap
                        color: PelTheme.amber
                    }
                    PelButton {
                        objectName: "useHereButton"
                        text: "Use here"
                        Accessible.name: "Use here"
                        onClicked: dashboard.useHere()
                    }
                }
            }

            PelCard {
                objectName: "permissionBanner"
                Layout.fillWidth: true
                visible: !dashboard.permissionGranted
                edge: Qt.rgba(1, 0.7, 0, 0.5)
                padding: 14
                RowLayout {
                    anchors.fill: parent
                    Label {
                        Layout.fillWidth: true
                        text: "Grant Accessibility permission so remote clients can control this Mac."
                        wrapMode: Text.Wrap
                        color: PelTheme.amber
                    }
                    PelButton {
                        text: "Grant Access"
                        Accessible.name: text
                        onClicked: dashboard.grantPermission()
                    }
                }
            }

            // How settings and secrets are kept, while the user must know.
            Repeater {
                objectName: "settingsNotices"
                model: dashboard.settingsNotices
                delegate: PelCard {
                    objectName: "settingsNotice_" + index
                    Layout.fillWidth: true
                    edge: Qt.rgba(1, 0.7, 0, 0.5)
                    padding: 14
                    RowLayout {
                        anchors.fill: parent
                        spacing: 10
                        Label {
                            Layout.alignment: Qt.AlignTop
                            text: "\u26A0"
                            color: PelTheme.amber
                            font.pixelSize: 18
                        }
                        Label {
                            objectName: "settingsNoticeText"
                            Layout.fillWidth: true
                            text: modelData
                            wrapMode: Text.Wrap
                            color: PelTheme.amber
                            Accessible.role: Accessible.AlertMessage
                            Accessible.name: modelData
                        }
                    }
                }
            }

            HostSessionBar {
                Layout.fillWidth: true
            }

            GridLayout {
                id: cards
                Layout.fillWidth: true
                readonly property bool sideBySide: body.width > 760
                columns: sideBySide ? 2 : 1
                columnSpacing: 16
                rowSpacing: 16

                ThisDeskCard {
                    Layout.row: cards.sideBySide ? 0 : 1
                    Layout.column: 0
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.preferredWidth: cards.sideBySide ? (body.width - 16) * 5 / 11 : body.width
                    onConfigureClicked: settingsDialog.openDialog()
                }
                ConnectCard {
                    id: connectCard
                    Layout.row: 0
                    Layout.column: cards.sideBySide ? 1 : 0
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.preferredWidth: cards.sideBySide ? (body.width - 16) * 6 / 11 : body.width
                    narrow: page.narrow
                }
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 8
                Label {
                    objectName: "savedDesksHeading"
                    Layout.fillWidth: true
                    text: page.narrow ? "Saved Desks" : "Address Book & Recent Desks"
                    font.pixelSize: 18
                    font.bold: true
                    elide: Text.ElideRight
                }
                Button {
                    objectName: "saveDeskButton"
                    text: "+ Save Desk"
                    flat: true
                    Accessible.name: "Save Desk"
                    onClicked: dashboard.deskDialog.openNew()
                }
            }

            PelCard {
                objectName: "emptyAddressBook"
                Layout.fillWidth: true
                visible: dashboard.savedDesks.count === 0
                ColumnLayout {
                    anchors.fill: parent
                    spacing: 6
                    Label {
                        text: "No saved desks yet"
                        font.bold: true
                    }
                    Label {
                        Layout.fillWidth: true
                        text: "Enter a 9-digit Pellory ID above or tap \"Save Desk\" to build your Address Book."
                        wrapMode: Text.Wrap
                        color: PelTheme.textDim
                    }
                }
            }

            Flow {
                id: deskGrid
                objectName: "savedDeskGrid"
                Layout.fillWidth: true
                spacing: 12
                readonly property real cardWidth: body.width < 560 ? body.width : 248
                Repeater {
                    objectName: "savedDeskRepeater"
                    model: dashboard.savedDesks
                    delegate: Loader {
                        objectName: "savedDeskSlot_" + model.deviceId
                        width: deskGrid.cardWidth
                        // Until its card is built, a slot keeps a card's room.
                        height: item ? item.implicitHeight : 168
                        // Rows added after the first frame build their cards in the background.
                        asynchronous: index >= dashboard.savedDesks.rowsAtStart
                        sourceComponent: SavedDeskCard {
                            objectName: "savedDesk_" + model.deviceId
                            deviceId: model.deviceId
                            formattedId: model.formattedId
                            deskName: model.alias
                            online: model.online
                            unattendedReady: model.unattendedReady
                            lastConnected: model.lastConnected
                            onOpenClicked: dashboard.connectToSaved(deviceId)
                            onEditClicked: dashboard.deskDialog.openEdit(deviceId)
                            onRemoveClicked: removeDialog.ask(deviceId)
                        }
                    }
                }
            }

            Item { implicitHeight: 24 }
        }
    }

    SnackBar {
        id: snackBar
    }

    IncomingRequestDialog {
        objectName: "incomingRequestDialog"
        anchors.centerIn: parent
        visible: dashboard.requestOpen
        message: dashboard.requestText
        deskId: dashboard.requestDeskId
        acceptArmed: dashboard.acceptArmed
        onAcceptClicked: dashboard.acceptRequest()
        onDeclineClicked: dashboard.declineRequest()
    }

    DeskDialog {
        objectName: "deskDialog"
        anchors.centerIn: parent
    }

    RemoveDeskDialog {
        id: removeDialog
        objectName: "removeDeskDialog"
        anchors.centerIn: parent
    }

    SettingsDialog {
        objectName: "settingsDialog"
        anchors.centerIn: parent
    }

    Component.onCompleted: connectCard.idField.forceActiveFocus()
}
