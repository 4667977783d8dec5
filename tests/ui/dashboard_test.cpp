// The root view and the dashboard as the user meets them, loaded by the real
// QML engine over real engines: which screen shows as the session's phase
// changes, the connect card, the host's request dialog and session bar, and
// the file-offer prompt above both screens.
#include <QTest>

#include "screen_fixture.h"

namespace pellory::test {
namespace {

class DashboardTest : public ScreensTest {
protected:
    void clickConnect(Screens& screen, const QString& typed) {
        screen.find("connectIdField")->setProperty("text", typed);
        click(screen.find("connectButton"));
        settle();
    }
    void offerFile(Desk& desk, const char* id, const char* name, std::int64_t size) {
        desk.files.handleControlMessage(
            OrderedJson{{"t", "fm"}, {"id", id}, {"name", name}, {"size", size}});
        settle();
    }
};

TEST_F(DashboardTest, ShowsThisDeskAndConnectsToTheTypedDeskWhoseUserAccepts) {
    Screens clientScreen(client);
    Screens hostScreen(host);
    ASSERT_TRUE(clientScreen.load()) << clientScreen.errors.toStdString();
    ASSERT_TRUE(hostScreen.load()) << hostScreen.errors.toStdString();

    EXPECT_EQ(clientScreen.currentScreen(), QStringLiteral("dashboard"));
    EXPECT_EQ(clientScreen.textOf("deskIdLabel"), QStringLiteral("111 111 111"));
    EXPECT_EQ(hostScreen.textOf("deskIdLabel"), QStringLiteral("222 222 222"));
    EXPECT_EQ(clientScreen.textOf("signalingLabel"), QStringLiteral("Ready"));
    EXPECT_FALSE(hostScreen.visible("incomingRequestDialog"));
    EXPECT_TRUE(clientScreen.visible("emptyAddressBook"));

    // The ID as people type it, with spaces.
    clickConnect(clientScreen, QStringLiteral(" 222 222 222 "));
    EXPECT_EQ(client.engine->role(), SessionRole::client) << describe();
    EXPECT_EQ(client.engine->phase(), SessionPhase::requesting) << describe();
    // The root view switched to the viewer by itself.
    EXPECT_EQ(clientScreen.currentScreen(), QStringLiteral("sessionScreen"));
    // The desk connected to by ID lands in the address book.
    ASSERT_TRUE(client.settings->findSavedDesk(kHostId).has_value());
    EXPECT_EQ(client.settings->findSavedDesk(kHostId)->alias, QStringLiteral("222 222 222"));
    EXPECT_EQ(client.settings->findSavedDesk(kHostId)->platform, QStringLiteral("unknown"));

    auto* dialog = hostScreen.find("incomingRequestDialog");
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->property("visible").toBool());
    EXPECT_EQ(
        dialog->property("message").toString(),
        QStringLiteral("Client Desk (111 111 111, LINUX) wants to view and control this desk."));
    // The request brings the window to the front.
    EXPECT_TRUE(hostScreen.agent.calls.contains(QStringLiteral("showWindow()")));
    EXPECT_EQ(hostScreen.currentScreen(), QStringLiteral("dashboard"));

    // Accept answers once the request has been on screen for a moment.
    clock.advance(RequestAttention::kAcceptArmDelay);
    click(dialog->findChild<QObject*>(QStringLiteral("acceptRequestButton")));
    waitFor([&] { return client.engine->phase() == SessionPhase::connected; });
    EXPECT_EQ(host.engine->phase(), SessionPhase::connected) << describe();
    waitUntilHidden(dialog);
    EXPECT_FALSE(dialog->property("visible").toBool());
    // The host stays on the dashboard, with its session bar.
    EXPECT_EQ(hostScreen.currentScreen(), QStringLiteral("dashboard"));
    EXPECT_TRUE(hostScreen.visible("hostSessionBar"));
    EXPECT_TRUE(
        hostScreen.textOf("hostSessionText")
            .startsWith(QStringLiteral("Being controlled by Client Desk (111 111 111) \u2022 ")))
        << hostScreen.textOf("hostSessionText").toStdString();
    EXPECT_EQ(hostScreen.textOf("hostEndButton"), QStringLiteral("Disconnect"));

