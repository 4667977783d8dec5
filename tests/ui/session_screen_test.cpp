// The session screen as the viewer meets it, loaded from its QML against a
// real client engine connected to a real host engine (fake WebRTC network,
// in-memory signaling): what the bars show, and that keys, clicks, menus
// and dropped files reach the host.
#include <QFile>
#include <QFileInfo>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "engine_fixture.h"
#include "fake_peer_connection.h"
#include "features/register_screens.h"
#include "features/session/session_screen_model.h"
#include "features/session/stats_graph_item.h"

namespace pellory::test {
namespace {

// The client desk's session screen in its own offscreen window.
struct Screen {
    // Sets the three context properties before create(), so the root's bindings find the engine,
    // transfers and settings from their first evaluation. On failure the constructor returns early
    // with root and model null and the window never shown; each test asserts root first and prints
    // errors.
    Screen(Desk& desk, QSize size = {1280, 720}) {
        qml.rootContext()->setContextProperty(QStringLiteral("sessionEngine"), desk.engine.get());
        qml.rootContext()->setContextProperty(QStringLiteral("fileTransfers"), &desk.files);
        qml.rootContext()->setContextProperty(QStringLiteral("appSettings"), desk.settings.get());
        QQmlComponent component(&qml,
                                QUrl(QStringLiteral("qrc:/pellory/session/SessionScreen.qml")));
        // qobject_cast gives null both when creation failed and when the root is not an item.
        // errorString() is empty when the component loaded without errors.
        root.reset(qobject_cast<QQuickItem*>(component.create()));
        errors = component.errorString();
        if (!root) return;
        window.resize(size);
        // The root is parented to the content item so it is drawn and gets the window's mouse and
        // key events. It is sized by hand because it does not follow the window by itself.
        root->setParentItem(window.contentItem());
        root->setSize(QSizeF(size));
        window.show();
        // A non-owning pointer into the root's tree, looked up by objectName. It stays null if no
        // SessionScreenModel carries that name, which BarsAndMenusFollowTheEngine asserts against.
        model = root->findChild<SessionScreenModel*>(QStringLiteral("sessionModel"));
    }
    // Deletes the item tree in the destructor body, before any member is destroyed, so the items
    // never outlive the window they are parented to or the engine that built them.
    ~Screen() { root.reset(); }

    // Both must change: the root is not anchored to the window, so resizing only the window would
    // leave the layout, and with it the 700-pixel touch threshold, unchanged.
    void resize(QSize size) {
        window.resize(size);
        root->setSize(QSizeF(size));
    }
    // findChild walks QObject children only, so it misses a Repeater's delegates; findItem covers
    // those. Returns null for an unknown name.
    QObject* find(const char* name) const { return root->findChild<QObject*>(QLatin1String(name)); }
    bool visible(const char* name) const {
        // isVisible is the effective visibility, false when any ancestor is hidden. A missing or
        // non-item object counts as not visible.
        auto* item = qobject_cast<QQuickItem*>(find(name));
        return item && item->isVisible();
    }
    // Unlike visible, this needs the named object to exist.
    QString textOf(const char* name) const { return find(name)->property("text").toString(); }
    // Also finds a Repeater's delegates, which are only visual children.
    QQuickItem* findItem(const QString& name, QQuickItem* from = nullptr) const {
        // Depth-first from the content item, checking each item before its children; the first
        // item with the name wins.
        if (!from) from = window.contentItem();
        if (from->objectName() == name) return from;
        for (auto* child : from->childItems()) {
            if (auto* found = findItem(name, child)) return found;
        }
        return nullptr;
    }

