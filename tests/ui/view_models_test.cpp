// The rules behind the dashboard, the file-offer prompt and start-up, driven
// through their view-models over real engines (no QML): texts, the
// engine- and signaling-change handlers, the address book and the host bar.
#include <QAbstractItemModel>

#include "core/preference_keys.h"
#include "features/dashboard/desk_dialog_model.h"
#include "features/dashboard/host_session_bar_model.h"
#include "features/dashboard/saved_desk_list_model.h"
#include "features/dashboard/settings_notices.h"
#include "features/shell/launch_at_startup.h"
#include "features/shell/text_formats.h"
#include "screen_fixture.h"

namespace pellory::test {
namespace {

// Durations under an hour show minutes and seconds; from 3,600 seconds on they add hours. So 3,725
// seconds is 1 hour, 2 minutes and 5 seconds, shown as "1:02:05". A negative duration shows as
// "00:00".
TEST(TextFormatsTest, DurationsBytesAndTypedIds) {
    const struct {
        long long seconds;
        const char* text;
    } durations[] = {{0, "00:00"},      {59, "00:59"},     {65, "01:05"},       {3599, "59:59"},
                     {3600, "1:00:00"}, {3725, "1:02:05"}, {36000, "10:00:00"}, {-5, "00:00"}};
    for (const auto& d : durations) {
        EXPECT_EQ(formatDuration(std::chrono::seconds(d.seconds)), QString::fromUtf8(d.text))
            << d.seconds;
    }
    // Sizes step by 1,024 with one decimal, and gigabytes is the largest unit. So 5 << 40 bytes is
    // 5 × 1,024 GB, shown as "5120.0 GB". Below 1,024, bytes are shown whole.
    const struct {
        qint64 bytes;
        const char* text;
    } sizes[] = {{0, "0 B"},
                 {1023, "1023 B"},
                 {1024, "1.0 KB"},
                 {1536, "1.5 KB"},
                 {5 * 1024 * 1024, "5.0 MB"},
                 {qint64(3) << 30, "3.0 GB"},
                 {qint64(5) << 40, "5120.0 GB"}};
    for (const auto& s : sizes)
        EXPECT_EQ(formatBytes(s.bytes), QString::fromUtf8(s.text)) << s.bytes;

    // A typed ID of digits and white space is regrouped in threes from the left, so ten digits end
    // in a group of one. With a dash or letters, as in the last cases, the text comes back
    // unchanged, inner spaces included.
    const struct {
        const char* typed;
        const char* shown;
    } ids[] = {{"482910351", "482 910 351"},
               {"482 910 351\n", "482 910 351"},
               {"48291", "482 91"},
               {" 4829 10351 ", "482 910 351"},
               {"4829103510", "482 910 351 0"},
               {"482-910-351", "482-910-351"},
               {"abc 123", "abc 123"},
               {"", ""}};
    for (const auto& i : ids)
        EXPECT_EQ(tidyTypedDeskId(QString::fromUtf8(i.typed)), QString::fromUtf8(i.shown))
            << i.typed;
}

// Dashboard notices from the warnings raised so far and the stored signaling URL, checked case by
// case.
TEST(SettingsNoticesTest, EachNoticeShowsWhileItHolds) {
    using W = SettingsWarning;
    const QString plainFile = settingsWarningText(W::secretsInPlainFile);
    const QString unreadable = settingsWarningText(W::deviceSecretUnreadable);
    const QString kept = settingsWarningText(W::unencryptedSignalingKept);
    const auto unencrypted = [](const char* host) {
        return QStringLiteral(
                   "Signaling with %1 is not encrypted (ws://): this desk's key and sign-ins can "
                   "be read on the network. Use a wss:// address in Settings & Server.")
            .arg(QLatin1String(host));
    };
    // warnings are listed in the order raised, and notices are expected in that same order.
    const struct {
        const char* what;
        std::vector<W> warnings;
        const char* url;
        QStringList notices;
    } cases[] = {
        {"nothing to tell", {}, "wss://signal.example/ws", {}},
        {"ws:// to this computer crosses no network", {}, "ws://127.0.0.1:8080/ws", {}},
        {"ws://localhost", {}, "ws://LocalHost/ws", {}},
        {"ws:// to IPv6 loopback", {}, "ws://[::1]:8080/ws", {}},
        {"keychain unavailable", {W::secretsInPlainFile}, "wss://signal.example/ws", {plainFile}},
        {"desk key unreadable too, in the order raised",
         {W::deviceSecretUnreadable, W::secretsInPlainFile},
         "wss://signal.example/ws",
         {unreadable, plainFile}},
        {"ws:// to another computer, allowed in the dialog",
         {},
         " ws://desk.example:8080/ws ",
         {unencrypted("desk.example")}},
        {"ws:// to a LAN address", {}, "ws://192.168.1.5/ws", {unencrypted("192.168.1.5")}},
        {"ws:// kept from before: told once, in its own words",
         {W::unencryptedSignalingKept},
         "ws://desk.example/ws",
         {kept}},
        {"kept, since moved to wss://", {W::unencryptedSignalingKept}, "wss://desk.example/ws", {}},
        {"kept, since moved to this computer",
         {W::unencryptedSignalingKept},
         "ws://localhost:8080/ws",
         {}},
        {"all three",
         {W::secretsInPlainFile, W::unencryptedSignalingKept, W::deviceSecretUnreadable},
         "ws://10.0.0.2/ws",
         {plainFile, kept, unreadable}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(settingsNotices(c.warnings, QString::fromUtf8(c.url)), c.notices) << c.what;
    }
}

class ViewModelTest : public ScreensTest {};

// Dashboard banners follow the notices as they change during a run, compared both on the
// view-model and on screen.
TEST_F(ViewModelTest, SettingsNoticesStayOnTheDashboardWhileTheyHold) {
    Screens screens(client);
    ASSERT_TRUE(screens.load()) << screens.errors.toStdString();
    auto& vm = screens.dashboard();
    auto* repeater = screens.find("settingsNotices");
    ASSERT_TRUE(repeater);
    // What the banners on screen say, top to bottom.
    const auto shown = [&] {
        QStringList texts;
        // The banners come from a QML repeater; its count, and itemAt called through the
        // meta-object, reach each card.
        const int count = repeater->property("count").toInt();
        for (int i = 0; i < count; ++i) {
            QQuickItem* card = nullptr;
            QMetaObject::invokeMethod(repeater, "itemAt", Q_RETURN_ARG(QQuickItem*, card),
                                      Q_ARG(int, i));
            auto* text = Screens::findItem(card, QLatin1String("settingsNoticeText"));
            // A card counts only if it exists, is visible and holds the text item.
            if (card && card->isVisible() && text) texts << text->property("text").toString();
        }
        return texts;
    };
    // Expected texts come from settingsWarningText, so the test follows the wording wherever it is
    // kept.
    const QString kept = settingsWarningText(SettingsWarning::unencryptedSignalingKept);
    const QString plainFile = settingsWarningText(SettingsWarning::secretsInPlainFile);

    // The desk's stored ws:// server on another computer was kept at load.
    EXPECT_EQ(vm.settingsNotices(), QStringList{kept});
    EXPECT_EQ(shown(), QStringList{kept});

    // The keychain stops answering during the run: secrets go to the file.
    client.credentials->mode = FakeCredentialStore::Mode::fails;
    // Remembering a desk password uses the keychain. With the keychain failing, the store is
    // marked broken and the plain-file notice joins the list after the kept one.
    runTask(client.settings->rememberDeskPassword(QStringLiteral("482910351"),
                                                  QStringLiteral("secret words")));
    settle();
    ASSERT_TRUE(client.settings->secureStoreBroken());
    EXPECT_EQ(vm.settingsNotices(), (QStringList{kept, plainFile}));
    EXPECT_EQ(shown(), (QStringList{kept, plainFile}));

    // An encrypted server: that notice goes, the keychain's stays.
    ServerConfigUpdate update;
    // Every other field is copied from what is stored, so only the URL changes.
    update.deviceName = client.settings->deviceName();
    update.signalingUrl = QStringLiteral("wss://hub.test/ws");
    update.stunUrl = client.settings->stunUrl();
    runTask(client.settings->updateServerConfig(update));
    settle();
    EXPECT_EQ(vm.settingsNotices(), QStringList{plainFile});
    EXPECT_EQ(shown(), QStringList{plainFile});
}

// The host's request dialog opens and closes with the engine's pending request. It is checked on a
// new request, when the client withdraws, on the approval timeout and on accept.
TEST_F(ViewModelTest, RequestDialogFollowsTheEnginesPendingRequest) {
    Screens hostScreens(host);
    auto& vm = hostScreens.dashboard();
    settle();
    // No request yet.
    EXPECT_FALSE(vm.requestOpen());

    connectClient();
    ASSERT_TRUE(vm.requestOpen()) << describe();
    EXPECT_EQ(
        vm.requestText(),
        QStringLiteral("Client Desk (111 111 111, LINUX) wants to view and control this desk."));
    // The window is brought forward for the request.
    EXPECT_EQ(hostScreens.agent.calls.count(QStringLiteral("showWindow()")), 1);

    // The client gives up: the dialog closes without an answer from here.
    runTask(client.engine->endSession());
    settle();
    EXPECT_FALSE(host.engine->hasPendingRequest()) << describe();
    EXPECT_FALSE(vm.requestOpen());
    // Neither answer is relayed: the dialog closed because the client withdrew.
    EXPECT_TRUE(hub.relayedOfType("session_accepted").empty());
    EXPECT_TRUE(hub.relayedOfType("session_rejected").empty());

    // Unanswered, the request times out and the dialog goes with it.
    connectClient();
    ASSERT_TRUE(vm.requestOpen());
    // One second past the approval timeout, the pending request is dropped.
    advance(WebRtcSessionManager::kApprovalTimeout + Millis(1000));
    EXPECT_FALSE(host.engine->hasPendingRequest()) << describe();
    EXPECT_FALSE(vm.requestOpen());

    // Accept answers the request that was shown, once armed.
    connectClient();
    ASSERT_TRUE(vm.requestOpen());
    // Accept is ignored until the request has been shown for kAcceptArmDelay.
    clock.advance(RequestAttention::kAcceptArmDelay);
    vm.acceptRequest();
    settle();
    EXPECT_FALSE(vm.requestOpen());
    // Exactly one acceptance goes through the hub.
    EXPECT_EQ(hub.relayedOfType("session_accepted").size(), 1u);
}

// Anyone who knows the ID can send requests: a burst of them brings the
// window forward once, and each request's Accept waits a second.
TEST_F(ViewModelTest, RequestBurstRaisesTheWindowOnceAndAcceptWaitsASecondEachTime) {
    Screens hostScreens(host);
    auto& vm = hostScreens.dashboard();
    settle();
    // Counts how often the window was brought forward.
    const auto raises = [&] {
        return hostScreens.agent.calls.count(QStringLiteral("showWindow()"));
    };
    // Withdraws the open request and sends a new one from the same client. Its ASSERTs return from
    // the lambda only, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test on a
    // failure.
    const auto withdrawAndAskAgain = [&] {
        runTask(client.engine->endSession());
        settle();
        ASSERT_FALSE(vm.requestOpen());
        connectClient();
        ASSERT_TRUE(vm.requestOpen()) << describe();
    };

    connectClient();
    ASSERT_TRUE(vm.requestOpen()) << describe();
    EXPECT_EQ(raises(), 1);

    // Requests that follow within the quiet period show, without raising.
    const Millis step = RequestAttention::kRaiseQuietPeriod / 4;
    for (int i = 0; i < 3; ++i) {
        clock.advance(step);
        ASSERT_NO_FATAL_FAILURE(withdrawAndAskAgain());
        EXPECT_EQ(raises(), 1) << "request " << i + 2 << " of the burst";
        // A fresh request is not armed, even though the one before was.
        EXPECT_FALSE(vm.acceptArmed()) << "request " << i + 2;
    }
    // The quiet period counts from the last raise, not from the last request.
    clock.advance(RequestAttention::kRaiseQuietPeriod - 3 * step);
    // The time since the first raise is now 3 × step plus kRaiseQuietPeriod − 3 × step, exactly
    // the quiet period, even if it does not divide by four. Reaching it allows the second raise.
    ASSERT_NO_FATAL_FAILURE(withdrawAndAskAgain());
    EXPECT_EQ(raises(), 2);

    // Accept does nothing until the request has been shown for a second.
    QSignalSpy changes(&vm, &DashboardViewModel::changed);
    // Pressed at once: the fresh request is not armed, so nothing is sent.
    vm.acceptRequest();
    // One millisecond short of the delay, it is still not armed.
    clock.advance(RequestAttention::kAcceptArmDelay - Millis(1));
    EXPECT_FALSE(vm.acceptArmed());
    vm.acceptRequest();
    settle();
    EXPECT_TRUE(vm.requestOpen());
    EXPECT_TRUE(hub.relayedOfType("session_accepted").empty());
    // Reaching the delay arms Accept on the clock alone, and the view-model signals the change.
    clock.advance(Millis(1));
    EXPECT_TRUE(vm.acceptArmed());
    EXPECT_GE(changes.count(), 1) << "QML hears that Accept is armed";
    vm.acceptRequest();
    settle();
    EXPECT_FALSE(vm.requestOpen());
    // Answering clears the armed state for the next request.
    EXPECT_FALSE(vm.acceptArmed());
    EXPECT_EQ(hub.relayedOfType("session_accepted").size(), 1u);
}

// Refusals made before a connection starts, and notices from the server, each reach the dashboard
// as one snack.
TEST_F(ViewModelTest, EngineErrorsAndSignalingNoticesBecomeSnacksOnce) {
    Screens screens(client);
    auto& vm = screens.dashboard();
    QSignalSpy snacks(&vm, &DashboardViewModel::snack);
    settle();

    // The device's own ID, with spaces or without and with a trailing newline, is refused with the
    // same message.
    const struct {
        const char* typed;
        const char* message;
    } refused[] = {
        {"111 111 111", "Cannot connect a device to its own Pellory ID."},
        {"111111111\n", "Cannot connect a device to its own Pellory ID."},
    };
    for (const auto& r : refused) {
        snacks.clear();
        vm.connectFromInput(QString::fromUtf8(r.typed));
        settle();
        // Exactly one snack per refusal, carrying the message, a colour and a third argument, here
        // 5.
        ASSERT_EQ(snacks.count(), 1) << r.typed;
        EXPECT_EQ(snacks[0][0].toString(), QString::fromUtf8(r.message));
        EXPECT_EQ(snacks[0][1].toString(), QStringLiteral("#c62828"));
        EXPECT_EQ(snacks[0][2].toInt(), 5);
        // The refusal never reaches the engine: no error there, and the phase stays idle.
        EXPECT_FALSE(client.engine->errorText().has_value());
        EXPECT_EQ(client.engine->phase(), SessionPhase::idle);
    }

    // The connect form passes dashes on as typed (without white space).
    vm.connectFromInput(QStringLiteral("222-222 222"));
    settle();
    const auto requests = hub.relayedOfType("connect_request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].value("targetId", std::string()), "222-222222");
    // Ends that attempt before the next step.
    runTask(client.engine->endSession());
    settle();

    // The server gave this desk's ID to another device: a notice on amber.
    snacks.clear();
    // An error message injected as if the server had sent it.
    client.receive(OrderedJson{{"type", "error"}, {"error", "id_owned"}});
    settle();
    ASSERT_GE(snacks.count(), 1);
    EXPECT_TRUE(snacks[0][0].toString().contains(QStringLiteral("registered to another device")))
        << snacks[0][0].toString().toStdString();
    // A different colour and third argument from the refusal above: 12 instead of 5.
    EXPECT_EQ(snacks[0][1].toString(), QStringLiteral("#b26a00"));
    EXPECT_EQ(snacks[0][2].toInt(), 12);
    // Taken once.
    EXPECT_FALSE(client.signaling->takeNotice().has_value());
}

// A "replaced" message from the server shows the banner and changes the label, until useHere takes
// the desk back.
TEST_F(ViewModelTest, ReplacedDeskShowsTheBannerUntilUseHere) {
    Screens screens(client);
    auto& vm = screens.dashboard();
    EXPECT_EQ(vm.signalingLabel(), QStringLiteral("Ready"));
    client.receive(OrderedJson{{"type", "replaced"}});
    settle();
    EXPECT_TRUE(vm.replacedElsewhere());
    EXPECT_EQ(vm.signalingLabel(), QStringLiteral("Open elsewhere"));
    vm.useHere();
    settle();
    EXPECT_FALSE(vm.replacedElsewhere());
    EXPECT_EQ(vm.signalingLabel(), QStringLiteral("Ready"));
}

// Saving a desk checks the typed ID, stores it without spaces and names it by default. It also
// keeps, replaces or forgets the saved password.
TEST_F(ViewModelTest, DeskDialogSavesOnlyValidIdsAndKeepsOrForgetsThePassword) {
    Screens screens(client);
    DeskDialogModel& dialog = *screens.dashboard().deskDialog();

    // 6 and 9 digits are accepted, 5 and 13 refused. Spaces are removed, while a dash or a letter
    // O among the digits is refused.
    const struct {
        const char* typed;
        bool accepted;
        const char* storedId;
    } ids[] = {{"12345", false, ""},       {"1234567890123", false, ""},
               {"123456", true, "123456"}, {"482 910 351", true, "482910351"},
               {"482-910-351", false, ""}, {"48291O351", false, ""}};
    for (const auto& c : ids) {
        dialog.openNew();
        runTask(dialog.saveDesk(QString::fromUtf8(c.typed), QString(), QString(), false));
        // A refused ID keeps the dialog open with the error; an accepted one closes it.
        EXPECT_EQ(dialog.open(), !c.accepted) << c.typed;
        EXPECT_EQ(dialog.idError().isEmpty(), c.accepted) << c.typed;
        if (!c.accepted) {
            EXPECT_EQ(dialog.idError(), QStringLiteral("Enter a valid numeric Pellory ID"));
            dialog.cancel();
        } else {
            ASSERT_TRUE(client.settings->findSavedDesk(QString::fromUtf8(c.storedId))) << c.typed;
        }
    }
    // Only the two accepted IDs were stored.
    EXPECT_EQ(client.settings->savedDesks().size(), 2u);
    // A new desk without a name is called by its formatted ID.
    EXPECT_EQ(client.settings->findSavedDesk(QStringLiteral("482910351"))->alias,
              QStringLiteral("482 910 351"));

    dialog.openEdit(QStringLiteral("482910351"));
    EXPECT_EQ(dialog.title(), QStringLiteral("Edit Desk"));
    EXPECT_EQ(dialog.passwordLabel(), QStringLiteral("Unattended Password (optional)"));
    // The name is trimmed to "Office PC"; the password keeps its leading space.
    runTask(dialog.saveDesk(QStringLiteral("482 910 351"), QStringLiteral("  Office PC "),
                            QStringLiteral(" secret pw"), false));
    auto desk = client.settings->findSavedDesk(QStringLiteral("482910351"));
    EXPECT_EQ(desk->alias, QStringLiteral("Office PC"));
    // The password as typed, not trimmed.
    EXPECT_EQ(desk->savedPassword, QStringLiteral(" secret pw"));

    // Blank name and password keep both.
    dialog.openEdit(QStringLiteral("482910351"));
    EXPECT_TRUE(dialog.hasSavedPassword());
    EXPECT_EQ(dialog.passwordLabel(), QStringLiteral("New Unattended Password (blank = keep)"));
    // Blank name and blank password, so both stored values stay.
    runTask(dialog.saveDesk(QStringLiteral("482910351"), QString(), QString(), false));
    desk = client.settings->findSavedDesk(QStringLiteral("482910351"));
    EXPECT_EQ(desk->alias, QStringLiteral("Office PC"));
    EXPECT_EQ(desk->savedPassword, QStringLiteral(" secret pw"));

    // "Forget saved password" drops it whatever was typed.
    dialog.openEdit(QStringLiteral("482910351"));
    // The last argument forgets the saved password even with text typed.
    runTask(dialog.saveDesk(QStringLiteral("482910351"), QString(), QStringLiteral("typed"), true));
    EXPECT_FALSE(client.settings->findSavedDesk(QStringLiteral("482910351"))->savedPassword);
    EXPECT_FALSE(dialog.open());

    // The question names the desk by alias and formatted ID.
    EXPECT_EQ(screens.dashboard().removeQuestion(QStringLiteral("482910351")),
              QStringLiteral(
                  "Remove \"Office PC\" (482 910 351) and any saved password from this device?"));
    screens.dashboard().removeDesk(QStringLiteral("482910351"));
    settle();
    EXPECT_FALSE(client.settings->findSavedDesk(QStringLiteral("482910351")));
}

// Presence updates change one row in place, while adding or removing desks resets the whole model.
TEST_F(ViewModelTest, PresenceChangesRowsInPlaceAndEditsOfTheListResetIt) {
    Screens screens(client);
    SavedDeskListModel& list = *screens.dashboard().savedDesks();
    // Saved in this order; newest first puts "200000002" at row 0 and "300000003" at row 1.
    for (const char* id : {"300000003", "200000002"}) {
        SavedDesk desk;
        desk.deviceId = QString::fromLatin1(id);
        desk.alias = QStringLiteral("Desk ") + desk.deviceId.left(1);
        runTask(client.settings->upsertSavedDesk(desk));
    }
    ASSERT_EQ(list.rowCount(), 2);
    // Newest first, as the settings keep them.
    EXPECT_EQ(list.data(list.index(0), SavedDeskListModel::DeviceIdRole).toString(),
              QStringLiteral("200000002"));
    EXPECT_FALSE(list.data(list.index(0), SavedDeskListModel::OnlineRole).toBool());

    QSignalSpy resets(&list, &QAbstractItemModel::modelReset);
    QSignalSpy rows(&list, &QAbstractItemModel::dataChanged);
    // Presence for one desk changes only its row, row 1, with one dataChanged and no reset.
    client.settings->applyPresence(
        nlohmann::ordered_json{{"300000003", {{"online", true}, {"unattendedEnabled", true}}}});
    EXPECT_EQ(resets.count(), 0);
    ASSERT_EQ(rows.count(), 1);
    EXPECT_EQ(rows[0][0].value<QModelIndex>().row(), 1);
    EXPECT_TRUE(list.data(list.index(1), SavedDeskListModel::OnlineRole).toBool());
    EXPECT_TRUE(list.data(list.index(1), SavedDeskListModel::UnattendedReadyRole).toBool());
    // A desk with no connection yet shows "Never connected".
    EXPECT_EQ(list.data(list.index(1), SavedDeskListModel::LastConnectedRole).toString(),
              QStringLiteral("Never connected"));

    runTask(client.settings->removeSavedDesk(QStringLiteral("200000002")));
    // Removing a desk resets the model rather than removing a row.
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(list.rowCount(), 1);
}

// The list shows rowsAtStart rows at first and adds the rest in batches. Presence for a row not
// yet shown is read when the row is inserted.
TEST_F(ViewModelTest, ALongAddressBookIsShownInBatchesWithPresenceReadWhenARowArrives) {
    constexpr int kDesks = 100;
    // Saved before the screens are built, so the model starts with all 100 desks in settings.
    for (int i = 0; i < kDesks; ++i) {
        SavedDesk desk;
        desk.deviceId = QString::number(300000000 + i);
        runTask(client.settings->upsertSavedDesk(desk));
    }
    Screens screens(client);
    SavedDeskListModel& list = *screens.dashboard().savedDesks();
    // count is the number of desks in settings; rowCount is only what the views have so far.
    EXPECT_EQ(list.count(), kDesks);
    ASSERT_EQ(list.rowCount(), SavedDeskListModel::rowsAtStart());
    // The settings keep the newest first: the last one saved is row 0, the
    // first one saved is the last row, not shown yet.
    const QString lastRowId = QString::number(300000000);

    QSignalSpy changedRows(&list, &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(&list, &QAbstractItemModel::rowsInserted);
    client.settings->applyPresence(
        nlohmann::ordered_json{{lastRowId.toStdString(), {{"online", true}}}});
    // Row 99 is beyond rowCount, so no dataChanged is sent and its data is invalid.
    EXPECT_EQ(changedRows.count(), 0) << "no change reported for a row the views do not have";
    EXPECT_FALSE(list.data(list.index(kDesks - 1), SavedDeskListModel::OnlineRole).isValid());

    // Waits up to 10 seconds for the remaining batches.
    waitFor([&] { return list.rowCount() == kDesks; }, 10000);
    ASSERT_EQ(list.rowCount(), kDesks);
    EXPECT_GE(inserted.count(), 2) << "the rest arrive in more than one batch";
    int expectedFirst = SavedDeskListModel::rowsAtStart();
    // rowsInserted carries parent, first and last row. Each batch must start one past the last row
    // of the batch before, and the first batch at rowsAtStart.
    for (const auto& batch : inserted) {
        EXPECT_EQ(batch[1].toInt(), expectedFirst) << "batches follow on without gaps";
        expectedFirst = batch[2].toInt() + 1;
    }
    EXPECT_EQ(list.data(list.index(kDesks - 1), SavedDeskListModel::DeviceIdRole).toString(),
              lastRowId);
    // The presence applied while the row was hidden is seen once the row arrives.
    EXPECT_TRUE(list.data(list.index(kDesks - 1), SavedDeskListModel::OnlineRole).toBool());
}

// The host's session bar: hidden during approval, then showing peer, elapsed time and quality. Its
// two permission switches go to the engine, and it can end the session.
TEST_F(ViewModelTest, HostBarShowsPeerTimeAndPermissionsAndEndsTheSession) {
    Screens hostScreens(host);
    HostSessionBarModel& bar = *hostScreens.dashboard().hostBar();
    connectClient();
    // Waiting for approval: no bar yet.
    EXPECT_FALSE(bar.shown());
    // Armed first, so the accept is not ignored.
    clock.advance(RequestAttention::kAcceptArmDelay);
    hostScreens.dashboard().acceptRequest();
    waitFor([&] { return host.engine->phase() == SessionPhase::connected; });
    ASSERT_TRUE(bar.connected()) << describe();
    EXPECT_TRUE(bar.ticking());
    EXPECT_EQ(bar.text(),
              QStringLiteral("Being controlled by Client Desk (111 111 111) \u2022 00:00"));
    QSignalSpy ticks(&bar, &HostSessionBarModel::changed);
    // 65 seconds on the clock show as 01:05, with at least 60 changed signals as it ticks.
    clock.advance(Millis(65'000));
    EXPECT_GE(ticks.count(), 60);
    EXPECT_EQ(bar.text(),
              QStringLiteral("Being controlled by Client Desk (111 111 111) \u2022 01:05"));
    EXPECT_EQ(bar.qualityText(), QStringLiteral("Quality: Balanced"));

    EXPECT_TRUE(bar.allowControl());
    // The switch goes to the engine, and the bar reads its value back.
    bar.setAllowControl(false);
    EXPECT_FALSE(host.engine->allowControl());
    EXPECT_FALSE(bar.allowControl());
    // Turning file transfer off also disables the host's file side.
    bar.setAllowFileTransfer(false);
    EXPECT_FALSE(host.engine->allowFileTransfer());
    EXPECT_FALSE(host.files.enabled());

    // Ending from the bar leaves the host with no role and stops the ticking.
    bar.end();
    settle();
    EXPECT_EQ(host.engine->role(), SessionRole::none) << describe();
    EXPECT_FALSE(bar.shown());
    EXPECT_FALSE(bar.ticking());
}

// The client's registered name reaches the request text and the bar with its invisible and
// line-breaking characters handled.
TEST_F(ViewModelTest, HostBarShowsTheViewersNameWithoutInvisibleOrLineBreakingCharacters) {
    Screens hostScreens(host);
    HostSessionBarModel& bar = *hostScreens.dashboard().hostBar();
    // What the server hands on as the client's registered name.
    hub.names[kClientId] = QStringLiteral("Help\u200B Desk\u202E\nIT\uFEFF<b>");
    connectClient();
    ASSERT_TRUE(hostScreens.dashboard().requestOpen()) << describe();
    EXPECT_EQ(hostScreens.dashboard().requestText(),
              QStringLiteral("Help Desk IT<b> (111 111 111, LINUX) wants to view and control this "
                             "desk."));
    // The ID alone, formatted.
    EXPECT_EQ(hostScreens.dashboard().requestDeskId(), QStringLiteral("111 111 111"));
    clock.advance(RequestAttention::kAcceptArmDelay);
    hostScreens.dashboard().acceptRequest();
    waitFor([&] { return host.engine->phase() == SessionPhase::connected; });
    ASSERT_TRUE(bar.connected()) << describe();
    EXPECT_EQ(bar.text(),
              QStringLiteral("Being controlled by Help Desk IT<b> (111 111 111) \u2022 00:00"));
}

// The dashboard's chips call the host agent; when the agent refuses launch at startup, the stored
// value stays.
TEST_F(ViewModelTest, ChipsAskTheHostAgentAndKeepTheStoredValueWhenItRefuses) {
    Screens screens(client);
    auto& vm = screens.dashboard();
    ASSERT_FALSE(vm.launchAtStartup());

    screens.agent.launchAtStartupResult = false;
    runTask(vm.applyLaunchAtStartup(true));
    EXPECT_FALSE(client.settings->launchAtStartup());
    // The agent was still asked; only its answer decides what is stored.
    EXPECT_EQ(screens.agent.calls.last(), QStringLiteral("setLaunchAtStartup(1,1)"));

    screens.agent.launchAtStartupResult = true;
    runTask(vm.applyLaunchAtStartup(true));
    EXPECT_TRUE(client.settings->launchAtStartup());

    runTask(vm.applyRunInBackground(false));
    EXPECT_FALSE(client.settings->runInBackground());
    // Switching run-in-background off sends configureBackgroundService with 0 first and the usual
    // title.
    EXPECT_EQ(screens.agent.calls.last(),
              QStringLiteral("configureBackgroundService(0,Pellory \u2014 111 111 111)"));

    vm.copyId();
    // Copies the ID formatted with spaces.
    EXPECT_EQ(client.clipboard.text(), QStringLiteral("111 111 111"));

    screens.agent.permission = false;
    runTask(vm.checkPermission());
    // checkPermission reads the agent's answer.
    EXPECT_FALSE(vm.permissionGranted());
    screens.agent.permission = true;
    // grantPermission asks the agent, and settle lets the answer arrive.
    vm.grantPermission();
    settle();
    EXPECT_TRUE(screens.agent.calls.contains(QStringLiteral("requestPermission()")));
    EXPECT_TRUE(vm.permissionGranted());
}

// The start-up registration is reconciled with the system: the system's answer is stored, and
// nothing is written when the two are equal.
TEST(LaunchAtStartupTest, TheSystemsAnswerWinsAndAnEqualAnswerWritesNothing) {
    // stored is the preference before load and registered is the system's answer. written says
    // whether the preference and the changed signal must change.
    const struct {
        bool stored;
        bool registered;
        bool written;
    } cases[] = {
        {false, true, true}, {true, false, true}, {false, false, false}, {true, true, false}};
    for (const auto& c : cases) {
        ManualClock clock;
        MemoryPreferencesStore prefs;
        prefs.values.insert(keys::kLaunchAtStartup, c.stored);
        // A fresh store, settings object and clock for each case.
        AppSettings settings(std::make_unique<PreferencesStoreRef>(prefs),
                             std::make_unique<FakeCredentialStore>(), clock);
        runTask(settings.load());
        // A snapshot taken after loading, so only the reconcile's writes differ from it.
        const auto before = prefs.values;
        QSignalSpy notified(&settings, &AppSettings::changed);
        FakeDeskAgent agent;
        agent.registeredAtStartup = c.registered;

        runTask(reconcileLaunchAtStartup(settings, agent));

        // Ends with the system's answer whichever value was stored.
        EXPECT_EQ(settings.launchAtStartup(), c.registered);
        // changed fires only when the value actually changes.
        EXPECT_EQ(notified.count(), c.written ? 1 : 0) << c.stored << c.registered;
        if (c.written) {
            EXPECT_EQ(prefs.values.value(keys::kLaunchAtStartup).toBool(), c.registered);
        } else {
            EXPECT_EQ(prefs.values, before);
        }
        // Only asked; never told the agent anything back.
        EXPECT_EQ(agent.calls, QStringList{QStringLiteral("getLaunchAtStartup()")});
    }
}

}  // namespace
}  // namespace pellory::test