    runTask(client.engine->endSession());
    settle();
    // Back to the dashboard without any navigation.
    EXPECT_EQ(clientScreen.currentScreen(), QStringLiteral("dashboard"));
    EXPECT_FALSE(hostScreen.visible("hostSessionBar"));
    EXPECT_TRUE(clientScreen.find("savedDesk_222222222")) << "the saved desk's card";
    EXPECT_FALSE(clientScreen.visible("emptyAddressBook"));
}

TEST_F(DashboardTest, DeclineAnswersTheRequestAndTheErrorBecomesASnackOnce) {
    Screens clientScreen(client);
    Screens hostScreen(host);
    ASSERT_TRUE(clientScreen.load()) << clientScreen.errors.toStdString();
    ASSERT_TRUE(hostScreen.load());
    QSignalSpy snacks(&clientScreen.dashboard(), &DashboardViewModel::snack);

    for (const auto* typed : {"", "   ", " \t "}) {
        clickConnect(clientScreen, QString::fromLatin1(typed));
        EXPECT_EQ(client.engine->phase(), SessionPhase::idle) << "input '" << typed << "'";
    }
    EXPECT_TRUE(hub.relayedOfType("connect_request").empty());

    clickConnect(clientScreen, QStringLiteral("222222222"));
    auto* dialog = hostScreen.find("incomingRequestDialog");
    ASSERT_TRUE(dialog->property("visible").toBool()) << describe();
    click(dialog->findChild<QObject*>(QStringLiteral("declineRequestButton")));
    settle();
    EXPECT_EQ(client.engine->phase(), SessionPhase::idle) << describe();
    ASSERT_EQ(snacks.count(), 1);
    EXPECT_EQ(snacks[0][0].toString(), QStringLiteral("Connection declined by host"));
    EXPECT_EQ(snacks[0][2].toInt(), 5);
    // Shown once: the engine's error was cleared before it was shown.
    EXPECT_FALSE(client.engine->errorText().has_value());
    EXPECT_EQ(clientScreen.textOf("snackBar"), QStringLiteral("Connection declined by host"));
    waitUntilHidden(dialog);
    EXPECT_FALSE(dialog->property("visible").toBool());

    // The next request shows the dialog again.
    clickConnect(clientScreen, QStringLiteral("222222222"));
    EXPECT_TRUE(dialog->property("visible").toBool()) << describe();
}

// A request can appear at any moment, under a person typing elsewhere: keys
// pressed during its first second must not accept it, whatever has focus.
TEST_F(DashboardTest, KeysPressedInTheRequestsFirstSecondDoNotAcceptIt) {
    Screens hostScreen(host);
    ASSERT_TRUE(hostScreen.load()) << hostScreen.errors.toStdString();
    hostScreen.window.requestActivate();
    connectClient();
    auto* dialog = hostScreen.find("incomingRequestDialog");
    ASSERT_TRUE(dialog && dialog->property("visible").toBool()) << describe();
    auto* accept = qobject_cast<QQuickItem*>(hostScreen.find("acceptRequestButton"));
    ASSERT_TRUE(accept);
    const auto pressAcceptKeys = [&] {
        // Whatever focus the dialog gave, Accept is where the keys go if it can be.
        accept->forceActiveFocus();
        for (const auto key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
            QTest::keyClick(&hostScreen.window, key);
        }
        settle();
    };

    EXPECT_FALSE(accept->isEnabled());
    pressAcceptKeys();
    clock.advance(RequestAttention::kAcceptArmDelay - Millis(1));
    settle();
    pressAcceptKeys();
    EXPECT_TRUE(hub.relayedOfType("session_accepted").empty()) << describe();
    EXPECT_TRUE(dialog->property("visible").toBool());
    EXPECT_TRUE(host.engine->hasPendingRequest()) << describe();

    // A second on screen: the same key press now accepts.
    clock.advance(Millis(1));
    settle();
    EXPECT_TRUE(accept->isEnabled());
    accept->forceActiveFocus();
    QTest::keyClick(&hostScreen.window, Qt::Key_Space);
    settle();
    EXPECT_EQ(hub.relayedOfType("session_accepted").size(), 1u) << describe();
}

// A requester's name is its own choice: markup in it must show as the
// characters it is, invisible and reordering characters must not reach the
// screen, and the ID of the desk that would get control stands apart.
TEST_F(DashboardTest, RequestDialogShowsTheRequestersNameAsPlainTextAndItsIdApart) {
    Screens hostScreen(host);
    ASSERT_TRUE(hostScreen.load()) << hostScreen.errors.toStdString();
    auto* dialog = hostScreen.find("incomingRequestDialog");
    ASSERT_TRUE(dialog);

    const QString tail =
        QStringLiteral(" (987 654 321, LINUX) wants to view and control this desk.");
    struct Case {
        const char* what;
        QString name;
        QString platform;
        QString shown;  // the sentence as the user must read it
    };
    const Case cases[] = {
        {"a font tag hiding the real ID",
         QStringLiteral("Office PC (123 456 789, WINDOWS)<font size=\"1\" color=\"#000\">"),
         QStringLiteral("linux"),
         QStringLiteral("Office PC (123 456 789, WINDOWS)<font size=\"1\" color=\"#000\">") + tail},
        {"line breaks by markup", QStringLiteral("Office PC<br><br><br><br>"),
         QStringLiteral("linux"), QStringLiteral("Office PC<br><br><br><br>") + tail},
        {"an image", QStringLiteral("<img src=\"file:///usr/share/pixmaps/debian-logo.png\">IT"),
         QStringLiteral("linux"),
         QStringLiteral("<img src=\"file:///usr/share/pixmaps/debian-logo.png\">IT") + tail},
        {"right-to-left override", QStringLiteral("Mallory\u202E)NIW ,987 654 321( CP eciffO"),
         QStringLiteral("linux"), QStringLiteral("Mallory)NIW ,987 654 321( CP eciffO") + tail},
        {"zero-width characters", QStringLiteral("\uFEFFOff\u200Bice\u200D PC\u200B"),
         QStringLiteral("linux"), QStringLiteral("Office PC") + tail},
        {"a line break in the name", QStringLiteral("Office PC\n(123 456 789, WINDOWS)\u2028"),
         QStringLiteral("linux"), QStringLiteral("Office PC (123 456 789, WINDOWS) ") + tail},
        {"markup and overrides in the platform", QStringLiteral("Desk"),
         QStringLiteral("li<b>nux</b>\u202E\u200B"),
         QStringLiteral("Desk (987 654 321, LI<B>NUX</B>) wants to view and control this desk.")},
    };
    int session = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.receive(OrderedJson{{"type", "connect_request"},
                                 {"fromId", "987654321"},
                                 {"sessionId", "spoof-" + std::to_string(++session)},
                                 {"name", c.name.toStdString()},
                                 {"platform", c.platform.toStdString()}});
        settle();
        ASSERT_TRUE(dialog->property("visible").toBool()) << describe();

        auto* message = hostScreen.find("requestMessage");
        ASSERT_TRUE(message);
        EXPECT_EQ(message->property("text").toString(), c.shown);
        EXPECT_EQ(message->property("textFormat").toInt(), Qt::PlainText);

        auto* deskId = hostScreen.find("requestDeskId");
        ASSERT_TRUE(deskId);
        EXPECT_TRUE(deskId->property("visible").toBool());
        EXPECT_EQ(deskId->property("text").toString(), QStringLiteral("987 654 321"));
        EXPECT_EQ(deskId->property("textFormat").toInt(), Qt::PlainText);
        // Its own line: below the sentence, not inside it.
        auto* idItem = qobject_cast<QQuickItem*>(deskId);
        auto* messageItem = qobject_cast<QQuickItem*>(message);
        EXPECT_GE(idItem->mapToScene(QPointF(0, 0)).y(),
                  messageItem->mapToScene(QPointF(0, messageItem->height())).y());

        click(hostScreen.find("declineRequestButton"));
        settle();
        ASSERT_EQ(host.engine->phase(), SessionPhase::idle) << describe();
        waitUntilHidden(dialog);
    }
}