    // Declared before window and root, so the engine is destroyed last.
    QQmlEngine qml;
    QQuickWindow window;
    std::unique_ptr<QQuickItem> root;
    SessionScreenModel* model = nullptr;
    QString errors;
};

// Each test runs against a client desk already connected to the host; the host desk's recording
// agent keeps the calls that the tests read back.
class SessionScreenTest : public EngineTest {
protected:
    static void SetUpTestSuite() {
        // The software scene graph lets the offscreen windows render without a GPU. Both calls run
        // once for the suite, before any Screen loads SessionScreen.qml.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        registerScreenTypes();
    }
    void SetUp() override {
        EngineTest::SetUp();
        // The host's user allows control without a prompt.
        connectUnattended();
    }
    // Lets the input messages travel and the host apply them.
    void flush() {
        // Input crosses from the model through the client engine and channel to the host before it
        // is applied. Several settle rounds let a message queued in one round be delivered and
        // handled in a later one.
        for (int i = 0; i < 5; ++i) settle();
    }
    // Keeps only calls beginning with key, mouse or type, such as "keyEvent(a,1,…)" or
    // "mouseDown(…)", and drops the rest, such as "setDisplayResolution(…)". It clears every
    // recorded call, so each call returns only what arrived since the previous one.
    QStringList hostInput() {
        QStringList out;
        for (const auto& call : host.host.calls) {
            if (call.startsWith("key") || call.startsWith("mouse") || call.startsWith("type"))
                out << call;
        }
        host.host.calls.clear();
        return out;
    }
};

TEST_F(SessionScreenTest, BarsAndMenusFollowTheEngine) {
    Screen screen(client);
    ASSERT_TRUE(screen.root) << screen.errors.toStdString();
    ASSERT_TRUE(screen.model);
    settle();

    EXPECT_TRUE(screen.visible("topBar"));
    EXPECT_EQ(screen.textOf("peerTitle"), QStringLiteral("222 222 222"));
    EXPECT_TRUE(screen.textOf("statsText").endsWith(" ms"))
        << screen.textOf("statsText").toStdString();
    EXPECT_FALSE(screen.visible("monitorSelector"));  // one monitor
    EXPECT_FALSE(screen.visible("bottomBar"));        // desktop layout at 1280
    EXPECT_TRUE(screen.visible("hideUpperBarButton"));
    // The tip states the action the button would take, so it is read against the engine's current
    // cursor setting rather than a fixed value.
    EXPECT_EQ(screen.find("remoteCursorButton")->property("tip").toString(),
              client.engine->showRemoteCursor() ? "Hide Remote Cursor" : "Show Remote Cursor");

    // Hiding the upper bar persists and shows the pill.
    ASSERT_TRUE(QMetaObject::invokeMethod(screen.find("hideUpperBarButton"), "clicked"));
    // The setting is written asynchronously; settle lets it land before the settings and the bars
    // are checked.
    settle();
    EXPECT_FALSE(client.settings->showTopBar());
    EXPECT_FALSE(screen.visible("topBar"));
    EXPECT_TRUE(screen.visible("topPill"));
    EXPECT_EQ(screen.textOf("topPill"), QStringLiteral("⌄ Show Bar"));
    ASSERT_TRUE(QMetaObject::invokeMethod(screen.find("topPill"), "clicked"));
    settle();
    EXPECT_TRUE(client.settings->showTopBar());
    EXPECT_TRUE(screen.visible("topBar"));

    // Below 700 logical pixels the touch layout shows the bottom bar.
    screen.resize({699, 720});
    settle();
    EXPECT_TRUE(screen.model->touchLayout());
    EXPECT_EQ(screen.visible("bottomBar"), client.settings->showBottomBar());
    EXPECT_FALSE(screen.visible("hideUpperBarButton"));
    screen.resize({700, 720});
    settle();
    EXPECT_FALSE(screen.visible("bottomBar"));

    // The quality menu marks the current preset and switches it.
    const auto entries = screen.model->qualityEntries();
    // Exactly three presets, with exactly one of them marked current.
    ASSERT_EQ(entries.size(), 3);
    int current = 0;
    for (const auto& e : entries) current += e.toMap().value("current").toBool() ? 1 : 0;
    EXPECT_EQ(current, 1);
    screen.model->chooseQuality(QStringLiteral("speed"));
    settle();
    EXPECT_EQ(client.engine->quality(), QualityPreset::speed);
    EXPECT_TRUE(screen.textOf("qualityButton").contains("Speed"));
}

TEST_F(SessionScreenTest, TypedKeysClicksAndShortcutsReachTheHost) {
    Screen screen(client, {1000, 1000});
    ASSERT_TRUE(screen.root) << screen.errors.toStdString();
    settle();
    // Discards whatever input the connection and first frame produced, so the next expectations
    // see only the keystroke.
    hostInput();
    auto* keyTarget = qobject_cast<QQuickItem*>(screen.find("keyTarget"));
    ASSERT_TRUE(keyTarget);
    // Key events from QTest go to the window's focus item, so keyTarget must hold active focus to
    // see them.
    keyTarget->forceActiveFocus();

    QTest::keyClick(&screen.window, Qt::Key_A);
    flush();
    // One click sends a press carrying the text "a" and then a release with empty text.
    EXPECT_EQ(hostInput(),
              (QStringList{"keyEvent(a,1,458756,a,0000)", "keyEvent(a,0,458756,,0000)"}));

    // A 16:9 picture in a square window: bars of 218.75 above and below.
    // A click on the bar sends nothing; one on the picture lands where the
    // mapping says.
    QTest::mouseClick(&screen.window, Qt::LeftButton, {}, QPoint(500, 100));
    flush();
    EXPECT_TRUE(hostInput().filter("mouseDown").isEmpty());
    // The 1280×720 picture in a 1000-pixel square is 562.5 high. 250/1000 = 0.25 across and (500 −
    // 218.75)/562.5 = 0.5 down, so the click lands at (0.25, 0.5).
    QTest::mouseClick(&screen.window, Qt::LeftButton, {}, QPoint(250, 500));
    flush();
    const QStringList clicks = hostInput();
    EXPECT_TRUE(clicks.contains("mouseDown(0,0,0.25,0.5)")) << clicks.join(' ').toStdString();
    EXPECT_TRUE(clicks.contains("mouseUp(0,0,0.25,0.5)")) << clicks.join(' ').toStdString();

    // Ctrl+Alt+Del from the keys menu.
    screen.model->specialKey(QStringLiteral("cad"));
    flush();
    EXPECT_EQ(
        hostInput(),
        (QStringList{"keyEvent(controlleft,1,458976,,0100)", "keyEvent(altleft,1,458978,,0110)",
                     "keyEvent(delete,1,458828,,0110)", "keyEvent(delete,0,458828,,0110)",
                     "keyEvent(altleft,0,458978,,0100)", "keyEvent(controlleft,0,458976,,0000)"}));

    // The on-screen keyboard: two deletions then "xy".
    const QString zw(2, QChar(0x200B));
    // The call returns true when it sends input and false for the composition below.
    EXPECT_TRUE(screen.model->imeTextChanged(zw + "xy", false));
    flush();
    EXPECT_EQ(hostInput(), (QStringList{"keyEvent(backspace,1,458794,,0000)",
                                        "keyEvent(backspace,0,458794,,0000)",
                                        "keyEvent(backspace,1,458794,,0000)",
                                        "keyEvent(backspace,0,458794,,0000)", "typeText(xy)"}));
    // A composition in progress sends nothing.
    EXPECT_FALSE(screen.model->imeTextChanged(screen.model->imeSentinelText() + "k", true));
    flush();
    EXPECT_TRUE(hostInput().isEmpty());

    // Leaving the video releases a key still held down.
    QTest::keyPress(&screen.window, Qt::Key_B);
    flush();
    // Drops the press so that only the release caused by losing focus is compared.
    hostInput();
    // Losing focus must release the held B; without it the host would keep the key down.
    keyTarget->setFocus(false);
    flush();
    EXPECT_EQ(hostInput(), QStringList{"keyEvent(b,0,458757,,0000)"});
}

TEST_F(SessionScreenTest, DroppedFilesAreListedWithProgressAndFoldersAreRefused) {
    Screen screen(client);
    ASSERT_TRUE(screen.root) << screen.errors.toStdString();
    // The directory and the file are removed when dir goes out of scope at the end of the test.
    QTemporaryDir dir;
    const QString path = dir.filePath("notes.txt");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(5000, 'n'));
    }
    // The folder first: the file's transfer then waits for the host's answer.
    screen.model->dropFiles({QUrl::fromLocalFile(dir.path()), QUrl::fromLocalFile(path)});
    flush();
    EXPECT_TRUE(screen.model->fileTransferPanelOpen());
    EXPECT_TRUE(screen.visible("fileTransferPanel"));
    const auto rows = screen.model->transfers();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.at(0).toMap().value("name"), "notes.txt");
    EXPECT_TRUE(rows.at(0).toMap().value("sending").toBool());
    // The QML list shows the same single row as the model.
    EXPECT_EQ(screen.find("transferList")->property("count").toInt(), 1);
    EXPECT_TRUE(screen.model->snackText().startsWith(
        QStringLiteral("Failed to send \"%1\": ").arg(QFileInfo(dir.path()).fileName())))
        << screen.model->snackText().toStdString();
}

