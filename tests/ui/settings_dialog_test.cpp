// The settings dialog's rules through its view-model over real settings and
// a signaling client registered with the in-memory hub: every validation, what
// is stored, and when the server hears about it.
#include "screen_fixture.h"

namespace pellory::test {
namespace {

// Fixture for the settings-dialog tests. It adds two helpers over ScreensTest. One gives a test
// the dialog's model freshly opened, with the host agent's record of calls emptied. The other
// reads how many times the hub has seen the client register.
class SettingsDialogTest : public ScreensTest {
protected:
    SettingsDialogModel& openDialog(Screens& screens) {
        // Only what saving asks of the host agent.
        settle();
        // Settling before the clear lets work queued by earlier steps, such as a previous save or
        // the screens' start-up, record its agent calls first. Once the record is cleared, it
        // holds only calls made from here on, which the tests compare exactly.
        screens.agent.calls.clear();
        screens.screens.settingsDialog().openDialog();
        // The same model object comes back on each call, so a test may keep the reference across
        // several rounds of opening and saving.
        return screens.screens.settingsDialog();
    }
    // Read before and after a save, the difference tells whether saving registered the desk with
    // the server again. A save that changes nothing the server needs must leave it unchanged.
    int registrations() { return hub.registrations[kClientId]; }
};

// Each case makes one field invalid and leaves the others valid. That case's error must be the
// only one shown, and nothing may be stored or sent to the host agent.
TEST_F(SettingsDialogTest, InvalidFieldsKeepTheDialogOpenAndStoreNothing) {
    Screens screens(client);
    const QString storedUrl = client.settings->signalingUrl();
    const QString storedName = client.settings->deviceName();
    const struct {
        const char* what;
        QString url;
        QString name;
        QString password;
        bool unattended;
        const char* urlError;
        const char* nameError;
        const char* passwordError;
    } cases[] = {
        {"ftp scheme", "ftp://example.org/ws", "Desk", "", false,
         "URL must start with ws:// or wss://", "", ""},
        {"http scheme", "https://example.org/ws", "Desk", "", false,
         "URL must start with ws:// or wss://", "", ""},
        {"empty URL", "  ", "Desk", "", false, "Signaling server URL is required", "", ""},
        {"no host", "ws:///ws", "Desk", "", false, "URL must include a host name", "", ""},
        {"5,000 characters", "ws://example.org/" + QString(4983, QLatin1Char('a')), "Desk", "",
         false, "URL is too long", "", ""},
        {"name of spaces", "ws://hub.test/ws", "    ", "", false, "",
         "Enter a name for this device", ""},
        {"1,000-character name", "ws://hub.test/ws", QString(1000, QLatin1Char('n')), "", false, "",
         "Use at most 64 characters", ""},
        {"one-character password", "ws://hub.test/ws", "Desk", "x", true, "", "",
         "Use at least 8 characters."},
        {"7 characters, unattended off", "ws://hub.test/ws", "Desk", "1234567", false, "", "",
         "Use at least 8 characters."},
        {"unattended without any password", "ws://hub.test/ws", "Desk", "", true, "", "",
         "Set a password to enable unattended access (or turn it off)."},
    };
    for (const auto& c : cases) {
        // Reopened for every case after the cancel that ends the previous one.
        auto& dialog = openDialog(screens);
        dialog.setSignalingUrl(c.url);
        dialog.setDeviceName(c.name);
        dialog.setPassword(c.password);
        dialog.setUnattended(c.unattended);
        // A valid STUN change rides along with each invalid case. Finding it unsaved afterwards
        // shows that one bad field stops the whole save, not just its own field.
        dialog.setStunUrl(QStringLiteral("stun:changed.test:3478"));
        runTask(dialog.saveSettings());
        // A refused save leaves the dialog open so the user can correct the field.
        EXPECT_TRUE(dialog.open()) << c.what;
        EXPECT_EQ(dialog.urlError(), QString::fromUtf8(c.urlError)) << c.what;
        EXPECT_EQ(dialog.nameError(), QString::fromUtf8(c.nameError)) << c.what;
        EXPECT_EQ(dialog.passwordError(), QString::fromUtf8(c.passwordError)) << c.what;
        // Compared with what was stored before the loop, since no case may store anything.
        EXPECT_EQ(client.settings->signalingUrl(), storedUrl) << c.what;
        EXPECT_EQ(client.settings->deviceName(), storedName) << c.what;
        EXPECT_NE(client.settings->stunUrl(), QStringLiteral("stun:changed.test:3478")) << c.what;
        EXPECT_FALSE(client.settings->hasUnattendedPassword()) << c.what;
        // Validation happens before the host agent is asked anything; the record was emptied when
        // the dialog was opened.
        EXPECT_TRUE(screens.agent.calls.isEmpty()) << c.what;
        // Discards the working copy so the next case starts again from the stored settings.
        dialog.cancel();
    }
}

// Password errors come from saving, while the warning is worked out as the fields change. This
// walks both through one dialog with no stored password.
TEST_F(SettingsDialogTest, TypingOrSwitchingClearsThePasswordErrorAndTheWarningFollowsTheSwitch) {
    Screens screens(client);
    auto& dialog = openDialog(screens);
    EXPECT_EQ(dialog.passwordLabel(), QStringLiteral("Set Permanent Unattended Password"));
    EXPECT_EQ(dialog.unattendedStatus(),
              QStringLiteral("Set a permanent password below to allow unattended logins"));
    EXPECT_FALSE(dialog.passwordWarning());
    dialog.setUnattended(true);
    // The warning shows as soon as unattended access is on with no password, before any save.
    EXPECT_TRUE(dialog.passwordWarning());
    runTask(dialog.saveSettings());
    // With the switch on and no password, saving sets the same error the table's unattended case
    // expects.
    EXPECT_FALSE(dialog.passwordError().isEmpty());
    dialog.setPassword(QStringLiteral("a"));
    // Any edit clears the error, even a password too short to pass; the length rule is only
    // checked again at the next save.
    EXPECT_TRUE(dialog.passwordError().isEmpty());
    EXPECT_FALSE(dialog.passwordWarning());
    runTask(dialog.saveSettings());
    // The one-character password now fails the length check.
    EXPECT_FALSE(dialog.passwordError().isEmpty());
    dialog.setUnattended(false);
    // Turning unattended access off also clears the error raised while it was on.
    EXPECT_TRUE(dialog.passwordError().isEmpty());
    // Descriptions follow the working copy.
    dialog.setQualityPreset(QStringLiteral("speed"));
    // Read before saving: the description follows the preset just chosen, not the stored one.
    EXPECT_EQ(dialog.qualityDescription(),
              QStringLiteral("Ultra-fast 60 FPS \u2022 sharp 80% scale \u2022 low latency"));
    dialog.setTouchInputMode(QStringLiteral("touchpad"));
    EXPECT_EQ(
        dialog.touchDescription(),
        QStringLiteral("Direct touch on screen (tap where you point, 2-finger swipe scrolls)"));
}

// Four saves on one dialog, each changing a different group of fields. Each checks what is stored,
// which host-agent calls are made, and whether the server registration or the connection changes.
TEST_F(SettingsDialogTest, SaveStoresEverythingAndTellsTheServerOnlyWhatItNeeds) {
    Screens screens(client);
    // Baseline for the registration counts below.
    const int registeredBefore = registrations();

    // Only STUN/TURN and viewer options: nothing reaches the server.
    auto& dialog = openDialog(screens);
    // The spaces around the STUN URL are trimmed before storing, as the check further down shows.
    dialog.setStunUrl(QStringLiteral(" stun:stun.test:3478 "));
    dialog.setTurnUrl(QStringLiteral("turn:turn.test:3478"));
    dialog.setTurnUser(QStringLiteral("user"));
    dialog.setTurnPass(QStringLiteral("pass"));
    dialog.setQualityPreset(QStringLiteral("quality"));
    dialog.setShowTopBar(false);
    dialog.setLaunchAtStartup(false);
    dialog.setStartMinimized(false);
    runTask(dialog.saveSettings());
    // A successful save closes the dialog.
    EXPECT_FALSE(dialog.open());
    EXPECT_EQ(client.settings->stunUrl(), QStringLiteral("stun:stun.test:3478"));
    EXPECT_EQ(client.settings->turnPass(), QStringLiteral("pass"));
    EXPECT_EQ(client.settings->qualityPreset(), QualityPreset::quality);
    EXPECT_FALSE(client.settings->showTopBar());
    EXPECT_FALSE(client.settings->startMinimized());
    // Even this save ends with both host-agent calls, the background service first and launch at
    // startup second. The record was emptied when the dialog opened, so these are the only calls.
    EXPECT_EQ(
        screens.agent.calls,
        (QStringList{QStringLiteral("configureBackgroundService(1,Pellory \u2014 111 111 111)"),
                     QStringLiteral("setLaunchAtStartup(0,0)")}));
    settle();
    // STUN, TURN and viewer options stay local, so the hub sees no new registration.
    EXPECT_EQ(registrations(), registeredBefore);
    EXPECT_TRUE(client.signaling->isConnected());
    // Baseline: a reconnection opens a new channel, as the URL change at the end shows.
    const int channelsBefore = static_cast<int>(client.channels.size());

    // A new name and unattended access with a password: registered again on
    // the same connection.
    dialog.openDialog();
    // Trimmed on save to "Front Desk".
    dialog.setDeviceName(QStringLiteral("  Front Desk  "));
    dialog.setUnattended(true);
    dialog.setPassword(QStringLiteral("correct horse"));
    // Hashing the password makes this save slow, so the task gets a longer timeout than the
    // others.
    runTask(dialog.saveSettings(), std::chrono::seconds(30));
    settle();
    EXPECT_FALSE(dialog.open()) << dialog.saveError().toStdString();
    EXPECT_EQ(client.settings->deviceName(), QStringLiteral("Front Desk"));
    EXPECT_TRUE(client.settings->unattendedEnabled());
    // The stored hash records which key derivation produced it, here version 2.
    EXPECT_EQ(client.settings->unattendedKdfVersion(), 2);
    // Exactly one new registration, and the unchanged channel count shows it went over the
    // existing connection.
    EXPECT_EQ(registrations(), registeredBefore + 1);
    EXPECT_EQ(static_cast<int>(client.channels.size()), channelsBefore);
    // The password is never kept in the dialog.
    dialog.openDialog();
    // Even after saving with a password, reopening loads an empty password field. The status and
    // label then say a password is stored and that leaving the field blank keeps it.
    EXPECT_TRUE(dialog.password().isEmpty());
    EXPECT_EQ(dialog.unattendedStatus(),
              QStringLiteral("Password configured (PBKDF2 hashed, stored securely)"));
    EXPECT_EQ(dialog.passwordLabel(),
              QStringLiteral("New Unattended Password (leave blank to keep)"));
    // Turning it off needs no password.
    dialog.setUnattended(false);
    runTask(dialog.saveSettings());
    EXPECT_FALSE(dialog.open());
    // Only the switch is stored as off; the hash stays, so turning access on again later would not
    // need a new password.
    EXPECT_FALSE(client.settings->unattendedEnabled());
    EXPECT_TRUE(client.settings->hasUnattendedPassword());

    // A new server URL: a new connection.
    dialog.openDialog();
    // A changed URL is the one edit here that needs a new connection.
    dialog.setSignalingUrl(QStringLiteral("ws://other.test/ws"));
    runTask(dialog.saveSettings());
    settle();
    EXPECT_EQ(client.settings->signalingUrl(), QStringLiteral("ws://other.test/ws"));
    // The stored ws:// URL to another computer was allowed at load; saving
    // the dialog must not take that back.
    EXPECT_TRUE(client.settings->allowUnencryptedSignaling());
    // There are more channels than before the name change: the client connected again to the new
    // URL.
    EXPECT_GT(static_cast<int>(client.channels.size()), channelsBefore);
}

// Table of URL and switch combinations. It checks which warning shows while editing, and whether
// saving stores both values or refuses with the URL error.
TEST_F(SettingsDialogTest, PlainWsToAnotherComputerOnlyWhileUnencryptedSignalingIsAllowed) {
    Screens screens(client);
    const QString refused = QStringLiteral(
        "Use wss:// for a server on another computer, or allow unencrypted signaling");
    const QString urlWarning = QStringLiteral(
        "Unencrypted signaling: this desk's key and sign-ins can be read on the network");
    const QString switchWarning = QStringLiteral(
        "A ws:// server on another computer will be accepted. Everything sent to it, including "
        "this desk's key, can be read on the network; use it only on a network you trust.");
    const struct {
        const char* url;
        bool allow;
        const char* urlError;
        QString warning;
        bool saved;
    } cases[] = {
        {"ws://other.test/ws", false, "", "", false},
        {"ws://other.test/ws", true, "", urlWarning, true},
        {"ws://10.1.2.3:8080/ws", true, "", urlWarning, true},
        {"wss://secure.test/ws", true, "", switchWarning, true},
        {"wss://secure.test/ws", false, "", "", true},
        {"ws://127.0.0.1:8080/ws", false, "", "", true},
        {"ws://localhost:8080/ws", true, "", switchWarning, true},
    };
    for (const auto& c : cases) {
        auto& dialog = openDialog(screens);
        // Read at the start of each case, because earlier cases save and change what is stored.
        const QString storedUrl = client.settings->signalingUrl();
        const bool storedAllow = client.settings->allowUnencryptedSignaling();
        dialog.setSignalingUrl(QString::fromUtf8(c.url));
        dialog.setAllowUnencryptedSignaling(c.allow);
        // The warning is worked out from the working copy as it is edited, before any save.
        EXPECT_EQ(dialog.unencryptedWarning(), c.warning) << c.url << " " << c.allow;
        runTask(dialog.saveSettings());
        settle();
        const QString expectedError = c.saved ? QString() : refused;
        EXPECT_EQ(dialog.urlError(), expectedError) << c.url << " " << c.allow;
        EXPECT_EQ(dialog.open(), !c.saved) << c.url << " " << c.allow;
        EXPECT_EQ(client.settings->signalingUrl(), c.saved ? QString::fromUtf8(c.url) : storedUrl)
            << c.url << " " << c.allow;
        // On success the switch is stored with the URL; a refused save keeps the earlier value as
        // well.
        EXPECT_EQ(client.settings->allowUnencryptedSignaling(), c.saved ? c.allow : storedAllow)
            << c.url << " " << c.allow;
        // Only the refused case leaves the dialog open; every other save has closed it.
        if (dialog.open()) dialog.cancel();
    }
    // Turning the switch back on clears a refusal it caused.
    auto& dialog = openDialog(screens);
    dialog.setSignalingUrl(QStringLiteral("ws://other.test/ws"));
    dialog.setAllowUnencryptedSignaling(false);
    runTask(dialog.saveSettings());
    EXPECT_EQ(dialog.urlError(), refused);
    dialog.setAllowUnencryptedSignaling(true);
    // The error clears as soon as the switch changes, without saving again.
    EXPECT_TRUE(dialog.urlError().isEmpty());
}

// Sets and then removes the unattended password, checking that its key leaves the keychain and
// every preference. It also checks how removal behaves when the keychain fails.
TEST_F(SettingsDialogTest, RemovingThePasswordDeletesItsKeyEverywhereAndTurnsAccessOff) {
    Screens screens(client);
    const QString keyName = keys::kUnattendedKey;
    // Lists each place a trace of the password is kept: the keychain entry first, then each
    // preference key in the order given, including the fallback copy. Tests compare the whole
    // list, so the order matters.
    const auto storedAnywhere = [&] {
        QStringList where;
        if (client.credentials->values.contains(keyName)) where << QStringLiteral("keychain");
        for (const auto& pref : {keys::kUnattendedKey, keys::kUnattendedSalt, keys::kUnattendedKdf,
                                 keys::kUnattendedIter, SecureSecretStore::fallbackKey(keyName)}) {
            if (client.preferences->values.contains(pref)) where << pref;
        }
        return where;
    };
    // Stores a password through the dialog and checks that unattended access is active. Used once
    // at the start, and again after the removal to set up the failing case.
    const auto setPassword = [&] {
        auto& dialog = openDialog(screens);
        // No password is stored whenever this helper runs, so there is nothing to remove yet.
        EXPECT_FALSE(dialog.canRemovePassword());
        dialog.setUnattended(true);
        dialog.setPassword(QStringLiteral("correct horse"));
        runTask(dialog.saveSettings(), std::chrono::seconds(30));
        settle();
        ASSERT_FALSE(dialog.open()) << dialog.saveError().toStdString();
        ASSERT_TRUE(client.settings->unattendedActive());
    };
    setPassword();
    // With a working keychain the key sits only there. Salt, KDF and iteration count go to
    // preferences, and neither the key nor its fallback copy does.
    EXPECT_EQ(storedAnywhere(), (QStringList{QStringLiteral("keychain"), keys::kUnattendedSalt,
                                             keys::kUnattendedKdf, keys::kUnattendedIter}));

    auto& dialog = openDialog(screens);
    EXPECT_TRUE(dialog.canRemovePassword());
    dialog.setPassword(QStringLiteral("typed then dropped"));
    // Checking removal clears the typed password and turns the switch off in the working copy.
    dialog.setRemovePassword(true);
    // Removing takes the typed password and the switch with it.
    EXPECT_TRUE(dialog.password().isEmpty());
    EXPECT_FALSE(dialog.unattended());
    // Switched on again, there would be no password left.
    dialog.setUnattended(true);
    EXPECT_TRUE(dialog.passwordWarning());
    // Asking for access while removing the password is refused like any switch without a password,
    // and the stored password stays active.
    runTask(dialog.saveSettings());
    EXPECT_TRUE(dialog.open());
    EXPECT_EQ(dialog.passwordError(),
              QStringLiteral("Set a password to enable unattended access (or turn it off)."));
    EXPECT_TRUE(client.settings->unattendedActive());

    const int registeredBefore = registrations();
    // With the switch off, the removal can be saved.
    dialog.setUnattended(false);
    runTask(dialog.saveSettings());
    settle();
    EXPECT_FALSE(dialog.open()) << dialog.saveError().toStdString();
    EXPECT_FALSE(client.settings->hasUnattendedPassword());
    EXPECT_FALSE(client.settings->unattendedEnabled());
    // Nothing is left in the keychain or preferences; the join prints any leftovers on failure.
    EXPECT_TRUE(storedAnywhere().isEmpty()) << storedAnywhere().join(u' ').toStdString();
    // The switch is written as false, not deleted.
    EXPECT_EQ(client.preferences->values.value(keys::kUnattendedEnabled), QVariant(false));
    // The credential store's record shows the key was removed by name.
    EXPECT_TRUE(client.credentials->calls.contains(QStringLiteral("remove:") + keyName));
    // The server hears that unattended access is off.
    EXPECT_EQ(registrations(), registeredBefore + 1);
    dialog.openDialog();
    // After removal, both the option and its check start off on reopen.
    EXPECT_FALSE(dialog.canRemovePassword());
    EXPECT_FALSE(dialog.removePassword());
    EXPECT_EQ(dialog.unattendedStatus(),
              QStringLiteral("Set a permanent password below to allow unattended logins"));
    dialog.cancel();

    // A keychain that fails the removal: what is local is forgotten, and the
    // user is told that the keychain's copy may remain.
    setPassword();
    // From here every keychain call fails, including the removal.
    client.credentials->mode = FakeCredentialStore::Mode::fails;
    auto& again = openDialog(screens);
    again.setRemovePassword(true);
    runTask(again.saveSettings());
    // The save reports the keychain failure and stays open, yet the local part of the removal has
    // already happened.
    EXPECT_TRUE(again.open());
    EXPECT_EQ(again.saveError(),
              QStringLiteral("Could not save settings: Unattended access is off, but the system "
                             "keychain did not confirm that the password's key was deleted"));
    EXPECT_FALSE(client.settings->unattendedActive());
    EXPECT_FALSE(client.settings->hasUnattendedPassword());
    // Only the keychain's copy is left; salt, KDF and iteration count are gone from preferences.
    EXPECT_EQ(storedAnywhere(), QStringList{QStringLiteral("keychain")});
}

// Two host-agent refusals. A failing background-service call blocks the save, while a refused
// start-up registration still saves and keeps the system's value.
TEST_F(SettingsDialogTest, HostAgentFailuresAreShownAndARefusedStartupKeepsTheSystemsValue) {
    Screens screens(client);
    auto& dialog = openDialog(screens);
    // Makes the background-service call fail with this text.
    screens.agent.failConfigure = QStringLiteral("tray unavailable");
    dialog.setDeviceName(QStringLiteral("Renamed"));
    runTask(dialog.saveSettings());
    EXPECT_TRUE(dialog.open());
    // The saving flag is cleared after the failure, so the user can try again.
    EXPECT_FALSE(dialog.saving());
    EXPECT_EQ(dialog.saveError(), QStringLiteral("Could not save settings: tray unavailable"));
    // The rename is not stored when the agent call fails.
    EXPECT_NE(client.settings->deviceName(), QStringLiteral("Renamed"));

    screens.agent.failConfigure.clear();
    screens.agent.launchAtStartupResult = false;
    dialog.setLaunchAtStartup(true);
    runTask(dialog.saveSettings());
    // A start-up registration refused by the system is not an error. The dialog closes, and the
    // rename left in the working copy from the failed attempt is stored.
    EXPECT_FALSE(dialog.open());
    EXPECT_TRUE(dialog.saveError().isEmpty());
    EXPECT_EQ(client.settings->deviceName(), QStringLiteral("Renamed"));
    // The stored value follows the system's answer, not the switch the user turned on.
    EXPECT_FALSE(client.settings->launchAtStartup());
}

// The same dialog through the loaded QML: opened from the dashboard's button, with its fields
// bound to the model, and cancel storing nothing.
TEST_F(SettingsDialogTest, DialogLoadsOverTheDashboardAndCancelStoresNothing) {
    Screens screens(client);
    // errors holds the QML load errors, printed if the load fails.
    ASSERT_TRUE(screens.load()) << screens.errors.toStdString();
    click(screens.find("settingsButton"));
    settle();
    auto* dialog = screens.find("settingsDialog");
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->property("visible").toBool());
    auto* name = screens.find("deviceNameField");
    ASSERT_TRUE(name);
    // The field is filled from the stored name when the dialog opens.
    EXPECT_EQ(name->property("text").toString(), QStringLiteral("Client Desk"));
    // The start-minimized switch hides while start-with-system is off.
    EXPECT_FALSE(screens.screens.settingsDialog().launchAtStartup());
    EXPECT_FALSE(screens.visible("startMinimizedSwitch"));
    // The desk's ws:// server was allowed at load: the switch shows it, with
    // its warning; switched off, the warning goes.
    auto* allow = screens.find("allowUnencryptedSwitch");
    ASSERT_TRUE(allow);
    EXPECT_TRUE(allow->property("checked").toBool());
    EXPECT_TRUE(screens.visible("unencryptedWarning"));
    EXPECT_EQ(
        screens.textOf("unencryptedWarning"),
        QStringLiteral(
            "Unencrypted signaling: this desk's key and sign-ins can be read on the network"));
    // Setting the property and invoking toggled does what a user's click would, so the model hears
    // the change through the QML handler.
    allow->setProperty("checked", false);
    QMetaObject::invokeMethod(allow, "toggled");
    EXPECT_FALSE(screens.screens.settingsDialog().allowUnencryptedSignaling());
    EXPECT_FALSE(screens.visible("unencryptedWarning"));
    // Nothing to remove without a stored password.
    EXPECT_FALSE(screens.visible("removePasswordCheck"));
    // Changed through the model; cancelling must drop it together with the switch change above.
    screens.screens.settingsDialog().setDeviceName(QStringLiteral("Not stored"));
    click(screens.find("settingsCancelButton"));
    settle();
    // Waits for the item to become hidden before checking its visible property.
    waitUntilHidden(dialog);
    EXPECT_FALSE(dialog->property("visible").toBool());
    EXPECT_EQ(client.settings->deviceName(), QStringLiteral("Client Desk"));
    // Cancel discarded the switch turned off in the dialog.
    EXPECT_TRUE(client.settings->allowUnencryptedSignaling());

    // With a stored password the dialog offers its removal, which disables
    // the password field.
    runTask(client.settings->setUnattendedPassword(QStringLiteral("correct horse"), true),
            std::chrono::seconds(30));
    // The password was stored directly in settings; reopening the dialog must reflect it.
    click(screens.find("settingsButton"));
    settle();
    auto* remove = screens.find("removePasswordCheck");
    ASSERT_TRUE(remove);
    EXPECT_TRUE(remove->property("visible").toBool());
    // The password field stays enabled until removal is checked.
    EXPECT_TRUE(screens.find("unattendedPasswordField")->property("enabled").toBool());
    remove->setProperty("checked", true);
    QMetaObject::invokeMethod(remove, "toggled");
    EXPECT_TRUE(screens.screens.settingsDialog().removePassword());
    EXPECT_FALSE(screens.find("unattendedPasswordField")->property("enabled").toBool());
    // The unattended switch unchecks with removal, as in the model test above.
    EXPECT_FALSE(screens.find("unattendedSwitch")->property("checked").toBool());
    click(screens.find("settingsCancelButton"));
    settle();
    // Cancel keeps the stored password and the access it enables.
    EXPECT_TRUE(client.settings->unattendedActive());
}

}  // namespace
}  // namespace pellory::test