TEST_F(DashboardTest, FileOfferPromptAsksOverBothScreensOneOfferAtATime) {
    Screens clientScreen(client);
    ASSERT_TRUE(clientScreen.load()) << clientScreen.errors.toStdString();
    auto* prompt = clientScreen.find("fileOfferPrompt");
    ASSERT_TRUE(prompt);

    // Over the dashboard.
    offerFile(client, "a1", "report.pdf", 1536);
    EXPECT_EQ(clientScreen.currentScreen(), QStringLiteral("dashboard"));
    EXPECT_TRUE(prompt->property("visible").toBool());
    EXPECT_EQ(
        clientScreen.textOf("fileOfferMessage"),
        QStringLiteral("The remote side wants to send you \"report.pdf\" (1.5 KB). Accept it?"));
    offerFile(client, "a2", "notes.txt", 10);
    // The second offer waits for the first answer.
    EXPECT_EQ(clientScreen.screens.fileOffers().offerId(), QStringLiteral("a1"));
    click(clientScreen.find("declineOfferButton"));
    settle();
    EXPECT_EQ(client.files.pendingOffers().size(), 1);
    EXPECT_EQ(clientScreen.screens.fileOffers().offerId(), QStringLiteral("a2"));
    EXPECT_EQ(clientScreen.textOf("fileOfferMessage"),
              QStringLiteral("The remote side wants to send you \"notes.txt\" (10 B). Accept it?"));
    click(clientScreen.find("declineOfferButton"));
    settle();
    EXPECT_TRUE(client.files.pendingOffers().isEmpty());
    waitUntilHidden(prompt);
    EXPECT_FALSE(prompt->property("visible").toBool());

    // Over the viewer.
    connectUnattended();
    EXPECT_EQ(clientScreen.currentScreen(), QStringLiteral("sessionScreen"));
    offerFile(client, "b1", "photo.png", 3 * 1024 * 1024);
    EXPECT_TRUE(prompt->property("visible").toBool());
    EXPECT_EQ(
        clientScreen.textOf("fileOfferMessage"),
        QStringLiteral("The remote side wants to send you \"photo.png\" (3.0 MB). Accept it?"));
    // The offer withdrawn by the sender closes the prompt without an answer.
    client.files.handleControlMessage(OrderedJson{{"t", "fx"}, {"id", "b1"}});
    settle();
    EXPECT_FALSE(clientScreen.screens.fileOffers().open());
    waitUntilHidden(prompt);
    EXPECT_FALSE(prompt->property("visible").toBool());
}