TEST_F(SessionScreenTest, StatisticsOverlayTogglesFromTheBarsMenuAndShowsTheHistory) {
    Screen screen(client, {600, 400});
    ASSERT_TRUE(screen.root) << screen.errors.toStdString();
    settle();
    // The overlay starts hidden.
    EXPECT_FALSE(screen.visible("statsOverlay"));

    // The bars menu offers it, unticked; choosing it shows the overlay.
    auto* menu = screen.find("barsMenu");
    ASSERT_TRUE(menu);
    // Reads the menu's entries afresh on each call, so the ticked state after choosing is seen.
    // Returns an empty map when no stats_overlay entry exists.
    const auto entryFor = [&] {
        for (const auto& e : menu->property("entries").toList()) {
            if (e.toMap().value("value") == QStringLiteral("stats_overlay")) return e.toMap();
        }
        return QVariantMap{};
    };
    EXPECT_EQ(entryFor().value("label").toString(), QStringLiteral("Statistics Overlay"));
    EXPECT_FALSE(entryFor().value("checked").toBool());
    // Goes through the menu's own choose function, the same path a click on the entry takes.
    ASSERT_TRUE(QMetaObject::invokeMethod(menu, "choose", Q_ARG(QVariant, "stats_overlay")));
    settle();
    EXPECT_TRUE(screen.visible("statsOverlay"));
    EXPECT_TRUE(entryFor().value("checked").toBool());

    // At 600 wide it keeps most of the video in view.
    auto* overlay = qobject_cast<QQuickItem*>(screen.find("statsOverlay"));
    ASSERT_TRUE(overlay);
    EXPECT_LE(overlay->width(), 300);
    EXPECT_LT(overlay->height(), 300);

    // Two ticks later the graphs and figures are the model's.
    auto* pc = dynamic_cast<FakePeerConnection*>(client.engine->peerConnection().get());
    ASSERT_TRUE(pc);
    pc->stats = {webrtc::StatsReport{QStringLiteral("in"),
                                     QStringLiteral("inbound-rtp"),
                                     0,
                                     {{"kind", "video"},
                                      {"framesPerSecond", 24.0},
                                      {"packetsReceived", 100},
                                      {"packetsLost", 0}}}};
    // Each 2 s advance is one statistics tick. This first tick has no earlier counters to take
    // rates from.
    clock.advance(2000);
    settle();
    // The report is changed in place. The second tick sees 190 more packets received and 10 lost:
    // 10 / (190 + 10) = 5.0 %.
    pc->stats.front().values["packetsReceived"] = 290;
    pc->stats.front().values["packetsLost"] = 10;
    clock.advance(2000);
    settle();
    auto* fps = screen.findItem(QStringLiteral("statsValue_fps"));
    auto* loss = screen.findItem(QStringLiteral("statsValue_loss"));
    auto* decode = screen.findItem(QStringLiteral("statsValue_decode"));
    auto* lossGraph =
        qobject_cast<StatsGraphItem*>(screen.findItem(QStringLiteral("statsGraph_loss")));
    ASSERT_TRUE(fps && loss && decode && lossGraph);
    EXPECT_EQ(fps->property("text").toString(), QStringLiteral("24 FPS"));
    EXPECT_EQ(loss->property("text").toString(), QStringLiteral("5.0 %"));
    // No decode counters are reported, so the decode figure is shown as a dash.
    EXPECT_EQ(decode->property("text").toString(), QStringLiteral("—"));
    const auto history = screen.model->statsHistory();
    // The graph holds one point per sample in the history.
    EXPECT_EQ(lossGraph->points().size(), history->sampleCount());
    // Only the second tick gives a loss figure, so the last run of the loss graph holds a single
    // point.
    EXPECT_EQ(graphRuns(lossGraph->points()).back().size(), 1u);

    // Its close button hides it again.
    ASSERT_TRUE(QMetaObject::invokeMethod(
        screen.findItem(QStringLiteral("closeStatsOverlayButton")), "clicked"));
    settle();
    EXPECT_FALSE(screen.visible("statsOverlay"));
    EXPECT_FALSE(screen.model->statsOverlayVisible());
}

