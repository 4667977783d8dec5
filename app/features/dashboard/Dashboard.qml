import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// This desk's ID and the connect card. Needs the context properties
// "dashboard" (DashboardViewModel) and "sessionEngine".
Page {
    id: page
    objectName: "dashboard"

    header: ToolBar {
        Material.background: Material.color(Material.Grey, Material.Shade900)
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            spacing: 12
            Label {
                text: "Pellory"
                font.pixelSize: 20
                font.bold: true
            }
            Rectangle {
                objectName: "signalingPill"
                radius: height / 2
                color: Qt.rgba(1, 1, 1, 0.08)
                implicitWidth: pillRow.implicitWidth + 20
                implicitHeight: 28
                RowLayout {
                    id: pillRow
                    anchors.centerIn: parent
                    spacing: 6
                    Rectangle {
                        width: 10
                        height: 10
                        radius: 5
                        color: dashboard.signalingColor
                    }
                    Label {
                        objectName: "signalingLabel"
                        text: dashboard.signalingLabel
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: dashboard.reconnect()
                }
            }
            Item { Layout.fillWidth: true }
        }
    }

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: Math.min(parent.width, 1060)
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 16

            Item { implicitHeight: 8 }

            GridLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                columns: page.width > 760 ? 2 : 1
                columnSpacing: 16
                rowSpacing: 16

                Pane {
                    objectName: "thisDeskCard"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 5
                    Layout.fillHeight: true
                    Material.elevation: 2
                    ColumnLayout {
                        anchors.fill: parent
                        spacing: 8
                        RowLayout {
                            Layout.fillWidth: true
                            Label {
                                text: "THIS DESK"
                                font.bold: true
                                opacity: 0.7
                            }
                            Item { Layout.fillWidth: true }
                            Label {
                                text: dashboard.deviceName
                                opacity: 0.7
                            }
                        }
                        TextEdit {
                            objectName: "deskIdLabel"
                            Layout.fillWidth: true
                            text: dashboard.deskId
                            readOnly: true
                            selectByMouse: true
                            color: Material.foreground
                            font.pixelSize: 40
                            font.bold: true
                            font.letterSpacing: 2
                        }
                    }
                }

                Pane {
                    objectName: "connectCard"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 6
                    Material.elevation: 2
                    ColumnLayout {
                        anchors.fill: parent
                        spacing: 8
                        Label {
                            text: "REMOTE DESK"
                            font.bold: true
                            opacity: 0.7
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 8
                            TextField {
                                id: idField
                                objectName: "connectIdField"
                                Layout.fillWidth: true
                                placeholderText: "Enter 9-digit Remote Pellory ID"
                                inputMethodHints: Qt.ImhDigitsOnly
                                onAccepted: dashboard.connectFromInput(text)
                            }
                            Button {
                                objectName: "connectButton"
                                text: "Connect"
                                highlighted: true
                                onClicked: dashboard.connectFromInput(idField.text)
                            }
                        }
                        Label {
                            objectName: "engineStatus"
                            Layout.fillWidth: true
                            visible: text.length > 0
                            text: dashboard.sessionStatus
                            wrapMode: Text.Wrap
                            opacity: 0.8
                        }
                        Label {
                            objectName: "engineError"
                            Layout.fillWidth: true
                            visible: text.length > 0
                            text: sessionEngine.errorText
                            color: Material.color(Material.Red, Material.Shade300)
                            wrapMode: Text.Wrap
                        }
                    }
                }
            }
        }
    }

    IncomingRequestDialog {
        objectName: "incomingRequestDialog"
        anchors.centerIn: parent
        visible: sessionEngine.hasPendingRequest
        message: dashboard.requestText
        onAcceptClicked: sessionEngine.acceptPendingRequest()
        onDeclineClicked: sessionEngine.rejectPendingRequest()
    }
}
