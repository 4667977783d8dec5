import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Window
import Pellory 1.0

// The viewing side of a session: the remote screen in its aspect-correct
// box, the bars with every viewer control, the connecting overlay, snacks
// and the file-transfer panel. The rules live in SessionScreenModel; this
// file lays out and binds. Needs the context property "sessionEngine", and
// uses "fileTransfers" and "appSettings" where the shell provides them.
Item {
    id: screen
    objectName: "sessionScreen"

    readonly property var engine: sessionEngine
    readonly property var settingsStore: typeof appSettings !== "undefined" ? appSettings : null

    SessionScreenModel {
        id: screenModel
        objectName: "sessionModel"
        engine: screen.engine
        files: typeof fileTransfers !== "undefined" ? fileTransfers : null
        settings: screen.settingsStore
        onSendTextRequested: quickType.open()
        onImeFocusRequested: { imeField.reset(); imeField.forceActiveFocus(); Qt.inputMethod.show() }
        onVideoFocusRequested: keyTarget.forceActiveFocus()
    }

    // Keys go to the remote while the video area has the focus.
    readonly property bool connected: screenModel.connected
    onConnectedChanged: if (connected && !screenModel.liveKeyboardShown) keyTarget.forceActiveFocus()

    onWidthChanged: screenModel.setWindowWidth(width)
    Component.onCompleted: {
        screenModel.setWindowWidth(width)
        if (connected) keyTarget.forceActiveFocus()
    }
    Component.onDestruction: screenModel.releaseAllInput()

    Connections {
        target: Qt.application
        function onStateChanged() {
            if (Qt.application.state !== Qt.ApplicationActive) screenModel.releaseAllInput()
        }
    }

    // 1. The viewport: the pointer-listening area with the video inside.
    Item {
        id: viewport
        objectName: "viewport"
        anchors.fill: parent
        clip: true
        onWidthChanged: screenModel.setViewport(width, height, Screen.devicePixelRatio)
        onHeightChanged: screenModel.setViewport(width, height, Screen.devicePixelRatio)
        Component.onCompleted: screenModel.setViewport(width, height, Screen.devicePixelRatio)

        Item {
            id: zoomLayer
            width: viewport.width
            height: viewport.height
            visible: screenModel.connected
            transform: [
                Scale { xScale: screenModel.zoom; yScale: screenModel.zoom },
                Translate { x: screenModel.pan.x; y: screenModel.pan.y }
            ]
            Rectangle {
                id: videoBox
                objectName: "videoBox"
                x: screenModel.videoBox.x
                y: screenModel.videoBox.y
                width: screenModel.videoBox.width
                height: screenModel.videoBox.height
                color: "black"
                VideoFrameItem {
                    id: video
                    objectName: "remoteVideo"
                    anchors.fill: parent
                    videoSink: screen.engine.renderer.videoSink
                    renderer: screen.engine.renderer
                    onFrameSizeChanged: screenModel.setVideoSize(frameSize.width, frameSize.height)
                }
                TouchCursor {
                    visible: screenModel.touchCursorVisible
                    x: Math.max(0, Math.min(parent.width, screenModel.touchCursor.x * parent.width)) - 10
                    y: Math.max(0, Math.min(parent.height, screenModel.touchCursor.y * parent.height)) - 10
                    dragging: screenModel.touchDragging
                    rightClickMode: screenModel.rightClickMode
                    touchpadMode: screenModel.touchpadMode
                }
            }
        }

        Item {
            id: keyTarget
            objectName: "keyTarget"
            anchors.fill: parent
            focus: true
            Keys.onPressed: (event) => {
                event.accepted = screenModel.keyEvent(event.key, event.nativeScanCode, event.text,
                                                event.modifiers, event.isAutoRepeat, true)
            }
            Keys.onReleased: (event) => {
                event.accepted = screenModel.keyEvent(event.key, event.nativeScanCode, event.text,
                                                event.modifiers, event.isAutoRepeat, false)
            }
            onActiveFocusChanged: if (!activeFocus) screenModel.releaseAllInput()
        }

        MouseArea {
            id: pointerArea
            objectName: "pointerArea"
            anchors.fill: parent
            hoverEnabled: true
            acceptedButtons: Qt.AllButtons
            cursorShape: Qt.ArrowCursor
            onPressed: (mouse) => screenModel.mousePressed(mouse.x, mouse.y, mouse.buttons)
            onPositionChanged: (mouse) => screenModel.mouseMoved(mouse.x, mouse.y, mouse.buttons)
            onReleased: (mouse) => screenModel.mouseReleased(mouse.x, mouse.y, mouse.buttons)
            onCanceled: screenModel.mouseCanceled()
            onWheel: (wheel) => screenModel.wheel(wheel.angleDelta.x, wheel.angleDelta.y,
                                                  wheel.pixelDelta.x, wheel.pixelDelta.y)
        }

        // Fingers go to the touch gesture machine; the mouse passes through.
        MultiPointTouchArea {
            anchors.fill: parent
            mouseEnabled: false
            onPressed: (points) => { for (const p of points) screenModel.touchPressed(p.x, p.y, p.pointId) }
            onUpdated: (points) => { for (const p of points) screenModel.touchMoved(p.x, p.y, p.pointId) }
            onReleased: (points) => { for (const p of points) screenModel.touchReleased(p.x, p.y, p.pointId) }
            onCanceled: (points) => { for (const p of points) screenModel.touchCanceled(p.pointId) }
        }

        DropArea {
            anchors.fill: parent
            enabled: screenModel.connected
            onEntered: (drag) => { if (drag.hasUrls) screenModel.dropEntered() }
            onExited: screenModel.dropExited()
            onDropped: (drop) => { if (drop.hasUrls) { screenModel.dropFiles(drop.urls); drop.accept() } }
        }
    }

    ConnectingOverlay {
        anchors.fill: parent
        visible: !screenModel.connected
        engine: screen.engine
        peerTitle: screenModel.peerTitle
    }

    // 2. Drop overlay.
    Rectangle {
        anchors.fill: parent
        visible: screenModel.dropHover
        color: Qt.rgba(0.05, 0.35, 0.55, 0.35)
        border.color: Material.accent
        border.width: 2
        Column {
            anchors.centerIn: parent
            spacing: 8
            Label { anchors.horizontalCenter: parent.horizontalCenter; text: "⇪"; font.pixelSize: 48 }
            Label { text: "Drop files to send to Remote Desk"; font.pixelSize: 18 }
        }
    }

    // 3. Restoring banner.
    Rectangle {
        objectName: "restoringBanner"
        visible: screenModel.showRestoringBanner
        anchors.horizontalCenter: parent.horizontalCenter
        y: screenModel.showTopBar ? 56 : 12
        width: Math.min(bannerRow.implicitWidth + 24, parent.width - 16)
        height: 44
        radius: 22
        color: "#3a2f12"
        border.color: "#ffb74d"
        Row {
            id: bannerRow
            anchors.centerIn: parent
            spacing: 10
            BusyIndicator { width: 24; height: 24; running: parent.visible; anchors.verticalCenter: parent.verticalCenter }
            Label { text: screenModel.restoringText; textFormat: Text.PlainText; anchors.verticalCenter: parent.verticalCenter; color: "#ffe0b2" }
            Button { text: "Reconnect"; flat: true; onClicked: screenModel.reconnect(); anchors.verticalCenter: parent.verticalCenter }
        }
    }

    // Statistics graphs over the top-left corner of the video.
    StatsOverlay {
        objectName: "statsOverlay"
        visible: screenModel.connected && screenModel.statsOverlayVisible
        history: screenModel.statsHistory
        x: 12
        y: screenModel.showTopBar ? 64 : 16
        width: Math.min(implicitWidth, parent.width - 24)
        onCloseRequested: screenModel.barsAction("stats_overlay")
    }

    // 4. Top bar.
    SessionTopBar {
        id: topBar
        objectName: "topBar"
        visible: screenModel.showTopBar
        anchors.horizontalCenter: parent.horizontalCenter
        y: 8
        model: screenModel
        engine: screen.engine
        onQualityMenuRequested: (anchor) => screen.openMenu(qualityMenu, anchor)
        onClipboardMenuRequested: (anchor) => screen.openMenu(clipboardMenu, anchor)
        onKeysMenuRequested: (anchor) => screen.openMenu(keysMenu, anchor)
        onBarsMenuRequested: (anchor) => screen.openMenu(barsMenu, anchor)
        onKeyboardRequested: screen.keyboardButton()
    }

    // 5. Top unhide pill.
    Button {
        objectName: "topPill"
        visible: screenModel.showTopPill
        anchors.horizontalCenter: parent.horizontalCenter
        y: 4
        text: "⌄ " + screenModel.topPillText
        font.capitalization: Font.MixedCase
        Material.background: Qt.rgba(0.07, 0.09, 0.15, 0.85)
        onClicked: screenModel.showBarsFromPill()
    }

    // 6. Bottom bar (touch layout).
    SessionBottomBar {
        objectName: "bottomBar"
        visible: screenModel.showBottomBar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 10
        model: screenModel
        settings: screen.settingsStore
        onKeysMenuRequested: (anchor) => screen.openMenu(keysMenu, anchor)
        onKeyboardRequested: screenModel.toggleIme()
    }

    // 7. Bottom unhide pill.
    Button {
        objectName: "bottomPill"
        visible: screenModel.showBottomPill
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 4
        text: "⌃ Lower Bar"
        font.capitalization: Font.MixedCase
        Material.background: Qt.rgba(0.07, 0.09, 0.15, 0.85)
        onClicked: screenModel.showBottomFromPill()
    }

    // 8. Scroll wheel.
    TouchScrollBar {
        objectName: "scrollWheel"
        visible: screenModel.scrollBarVisible
        model: screenModel
        x: screenModel.scrollBarPlacement.x
        y: screenModel.scrollBarPlacement.y
    }

    // 9. The hidden field the on-screen keyboard types into.
    TextInput {
        id: imeField
        objectName: "imeField"
        x: 0
        y: parent.height - 2
        width: 2
        height: 2
        opacity: 0
        enabled: screenModel.liveKeyboardShown
        cursorVisible: false
        inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase | Qt.ImhSensitiveData
        property bool resetting: false
        function reset() {
            resetting = true
            text = screenModel.imeSentinel
            cursorPosition = text.length
            resetting = false
        }
        onTextChanged: if (!resetting && screenModel.imeTextChanged(text, inputMethodComposing)) reset()
        onInputMethodComposingChanged: if (!resetting && !inputMethodComposing && screenModel.imeTextChanged(text, false)) reset()
        onAccepted: { screenModel.imeSubmitted(); reset() }
        onActiveFocusChanged: if (!activeFocus) screenModel.imeFocusLost()
        Keys.onPressed: (event) => {
            event.accepted = screenModel.imeKeyEvent(event.key, event.nativeScanCode, event.text,
                                               event.modifiers, event.isAutoRepeat, true)
        }
        Keys.onReleased: (event) => {
            event.accepted = screenModel.imeKeyEvent(event.key, event.nativeScanCode, event.text,
                                               event.modifiers, event.isAutoRepeat, false)
        }
    }

    // 10. File transfer panel.
    FileTransferPanel {
        objectName: "fileTransferPanel"
        visible: screenModel.fileTransferPanelOpen
        model: screenModel
        x: screenModel.narrow ? 10 : parent.width - width - 16
        width: screenModel.narrow ? parent.width - 20 : 320
        y: screenModel.connected && !screenModel.showTopBar ? 16 : 64
        height: parent.height - y - (screenModel.narrow && screenModel.showBottomBar ? 64 : 16)
        onCloseRequested: screenModel.fileTransferPanelOpen = false
    }

    // Snack messages.
    Rectangle {
        objectName: "snack"
        visible: screenModel.snackText.length > 0
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: screenModel.showBottomBar ? 64 : 24
        width: Math.min(snackLabel.implicitWidth + 32, parent.width - 32)
        height: snackLabel.implicitHeight + 20
        radius: 8
        color: "#2b3247"
        Label {
            id: snackLabel
            anchors.centerIn: parent
            width: Math.min(implicitWidth, screen.width - 64)
            text: screenModel.snackText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
    }

    EntryMenu {
        id: qualityMenu
        objectName: "qualityMenu"
        entries: screenModel.qualityEntries.map(e => Object.assign({kind: "item", action: e.value}, e))
        onChosen: (action) => screenModel.chooseQuality(action)
    }
    EntryMenu {
        id: clipboardMenu
        objectName: "clipboardMenu"
        entries: screenModel.clipboardMenu
        onChosen: (action) => screenModel.specialKey(action)
    }
    EntryMenu {
        id: keysMenu
        objectName: "keysMenu"
        entries: screenModel.keysMenu
        onChosen: (action) => screenModel.specialKey(action)
    }
    EntryMenu {
        id: barsMenu
        objectName: "barsMenu"
        width: 260
        entries: screenModel.barsMenu
        onChosen: (action) => screenModel.barsAction(action)
    }
    QuickTypeDialog {
        id: quickType
        onSent: (text) => screenModel.sendText(text)
        onClosed: if (screenModel.connected) keyTarget.forceActiveFocus()
    }

    function openMenu(menu, anchor) {
        const p = anchor.mapToItem(screen, 0, anchor.height + 4)
        menu.x = Math.max(8, Math.min(p.x, screen.width - menu.width - 8))
        menu.y = p.y
        menu.open()
    }

    function keyboardButton() {
        if (screenModel.touchUiActive) screenModel.toggleIme()
        else quickType.open()
    }
}