TEST_F(DashboardTest, PresenceOf500SavedDesksUpdatesTheCardsWithoutRecreatingThem) {
    constexpr int kDesks = 500;
    QStringList ids;
    for (int i = 0; i < kDesks; ++i) {
        SavedDesk desk;
        desk.deviceId = QString::number(300000000 + i);
        desk.alias = QStringLiteral("Desk %1").arg(i);
        ids << desk.deviceId;
        runTask(client.settings->upsertSavedDesk(desk));
    }
    Screens screen(client);
    ASSERT_TRUE(screen.load()) << screen.errors.toStdString();
    settle();
    auto* repeater = screen.find("savedDeskRepeater");
    ASSERT_TRUE(repeater);
    // The first cards come with the page and the rest a batch a frame.
    waitFor([&] { return repeater->property("count").toInt() == kDesks; }, 30000);
    ASSERT_EQ(repeater->property("count").toInt(), kDesks);
    const auto slotAt = [&](int i) {
        QQuickItem* slot = nullptr;
        QMetaObject::invokeMethod(repeater, "itemAt", Q_RETURN_ARG(QQuickItem*, slot),
                                  Q_ARG(int, i));
        return slot;
    };
    const auto cardAt = [&](int i) {
        QQuickItem* slot = slotAt(i);
        return slot ? slot->property("item").value<QQuickItem*>() : nullptr;
    };
    // The first cards come with the page, the others in the frames after it.
    EXPECT_TRUE(cardAt(0));
    waitFor(
        [&] {
            for (int i = 0; i < kDesks; ++i) {
                if (!cardAt(i)) return false;
            }
            return true;
        },
        30000);
    std::vector<QPointer<QQuickItem>> before;
    for (int i = 0; i < kDesks; ++i) {
        before.emplace_back(cardAt(i));
        ASSERT_TRUE(before.back());
        ASSERT_FALSE(before.back()->property("online").toBool());
    }
    std::vector<QPointer<QQuickItem>> slotsBefore;
    for (int i = 0; i < kDesks; ++i) slotsBefore.emplace_back(slotAt(i));
    QSignalSpy created(repeater, SIGNAL(itemAdded(int, QQuickItem*)));
    QSignalSpy removed(repeater, SIGNAL(itemRemoved(int, QQuickItem*)));

    // Every desk comes online in one presence answer, as the server sends it.
    nlohmann::ordered_json statuses = nlohmann::ordered_json::object();
    for (const QString& id : ids) {
        statuses[id.toStdString()] = {{"online", true}, {"unattendedEnabled", false}};
    }
    client.settings->applyPresence(statuses);
    settle();

    EXPECT_EQ(created.count(), 0);
    EXPECT_EQ(removed.count(), 0);
    int same = 0;
    int online = 0;
    for (int i = 0; i < kDesks; ++i) {
        QQuickItem* now = cardAt(i);
        const auto at = static_cast<std::size_t>(i);
        if (before[at] && now == before[at] && slotsBefore[at] && slotAt(i) == slotsBefore[at]) {
            ++same;
        }
        if (now && now->property("online").toBool()) ++online;
    }
    EXPECT_EQ(same, kDesks) << "cards re-created by the presence update";
    EXPECT_EQ(online, kDesks) << "cards that show the desk online";
}