// The host's bandwidth reports show in the overlay as their own graphs and
// in the top bar's one-line statistics.
TEST_F(SessionScreenTest, OverlayShowsTheHostsEstimateAndRateSent) {
    Screen screen(client, {1280, 720});
    ASSERT_TRUE(screen.root) << screen.errors.toStdString();
    settle();
    auto* menu = screen.find("barsMenu");
    ASSERT_TRUE(menu);
    // The overlay is opened through the bars menu, as in the previous test, before any host
    // statistics arrive.
    ASSERT_TRUE(QMetaObject::invokeMethod(menu, "choose", Q_ARG(QVariant, "stats_overlay")));
    settle();
    ASSERT_TRUE(screen.visible("statsOverlay"));

    auto* hostPc = host.currentPc();
    ASSERT_TRUE(hostPc);
    const auto hostStats = [](qint64 bytesSent, double estimate) {
        return webrtc::StatsReports{
            webrtc::StatsReport{QStringLiteral("out-video"),
                                QStringLiteral("outbound-rtp"),
                                0,
                                {{"kind", "video"},
                                 {"targetBitrate", 2'400'000.0},
                                 {"qualityLimitationReason", "bandwidth"},
                                 {"bytesSent", bytesSent}}},
            webrtc::StatsReport{QStringLiteral("pair"),
                                QStringLiteral("candidate-pair"),
                                0,
                                {{"state", "succeeded"}, {"availableOutgoingBitrate", estimate}}}};
    };
    // The estimate falls from 4 to 2.5 Mbit/s and stays; 300 000 bytes a
    // second go out.
    for (int second = 0; second < 12; ++second) {
        // The estimate falls by 0.25 Mbit/s a second and hits its 2.5 Mbit/s floor at second 6; by
        // second 11 it reads 2.5 Mbps. The bytes sent grow by 300 000 a second, 300 000 × 8 = 2.4
        // Mbit/s.
        hostPc->stats =
            hostStats(300'000LL * second, std::max(2'500'000.0, 4'000'000.0 - 250'000.0 * second));
        // Host statistics are stepped one second at a time, one report per advance, as in the
        // model test.
        clock.advance(1000);
        settle();
    }
    auto* estimate = screen.findItem(QStringLiteral("statsValue_estimate"));
    auto* sent = screen.findItem(QStringLiteral("statsValue_sent"));
    auto* estimateGraph =
        qobject_cast<StatsGraphItem*>(screen.findItem(QStringLiteral("statsGraph_estimate")));
    ASSERT_TRUE(estimate && sent && estimateGraph);
    EXPECT_EQ(estimate->property("text").toString(), QStringLiteral("2.5 Mbps"));
    EXPECT_EQ(sent->property("text").toString(), QStringLiteral("2.4 Mbps"));
    EXPECT_EQ(estimateGraph->points().size(), screen.model->statsHistory()->sampleCount());
    EXPECT_TRUE(screen.textOf("statsText").endsWith(QStringLiteral(" • limited by network")))
        << screen.textOf("statsText").toStdString();
    // Ten graphs still fit the corner the overlay had with eight.
    auto* overlay = qobject_cast<QQuickItem*>(screen.find("statsOverlay"));
    ASSERT_TRUE(overlay);
    // The overlay's height stays under 300 pixels even with the two extra graphs.
    EXPECT_LT(overlay->height(), 300);

    // For looking at the overlay by eye: PELLORY_UI_SNAPSHOT_DIR=/some/dir.
    if (const char* dir = std::getenv("PELLORY_UI_SNAPSHOT_DIR")) {
        screen.window.grabWindow().save(QString::fromLocal8Bit(dir) +
                                        QStringLiteral("/stats-overlay.png"));
    }
}

}  // namespace
}  // namespace pellory::test