TEST_F(DashboardTest, NarrowWindowStacksTheCardsAndShortensTheHeading) {
    Screens screen(client);
    ASSERT_TRUE(screen.load(1280, 800)) << screen.errors.toStdString();
    EXPECT_EQ(screen.textOf("savedDesksHeading"), QStringLiteral("Address Book & Recent Desks"));
    auto* thisDesk = qobject_cast<QQuickItem*>(screen.find("thisDeskCard"));
    auto* connectCard = qobject_cast<QQuickItem*>(screen.find("connectCard"));
    ASSERT_TRUE(thisDesk && connectCard);
    settle();
    // Side by side, this desk on the left.
    EXPECT_DOUBLE_EQ(thisDesk->y(), connectCard->y());
    EXPECT_LT(thisDesk->x(), connectCard->x());

    screen.resize(420, 800);
    settle();
    QCoreApplication::processEvents();
    EXPECT_EQ(screen.textOf("savedDesksHeading"), QStringLiteral("Saved Desks"));
    // The connect card above this desk's card, both full width.
    EXPECT_LT(connectCard->y(), thisDesk->y());
    EXPECT_DOUBLE_EQ(thisDesk->x(), connectCard->x());
    EXPECT_DOUBLE_EQ(thisDesk->width(), connectCard->width());
    auto* button = qobject_cast<QQuickItem*>(screen.find("connectButton"));
    auto* field = qobject_cast<QQuickItem*>(screen.find("connectIdField"));
    // The connect button spans the width under the field.
    EXPECT_GT(button->y(), field->y());
    EXPECT_DOUBLE_EQ(button->width(), field->width());
}

}  // namespace
}  // namespace pellory::test
