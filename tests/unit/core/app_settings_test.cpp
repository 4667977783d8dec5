/*
 * Tests for AppSettings: built-in defaults, reading and migrating stored preferences, creating and
 * guarding the device identity, the saved-desk address book, presence, ICE server lists, and
 * persistence through a real INI file. SettingsTest gives each AppSettings reference wrappers to
 * an in-memory preferences store, a fake credential store and a manual clock that the fixture
 * owns, so a fresh object built later reads what an earlier one stored. Every changed signal bumps
 * a counter that the tests compare against. Asynchronous operations are run to completion with
 * runTask, or stepped with TaskProbe while the clock advances when a store may hang.
 * IniSettingsTest swaps in QSettingsPreferencesStore over a file in a temporary directory and
 * inspects its raw text and permission bits.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QMetaProperty>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "core/app_settings.h"
#include "core/credentials.h"
#include "core/qsettings_preferences_store.h"
#include "core/server_config.h"
#include "fake_credential_store.h"
#include "log_capture.h"
#include "manual_clock.h"
#include "memory_preferences_store.h"
#include "run_task.h"

using namespace pellory;
using namespace std::chrono_literals;
using pellory::test::CredentialStoreRef;
using pellory::test::FakeCredentialStore;
using pellory::test::ManualClock;
using pellory::test::MemoryPreferencesStore;
using pellory::test::PreferencesStoreRef;
using pellory::test::runTask;
using json = nlohmann::ordered_json;

namespace {

// The file's permission bits, e.g. 0600.
int modeOf(const QString& path) {
    // The zero-initialised struct is read only after stat succeeds; on failure, such as a missing
    // file, -1 comes back, so a comparison with 0600 fails instead of passing by chance.
    struct stat st {};
    if (::stat(path.toLocal8Bit().constData(), &st) != 0) return -1;
    // Masking with 0777 keeps only the read, write and execute bits for owner, group and others,
    // dropping the file-type and setuid bits, so an owner-only regular file yields exactly 0600.
    return static_cast<int>(st.st_mode & 0777);
}

// A settings object over stores the fixture owns, so a second, fresh object
// sees what the first one stored.
class SettingsTest : public ::testing::Test {
protected:
    // Each object gets wrappers around the fixture's stores rather than the stores themselves, so
    // the stores outlive any one settings object. The changed signal is counted for every object
    // made here.
    std::unique_ptr<AppSettings> makeSettings() {
        auto s =
            std::make_unique<AppSettings>(std::make_unique<PreferencesStoreRef>(prefs),
                                          std::make_unique<CredentialStoreRef>(keyring), clock);
        QObject::connect(s.get(), &AppSettings::changed, [this] { ++notifications; });
        return s;
    }
    // The counter is reset after load so that tests count only the notifications caused by their
    // own operations, not the one that load itself emits.
    std::unique_ptr<AppSettings> loaded() {
        auto s = makeSettings();
        runTask(s->load());
        notifications = 0;
        return s;
    }
    // Builds a desk with just an ID and an alias; every other member keeps SavedDesk's defaults.
    SavedDesk desk(QString id, QString alias = "Desk") {
        SavedDesk d;
        d.deviceId = id;
        d.alias = alias;
        return d;
    }

    // Time moves only when a test calls advance, which lets a hanging keychain read reach its
    // timeout without real waiting.
    ManualClock clock;
    // Tests read and write its values map directly to seed stored preferences and check what was
    // written.
    MemoryPreferencesStore prefs;
    // Besides its values, the fake exposes mode, failNext and a calls log that the tests set or
    // inspect.
    FakeCredentialStore keyring;
    int notifications = 0;
};

// Before load nothing is read from the stores, so each getter returns its built-in default and the
// device ID is still empty.
TEST_F(SettingsTest, InitialValuesBeforeLoad) {
    auto s = makeSettings();
    EXPECT_EQ(s->deviceId(), "");
    EXPECT_EQ(s->deviceName(), "Pellory Device");
    EXPECT_EQ(s->signalingUrl(), resolveDefaultSignalingUrl());
    EXPECT_EQ(s->qualityPreset(), QualityPreset::balanced);
    EXPECT_EQ(s->unattendedKdfVersion(), 1);
    EXPECT_EQ(s->unattendedIterations(), 100000);
    EXPECT_DOUBLE_EQ(s->scrollBarX(), 1.0);
    EXPECT_DOUBLE_EQ(s->scrollBarY(), 0.5);
    EXPECT_TRUE(s->runInBackground());
    EXPECT_TRUE(s->startMinimized());
    EXPECT_FALSE(s->launchAtStartup());
}

// A first load with empty stores creates the identity: a nine-digit ID without a leading zero goes
// to the preferences, and a 64-character lowercase hex secret goes only to the keychain. Exactly
// one change notification covers all of it. The platform-based default name is used but not
// stored.
TEST_F(SettingsTest, FirstLoadCreatesIdentityAndNotifiesOnce) {
    auto s = makeSettings();
    runTask(s->load());
    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(QRegularExpression("^[1-9][0-9]{8}$").match(s->deviceId()).hasMatch());
    EXPECT_EQ(prefs.values.value("pel_device_id").toString(), s->deviceId());
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(s->deviceSecret()).hasMatch());
    EXPECT_EQ(keyring.values.value("pel_device_secret"), s->deviceSecret());
    EXPECT_EQ(s->deviceName(), "Pellory (LINUX)");
    EXPECT_FALSE(prefs.values.contains("pel_device_name"));  // not written back
    EXPECT_TRUE(s->savedDesks().empty());
    // Nothing secret lands in the plain preferences.
    for (auto it = prefs.values.cbegin(); it != prefs.values.cend(); ++it) {
        // Every stored preference value is scanned for the secret text, and the failing key is
        // named in the message.
        EXPECT_FALSE(it.value().toString().contains(s->deviceSecret())) << it.key().toStdString();
    }
}

// Each case stores one raw value and checks how load reads it. Unknown presets fall back to
// balanced, older names map to the current ones, and scroll positions are clamped into 0 to 1, so
// 3.0 reads as 1.0 and -0.5 as 0.0, while unparsable text gives the default. An empty stored ID
// makes load generate a fresh nine-character one.
TEST_F(SettingsTest, StoredPreferencesAreReadWithMigrationsAndClamping) {
    struct Case {
        QString key;
        QVariant stored;
        std::function<void(const AppSettings&)> check;
    };
    const Case cases[] = {
        {"pel_quality_preset", "high",
         [](auto& s) { EXPECT_EQ(s.qualityPreset(), QualityPreset::quality); }},
        {"pel_quality_preset", "low",
         [](auto& s) { EXPECT_EQ(s.qualityPreset(), QualityPreset::speed); }},
        {"pel_quality_preset", "ultra",
         [](auto& s) { EXPECT_EQ(s.qualityPreset(), QualityPreset::balanced); }},
        {"pel_touch_input_mode", "direct",
         [](auto& s) { EXPECT_EQ(s.touchInputMode(), TouchInputMode::touchpad); }},
        {"pel_touch_input_mode", "touch",
         [](auto& s) { EXPECT_EQ(s.touchInputMode(), TouchInputMode::touchpad); }},
        {"pel_touch_input_mode", "mouse",
         [](auto& s) { EXPECT_EQ(s.touchInputMode(), TouchInputMode::trackpad); }},
        {"pel_scroll_bar_x", 3.0, [](auto& s) { EXPECT_DOUBLE_EQ(s.scrollBarX(), 1.0); }},
        {"pel_scroll_bar_y", -0.5, [](auto& s) { EXPECT_DOUBLE_EQ(s.scrollBarY(), 0.0); }},
        {"pel_scroll_bar_y", "nan", [](auto& s) { EXPECT_DOUBLE_EQ(s.scrollBarY(), 0.5); }},
        {"pel_unattended_kdf", "pbkdf2-sha256",
         [](auto& s) { EXPECT_EQ(s.unattendedKdfVersion(), 2); }},
        {"pel_unattended_kdf", "sha256", [](auto& s) { EXPECT_EQ(s.unattendedKdfVersion(), 1); }},
        {"pel_unattended_iter", "250000",
         [](auto& s) { EXPECT_EQ(s.unattendedIterations(), 250000); }},
        {"pel_unattended_iter", "lots",
         [](auto& s) { EXPECT_EQ(s.unattendedIterations(), 100000); }},
        {"pel_show_top_bar", "false", [](auto& s) { EXPECT_FALSE(s.showTopBar()); }},
        {"pel_show_top_bar", "maybe", [](auto& s) { EXPECT_TRUE(s.showTopBar()); }},
        {"pel_device_id", "123 456 789", [](auto& s) { EXPECT_EQ(s.deviceId(), "123 456 789"); }},
        {"pel_device_id", "", [](auto& s) { EXPECT_EQ(s.deviceId().size(), 9); }},
    };
    // Clearing the preferences before each case ensures only the one key under test is present;
    // the keychain is not cleared, so the secret from the first case carries over.
    for (const auto& c : cases) {
        prefs.values.clear();
        prefs.values.insert(c.key, c.stored);
        auto s = loaded();
        // Labels any failing expectation below with the key and the stored value.
        SCOPED_TRACE(c.key.toStdString() + "=" + c.stored.toString().toStdString());
        c.check(*s);
    }
}

// A secret of 64 uppercase characters fails the lowercase-hex rule, so load replaces it and writes
// the replacement to the keychain. The second load reads that replacement back unchanged, showing
// it is not regenerated on every start.
TEST_F(SettingsTest, UpperCaseDeviceSecretIsReplaced) {
    const QString upper(64, QChar('A'));
    keyring.values.insert("pel_device_secret", upper);
    auto s = loaded();
    EXPECT_NE(s->deviceSecret(), upper);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(s->deviceSecret()).hasMatch());
    EXPECT_EQ(keyring.values.value("pel_device_secret"), s->deviceSecret());
    auto again = loaded();
    EXPECT_EQ(again->deviceSecret(), s->deviceSecret());
}

// Regeneration replaces both halves of the identity, persists each in its own store and emits a
// single notification for the pair.
TEST_F(SettingsTest, RegenerateIdentityStoresNewIdAndSecret) {
    auto s = loaded();
    const QString id = s->deviceId(), secret = s->deviceSecret();
    runTask(s->regenerateIdentity());
    EXPECT_NE(s->deviceId(), id);
    EXPECT_NE(s->deviceSecret(), secret);
    EXPECT_EQ(prefs.values.value("pel_device_id").toString(), s->deviceId());
    EXPECT_EQ(keyring.values.value("pel_device_secret"), s->deviceSecret());
    EXPECT_EQ(notifications, 1);
}

// A failed or silent keychain at start-up is not "no secret": the desk keeps
// its ID and registers only once its own secret is read again. Only a desk
// without an ID of its own (the first run) may make a secret without one.
TEST_F(SettingsTest, AnUnreadableDeviceSecretIsNeverReplacedAtLoad) {
    using Mode = FakeCredentialStore::Mode;
    // old means the secret already in the keychain is read; none means the object holds no secret
    // after load; fresh means a newly generated one.
    enum class Expect { old, none, fresh };
    // storedId seeds a device ID in the preferences; mode and failNext set how the fake keychain
    // behaves; warnings lists the expected warnings in order.
    struct Case {
        const char* name;
        bool storedId;
        Mode mode;
        int failNext;
        Expect secret;
        std::vector<SettingsWarning> warnings;
    };
    const auto plain = SettingsWarning::secretsInPlainFile;
    const auto unreadable = SettingsWarning::deviceSecretUnreadable;
    // A keychain that fails or hangs leaves no secret and both warnings. One that answers on the
    // third try still leaves fallback mode on. A first run may create a secret despite failures,
    // and an empty but working keychain creates one without warnings.
    const Case cases[] = {
        {"keychain fails", true, Mode::fails, 0, Expect::none, {plain, unreadable}},
        {"keychain never answers", true, Mode::hangs, 0, Expect::none, {plain, unreadable}},
        {"keychain answers the third time", true, Mode::works, 3, Expect::old, {plain}},
        {"first run, keychain fails", false, Mode::fails, 0, Expect::fresh, {plain}},
        {"keychain holds no secret", true, Mode::works, 0, Expect::fresh, {}},
    };
    // A secret that is already valid, so a fresh one can be told apart by being different.
    const QString oldSecret(64, QChar('b'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prefs.values.clear();
        // A new fake per case stops mode, failNext and the calls log from leaking into the next
        // case.
        keyring = FakeCredentialStore{};
        if (c.storedId) prefs.values.insert("pel_device_id", "123456789");
        // Fresh cases leave the keychain empty, so any secret they end up with must have been
        // generated.
        if (c.secret != Expect::fresh) keyring.values.insert("pel_device_secret", oldSecret);
        keyring.mode = c.mode;
        keyring.failNext = c.failNext;

        test::LogCapture log;
        auto s = makeSettings();
        int warningSignals = 0;
        QObject::connect(s.get(), &AppSettings::warningsChanged, [&] { ++warningSignals; });
        // The probe starts load without blocking; the loop advances the clock one second at a
        // time, up to 120 seconds, so a hanging keychain read can reach its timeout. The assert
        // fails if load still has not finished.
        test::TaskProbe<void> load(s->load());
        for (int i = 0; i < 120 && !load.done(); ++i) clock.advance(1s);
        ASSERT_TRUE(load.done());
        load.get();

        if (c.storedId) {
            EXPECT_EQ(s->deviceId(), "123456789");
        }
        // The warning list, the QML warnings property and the warningsChanged count must all
        // agree, so each warning is raised with its own signal.
        EXPECT_EQ(s->warnings(), c.warnings);
        EXPECT_EQ(s->property("warnings").toStringList().size(), int(c.warnings.size()));
        EXPECT_EQ(warningSignals, int(c.warnings.size()));
        switch (c.secret) {
            case Expect::old:
                EXPECT_EQ(s->deviceSecret(), oldSecret);
                break;
            // With no readable secret nothing may be written: no keychain write, no fallback
            // preference, and the old value in the keychain stays intact.
            case Expect::none:
                EXPECT_FALSE(s->hasDeviceSecret());
                EXPECT_FALSE(keyring.calls.contains("write:pel_device_secret"));
                EXPECT_FALSE(prefs.values.contains("pel_secret_fallback_pel_device_secret"));
                EXPECT_EQ(keyring.values.value("pel_device_secret"), oldSecret);
                break;
            case Expect::fresh:
                EXPECT_TRUE(
                    QRegularExpression("^[0-9a-f]{64}$").match(s->deviceSecret()).hasMatch());
                EXPECT_NE(s->deviceSecret(), oldSecret);
                break;
        }
        // No log line may contain the old secret or, when one is held, the current secret.
        for (const QString& line : log.lines) {
            EXPECT_FALSE(line.contains(oldSecret)) << line.toStdString();
            if (s->hasDeviceSecret()) {
                EXPECT_FALSE(line.contains(s->deviceSecret()));
            }
        }
    }
}

// Load finishes within ten clock seconds with no secret held, because the keychain fails. While it
// keeps failing, retryDeviceSecret returns false and writes nothing. Once it works, the retry
// reads the old secret, keeps the ID, notifies once and still writes nothing to the keychain.
TEST_F(SettingsTest, TheDeviceSecretIsReadOnceTheKeychainAnswersAgain) {
    const QString oldSecret(64, QChar('c'));
    prefs.values.insert("pel_device_id", "123 456 789");
    keyring.values.insert("pel_device_secret", oldSecret);
    keyring.mode = FakeCredentialStore::Mode::fails;
    auto s = makeSettings();
    test::TaskProbe<void> load(s->load());
    clock.advance(10s);
    ASSERT_TRUE(load.done());
    ASSERT_FALSE(s->hasDeviceSecret());

    // Still failing: nothing changes, nothing is written.
    EXPECT_FALSE(runTask(s->retryDeviceSecret()));
    EXPECT_FALSE(s->hasDeviceSecret());
    EXPECT_FALSE(keyring.calls.contains("write:pel_device_secret"));

    keyring.mode = FakeCredentialStore::Mode::works;
    notifications = 0;
    EXPECT_TRUE(runTask(s->retryDeviceSecret()));
    EXPECT_EQ(s->deviceSecret(), oldSecret);
    EXPECT_EQ(s->deviceId(), "123 456 789");
    EXPECT_EQ(notifications, 1);
    // The run stays in fallback mode, so that warning stays.
    EXPECT_EQ(s->warnings(), std::vector<SettingsWarning>{SettingsWarning::secretsInPlainFile});
    EXPECT_FALSE(keyring.calls.contains("write:pel_device_secret"));
}

// Text fields carry surrounding spaces so that tests can check that updateServerConfig trims them;
// the boolean fields differ from the defaults so that stores of them are visible.
ServerConfigUpdate sampleConfig() {
    return ServerConfigUpdate{
        .deviceName = "  Office PC ",
        .signalingUrl = " wss://signal.example.com/ws ",
        .stunUrl = "stun:stun.example.com:19302",
        .turnUrl = "turn:turn.example.com:3478",
        .turnUser = " alice ",
        .turnPass = " hunter2 ",
        .qualityPreset = QualityPreset::quality,
        .showRemoteCursor = true,
        .touchInputMode = TouchInputMode::touchpad,
        .showTopBar = false,
        .showBottomBar = true,
        .showScrollBar = false,
        .runInBackground = false,
        .launchAtStartup = true,
        .startMinimized = false,
        .adaptMobileResolution = true,
    };
}

// A ws:// URL to another computer stored before it needed the setting keeps
// working: the setting is switched on for it and the user is told once.
TEST_F(SettingsTest, AStoredUnencryptedUrlKeepsWorkingWithAOneTimeWarning) {
    // An unset url means the built-in default is used; an unset allowStored means the setting was
    // never stored. allowed and warned are the expected results after load.
    struct Case {
        const char* name;
        std::optional<QString> url;
        std::optional<bool> allowStored;
        bool allowed;
        bool warned;
    };
    const Case cases[] = {
        {"remote ws:// from before", "ws://signal.example.com/ws", std::nullopt, true, true},
        {"remote ws://, setting off", "ws://signal.example.com/ws", false, false, false},
        {"remote ws://, setting on", "ws://signal.example.com/ws", true, true, false},
        {"loopback ws://", "ws://127.0.0.1:8787/ws", std::nullopt, false, false},
        {"wss://", "wss://signal.example.com/ws", std::nullopt, false, false},
        {"built-in default", std::nullopt, std::nullopt, false, false},
    };
    const std::vector<SettingsWarning> kept{SettingsWarning::unencryptedSignalingKept};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prefs.values.clear();
        if (c.url) prefs.values.insert("pel_signaling_url", *c.url);
        if (c.allowStored) prefs.values.insert("pel_allow_unencrypted_signaling", *c.allowStored);
        auto s = loaded();
        EXPECT_EQ(s->allowUnencryptedSignaling(), c.allowed);
        EXPECT_EQ(s->property("allowUnencryptedSignaling").toBool(), c.allowed);
        EXPECT_EQ(s->warnings(), c.warned ? kept : std::vector<SettingsWarning>{});
        // Without a stored choice, the URL load read must pass validation under the setting load
        // chose; a nullopt result means it is accepted.
        if (!c.allowStored) {
            EXPECT_EQ(validateSignalingUrl(s->signalingUrl(), s->allowUnencryptedSignaling()),
                      std::nullopt)
                << "a URL that worked before still works";
        }
        // Once only: the next start finds the setting stored.
        auto again = loaded();
        EXPECT_EQ(again->allowUnencryptedSignaling(), c.allowed);
        EXPECT_TRUE(again->warnings().empty());
    }

    // The dialog's choice is stored like every other setting.
    auto s = loaded();
    auto config = sampleConfig();
    config.signalingUrl = "ws://10.0.0.5:8787/ws";
    config.allowUnencryptedSignaling = false;
    runTask(s->updateServerConfig(config));
    EXPECT_FALSE(loaded()->allowUnencryptedSignaling());
    config.allowUnencryptedSignaling = true;
    runTask(s->updateServerConfig(config));
    EXPECT_TRUE(loaded()->allowUnencryptedSignaling());
    EXPECT_TRUE(loaded()->warnings().empty());
}

// A TURN password found in the plain preferences is read at load. updateServerConfig then trims
// every text field, moves the password to the keychain and removes the plain copy. It rewrites the
// older preset name under its current name and stores booleans as boolean values, all with a
// single notification.
TEST_F(SettingsTest, UpdateServerConfigTrimsStoresAndMovesTheTurnPasswordToTheSecureStore) {
    prefs.values.insert("pel_turn_pass", "legacy");
    prefs.values.insert("pel_quality_preset", "high");
    auto s = loaded();
    EXPECT_EQ(s->turnPass(), "legacy");  // read from the older layout
    runTask(s->updateServerConfig(sampleConfig()));
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(s->deviceName(), "Office PC");
    EXPECT_EQ(s->signalingUrl(), "wss://signal.example.com/ws");
    EXPECT_EQ(s->turnUser(), "alice");
    EXPECT_EQ(s->turnPass(), "hunter2");
    EXPECT_EQ(keyring.values.value("pel_turn_pass"), "hunter2");
    EXPECT_FALSE(prefs.values.contains("pel_turn_pass"));
    EXPECT_EQ(prefs.values.value("pel_quality_preset").toString(), "quality");
    EXPECT_EQ(prefs.values.value("pel_touch_input_mode").toString(), "touchpad");
    EXPECT_EQ(prefs.values.value("pel_launch_at_startup"), QVariant(true));

    // An empty (after trimming) name keeps the previous one.
    auto blankName = sampleConfig();
    blankName.deviceName = "   ";
    runTask(s->updateServerConfig(blankName));
    EXPECT_EQ(s->deviceName(), "Office PC");
}

// Values read through the QObject property system must match the C++ getters after an update;
// enums are exposed as their string names.
TEST_F(SettingsTest, QmlPropertiesFollowTheFieldsAndNotify) {
    auto s = loaded();
    QObject& object = *s;
    runTask(s->updateServerConfig(sampleConfig()));
    EXPECT_EQ(object.property("deviceName").toString(), "Office PC");
    EXPECT_EQ(object.property("formattedDeviceId").toString(), s->formattedDeviceId());
    EXPECT_EQ(object.property("qualityPreset").toString(), "quality");
    EXPECT_EQ(object.property("touchInputMode").toString(), "touchpad");
    EXPECT_EQ(object.property("launchAtStartup").toBool(), true);
    // The passwords and the device secret are not declared properties, so property() returns an
    // invalid QVariant for them.
    EXPECT_FALSE(object.property("turnPass").isValid());  // secrets stay in C++
    EXPECT_FALSE(object.property("deviceSecret").isValid());
    const QMetaObject* meta = object.metaObject();
    // Warnings change apart from the operations, with their own signal.
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QByteArray expected =
            meta->property(i).name() == QByteArray("warnings") ? "warningsChanged" : "changed";
        EXPECT_EQ(meta->property(i).notifySignal().name(), expected) << meta->property(i).name();
    }
}

// Each of the nine setters stores its value under its own key and emits one notification.
TEST_F(SettingsTest, SingleSettersStoreAndNotify) {
    auto s = loaded();
    runTask(s->setQualityPreset(QualityPreset::speed));
    runTask(s->setTouchInputMode(TouchInputMode::touchpad));
    runTask(s->setShowRemoteCursor(true));
    runTask(s->setAdaptMobileResolution(true));
    runTask(s->setShowTopBar(false));
    runTask(s->setShowBottomBar(false));
    runTask(s->setShowScrollBar(false));
    runTask(s->setLaunchAtStartup(true));
    runTask(s->setRunInBackground(false));
    EXPECT_EQ(notifications, 9);
    EXPECT_EQ(prefs.values.value("pel_quality_preset").toString(), "speed");
    EXPECT_EQ(prefs.values.value("pel_touch_input_mode").toString(), "touchpad");
    for (const char* key :
         {"pel_show_remote_cursor", "pel_adapt_mobile_resolution", "pel_launch_at_startup"}) {
        EXPECT_EQ(prefs.values.value(key), QVariant(true)) << key;
    }
    for (const char* key : {"pel_show_top_bar", "pel_show_bottom_bar", "pel_show_scroll_bar",
                            "pel_run_in_background"}) {
        EXPECT_EQ(prefs.values.value(key), QVariant(false)) << key;
    }

    // x = -2 is clamped to 0.0 before storing, and y = 0.25 is stored as given. The reset restores
    // 1.0 and 0.5; the two calls make the total 11.
    runTask(s->setScrollBarPosition(-2, 0.25));
    EXPECT_DOUBLE_EQ(s->scrollBarX(), 0.0);
    EXPECT_DOUBLE_EQ(prefs.values.value("pel_scroll_bar_y").toDouble(), 0.25);
    runTask(s->resetScrollBarPosition());
    EXPECT_DOUBLE_EQ(s->scrollBarX(), 1.0);
    EXPECT_DOUBLE_EQ(s->scrollBarY(), 0.5);
    EXPECT_EQ(notifications, 11);
}

// The first argument is the launch-at-startup state and the second the run-in-background state;
// nullopt leaves that value alone. Values equal to the current ones emit nothing and write
// nothing.
TEST_F(SettingsTest, TrayStateNotifiesOnlyOnARealChange) {
    auto s = loaded();  // runInBackground true, launchAtStartup false
    runTask(s->applyTrayStateFromNative(false, true));
    EXPECT_EQ(notifications, 0);
    EXPECT_FALSE(prefs.values.contains("pel_run_in_background"));
    runTask(s->applyTrayStateFromNative(true, std::nullopt));
    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(s->launchAtStartup());
    EXPECT_EQ(prefs.values.value("pel_launch_at_startup"), QVariant(true));
    runTask(s->applyTrayStateFromNative(std::nullopt, false));
    EXPECT_EQ(notifications, 2);
    EXPECT_FALSE(s->runInBackground());
}

// New desks go to the front, so C, B, A after three inserts. An ID with spaces matches the same
// desk and replaces it at its position, giving C, B2, A. Four upserts give four notifications, and
// lookups ignore spaces anywhere in the ID.
TEST_F(SettingsTest, UpsertInsertsNewDesksFirstAndReplacesExistingInPlace) {
    auto s = loaded();
    runTask(s->upsertSavedDesk(desk("111111111", "A")));
    runTask(s->upsertSavedDesk(desk("222222222", "B")));
    runTask(s->upsertSavedDesk(desk("333333333", "C")));
    runTask(s->upsertSavedDesk(desk("222 222 222", "B2")));
    ASSERT_EQ(s->savedDesks().size(), 3u);
    EXPECT_EQ(s->savedDesks()[0].alias, "C");
    EXPECT_EQ(s->savedDesks()[1].alias, "B2");
    EXPECT_EQ(s->savedDesks()[2].alias, "A");
    EXPECT_EQ(notifications, 4);
    EXPECT_EQ(s->findSavedDesk(" 333 333333")->alias, "C");
    EXPECT_EQ(s->findSavedDesk("444444444"), std::nullopt);

    // ordered_json keeps member order, so the exact dump shows the stored layout: normalized ID,
    // default platform and a null lastConnected.
    const json stored = json::parse(prefs.values.value("pel_saved_desks").toString().toStdString());
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[1].dump(),
              R"({"deviceId":"222222222","alias":"B2","platform":"unknown","lastConnected":null})");

    // Removal also matches an ID with spaces.
    runTask(s->removeSavedDesk("222 222222"));
    ASSERT_EQ(s->savedDesks().size(), 2u);
    EXPECT_EQ(s->findSavedDesk("222222222"), std::nullopt);
}

// Presence maps desk IDs to objects. A non-object entry is skipped, and online counts only as the
// JSON value true, so a string gives offline. A whole batch emits at most one notification.
TEST_F(SettingsTest, PresenceUpdatesOnlyDesksWithAnObjectEntry) {
    auto s = loaded();
    runTask(s->upsertSavedDesk(desk("111111111")));
    runTask(s->upsertSavedDesk(desk("222222222")));
    runTask(s->upsertSavedDesk(desk("333333333")));
    notifications = 0;
    s->applyPresence(json::parse(R"({
        "111111111": {"online": true, "unattendedEnabled": true},
        "222222222": "online",
        "333333333": {"online": "yes"}
    })"));
    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(s->findSavedDesk("111111111")->isOnline);
    EXPECT_TRUE(s->findSavedDesk("111111111")->unattendedEnabled);
    EXPECT_FALSE(s->findSavedDesk("222222222")->isOnline);
    EXPECT_FALSE(s->findSavedDesk("333333333")->isOnline);  // only JSON true counts

    // Identical presence changes nothing and emits nothing.
    s->applyPresence(json::parse(R"({"111111111": {"online": true, "unattendedEnabled": true}})"));
    EXPECT_EQ(notifications, 1);  // nothing changed
    // An empty object counts as an entry whose flags are missing, which turns the desk offline and
    // notifies once.
    s->applyPresence(json::parse(R"({"111111111": {}})"));
    EXPECT_EQ(notifications, 2);
    EXPECT_FALSE(s->findSavedDesk("111111111")->isOnline);
    // Presence is never persisted.
    EXPECT_FALSE(prefs.values.value("pel_saved_desks").toString().contains("online"));
}

// The stored STUN server comes first and the stored TURN server with its trimmed user and password
// comes last, around the one announced entry, giving three servers.
TEST_F(SettingsTest, IceServersMergeStoredStunAndTurn) {
    auto s = loaded();
    auto config = sampleConfig();
    runTask(s->updateServerConfig(config));
    const std::vector<IceServerEntry> announced{
        IceServerEntry{{"stun:relay:3478"}, std::nullopt, std::nullopt}};
    const auto list = s->buildIceServers(announced);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].urls, QStringList{"stun:stun.example.com:19302"});
    EXPECT_EQ(list[2], (IceServerEntry{{"turn:turn.example.com:3478"}, "alice", "hunter2"}));
}

// The texts are a truncated array, an object, an array of numbers and an empty string. Each loads
// as an empty address book while the stored text stays untouched; the next change then writes a
// valid array, which here holds one desk.
TEST_F(SettingsTest, CorruptAddressBookIsEmptyAndLeftUntouchedUntilTheNextChange) {
    const char* corrupt[] = {"[{\"deviceId\":", "{\"deviceId\":\"1\"}", "[1,2]", ""};
    for (const char* text : corrupt) {
        prefs.values.insert("pel_saved_desks", QString(text));
        auto s = loaded();
        EXPECT_TRUE(s->savedDesks().empty()) << text;
        EXPECT_EQ(prefs.values.value("pel_saved_desks").toString(), QString(text));
    }
    auto s = loaded();
    runTask(s->upsertSavedDesk(desk("111111111")));
    EXPECT_EQ(json::parse(prefs.values.value("pel_saved_desks").toString().toStdString()).size(),
              1u);
}

// Remembered passwords live in the keychain as JSON. Text that is not JSON, a non-object, a
// non-string value or an empty string leaves the desk loaded without a password instead of failing
// the load.
TEST_F(SettingsTest, UnreadableRememberedPasswordsAreIgnored) {
    prefs.values.insert("pel_saved_desks", R"([{"deviceId":"111111111","alias":"A"}])");
    for (const char* text : {"not json", "[]", R"({"111111111": 5})", R"({"111111111": ""})"}) {
        keyring.values.insert("pel_saved_passwords", text);
        auto s = loaded();
        ASSERT_EQ(s->savedDesks().size(), 1u) << text;
        EXPECT_EQ(s->savedDesks()[0].savedPassword, std::nullopt) << text;
    }
}

// fromJson removes the spaces from the ID, formattedId puts them back in groups of three, and
// lastConnected keeps its milliseconds. toJson writes the normalized ID in the same member order.
TEST(SavedDesk, JsonAndCopyWith) {
    const json in = json::parse(
        R"({"deviceId":"123 456 789","alias":"Home","platform":"windows","lastConnected":"2026-03-04T05:06:07.089"})");
    const SavedDesk d = SavedDesk::fromJson(in);
    EXPECT_EQ(d.deviceId, "123456789");
    EXPECT_EQ(d.formattedId(), "123 456 789");
    ASSERT_TRUE(d.lastConnected.has_value());
    EXPECT_EQ(d.lastConnected->toString(Qt::ISODateWithMs), "2026-03-04T05:06:07.089");
    EXPECT_EQ(
        d.toJson().dump(),
        R"({"deviceId":"123456789","alias":"Home","platform":"windows","lastConnected":"2026-03-04T05:06:07.089"})");

    // A missing ID reads as empty, a non-string alias and a missing platform take defaults, and an
    // unparsable timestamp reads as absent.
    const SavedDesk defaults =
        SavedDesk::fromJson(json::parse(R"({"lastConnected":"yesterday","alias":7})"));
    EXPECT_EQ(defaults.deviceId, "");
    EXPECT_EQ(defaults.alias, "Remote Desk");
    EXPECT_EQ(defaults.platform, "unknown");
    EXPECT_EQ(defaults.lastConnected, std::nullopt);

    // copyWith replaces only the members given and keeps the rest.
    const SavedDesk withPw = d.copyWith({.alias = "Work", .savedPassword = "pw", .isOnline = true});
    EXPECT_EQ(withPw.alias, "Work");
    EXPECT_EQ(withPw.savedPassword, QString("pw"));
    EXPECT_EQ(withPw.deviceId, d.deviceId);
    EXPECT_EQ(withPw.platform, "windows");
    EXPECT_TRUE(withPw.isOnline);
    // clearPassword wins over a password given in the same call, and the alias is kept.
    const SavedDesk cleared = withPw.copyWith({.savedPassword = "other", .clearPassword = true});
    EXPECT_EQ(cleared.savedPassword, std::nullopt);
    EXPECT_EQ(cleared.alias, "Work");
}

// The mark is read only from the JSON value true; strings, numbers, null and false all read as
// unmarked. toJson adds the member only when the mark is set, so unmarked desks dump exactly the
// four usual members.
TEST(SavedDesk, ProofV2MarkIsReadOnlyFromJsonTrueAndWrittenOnlyWhenSet) {
    const std::string head =
        R"({"deviceId":"123456789","alias":"Home","platform":"windows","lastConnected":null)";
    const struct {
        std::string stored;  // what follows the four usual members
        bool expected;
    } cases[] = {
        {"}", false},  // written before the mark existed
        {R"(,"requiresProofV2":true})", true},
        {R"(,"requiresProofV2":false})", false},
        {R"(,"requiresProofV2":"true"})", false},
        {R"(,"requiresProofV2":1})", false},
        {R"(,"requiresProofV2":null})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        const SavedDesk d = SavedDesk::fromJson(json::parse(head + c.stored));
        EXPECT_EQ(d.requiresProofV2, c.expected);
        EXPECT_EQ(d.alias, "Home");
        // Unmarked desks keep exactly the layout older versions wrote.
        EXPECT_EQ(d.toJson().dump(), head + (c.expected ? R"(,"requiresProofV2":true})" : "}"));
    }

    SavedDesk plain;
    plain.deviceId = "123456789";
    // Setting the mark through copyWith keeps it through later copies that change other members,
    // and a copy that does not set it leaves an unmarked desk unmarked.
    const SavedDesk marked = plain.copyWith({.requiresProofV2 = true});
    EXPECT_TRUE(marked.requiresProofV2);
    // Other changes keep the mark.
    const SavedDesk renamed = marked.copyWith({.alias = "Work", .clearPassword = true});
    EXPECT_TRUE(renamed.requiresProofV2);
    EXPECT_FALSE(plain.copyWith({.alias = "Work"}).requiresProofV2);
}

// Marking matches the ID with spaces, sets only that desk and notifies once. The stored array then
// holds B first and A second, because new desks go to the front.
TEST_F(SettingsTest, RequireProofV2MarksOnlyASavedDeskAndNotifiesOnlyOnAChange) {
    auto s = loaded();
    runTask(s->upsertSavedDesk(desk("111111111", "A")));
    runTask(s->upsertSavedDesk(desk("222222222", "B")));
    notifications = 0;

    runTask(s->requireProofV2("111 111 111"));
    EXPECT_TRUE(s->findSavedDesk("111111111")->requiresProofV2);
    EXPECT_FALSE(s->findSavedDesk("222222222")->requiresProofV2);
    EXPECT_EQ(notifications, 1);
    const json stored = json::parse(prefs.values.value("pel_saved_desks").toString().toStdString());
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1]["deviceId"], "111111111");
    EXPECT_EQ(stored[1]["requiresProofV2"], true);
    EXPECT_FALSE(stored[0].contains("requiresProofV2"));

    // Marking a desk that is already marked, or an ID not in the address book, changes nothing,
    // notifies nothing and adds no desk.
    runTask(s->requireProofV2("111111111"));  // marked already
    runTask(s->requireProofV2("333333333"));  // not in the address book
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(s->savedDesks().size(), 2u) << "no desk is added to the address book";

    // Remembering a password later keeps the mark.
    runTask(s->rememberDeskPassword("111111111", "pw"));
    EXPECT_TRUE(s->findSavedDesk("111111111")->requiresProofV2);
}

// --- The real INI file: written by one instance, read by a fresh one. ---

class IniSettingsTest : public ::testing::Test {
protected:
    // Each call builds a new object over the INI file and the shared fake keychain and runs load,
    // so it sees only what earlier instances persisted.
    std::unique_ptr<AppSettings> open() {
        auto s =
            std::make_unique<AppSettings>(std::make_unique<QSettingsPreferencesStore>(path()),
                                          std::make_unique<CredentialStoreRef>(keyring), clock);
        runTask(s->load());
        return s;
    }
    QString path() const { return dir.filePath("Pellory/pellory.ini"); }
    // Returns an empty string when the file cannot be opened, so content checks then fail on what
    // they expect to find.
    QString fileText() const {
        QFile f(path());
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll());
    }

    QTemporaryDir dir;
    ManualClock clock;
    FakeCredentialStore keyring;
};

// The inner block destroys the first instance before the second is opened, so every value below
// comes from the file and the keychain. rememberDeskPassword on an unknown ID adds that desk at
// the front with the given alias and the manual clock's time as lastConnected. An alias with a
// comma and quotes must survive the INI format.
TEST_F(IniSettingsTest, EveryValueSurvivesARestartWithItsType) {
    QString id;
    {
        auto s = open();
        id = s->deviceId();
        runTask(s->updateServerConfig(sampleConfig()));
        runTask(s->setScrollBarPosition(0.25, 0.75));
        runTask(s->upsertSavedDesk(SavedDesk{.deviceId = "111222333", .alias = "Lab, \"rack\" 2"}));
        runTask(s->rememberDeskPassword("444 555 666", "desk-pw", QString("Home")));
    }
    const auto s = open();
    EXPECT_EQ(s->deviceId(), id);
    EXPECT_EQ(s->deviceName(), "Office PC");
    EXPECT_EQ(s->signalingUrl(), "wss://signal.example.com/ws");
    EXPECT_EQ(s->turnUser(), "alice");
    EXPECT_EQ(s->turnPass(), "hunter2");
    EXPECT_EQ(s->qualityPreset(), QualityPreset::quality);
    EXPECT_EQ(s->touchInputMode(), TouchInputMode::touchpad);
    EXPECT_TRUE(s->showRemoteCursor());
    EXPECT_FALSE(s->showTopBar());
    EXPECT_TRUE(s->showBottomBar());
    EXPECT_FALSE(s->showScrollBar());
    EXPECT_FALSE(s->runInBackground());
    EXPECT_TRUE(s->launchAtStartup());
    EXPECT_FALSE(s->startMinimized());
    EXPECT_TRUE(s->adaptMobileResolution());
    EXPECT_DOUBLE_EQ(s->scrollBarX(), 0.25);
    EXPECT_DOUBLE_EQ(s->scrollBarY(), 0.75);
    ASSERT_EQ(s->savedDesks().size(), 2u);
    EXPECT_EQ(s->savedDesks()[0].deviceId, "444555666");
    EXPECT_EQ(s->savedDesks()[0].alias, "Home");
    EXPECT_EQ(s->savedDesks()[0].savedPassword, QString("desk-pw"));
    EXPECT_EQ(s->savedDesks()[0].lastConnected->toMSecsSinceEpoch(), clock.nowMs());
    EXPECT_FALSE(s->savedDesks()[0].isOnline);  // presence is not persisted
    EXPECT_EQ(s->savedDesks()[1].alias, "Lab, \"rack\" 2");

    // No secret may appear in the file text, and the file must be readable only by its owner.
    const QString text = fileText();
    EXPECT_FALSE(text.contains("hunter2"));
    EXPECT_FALSE(text.contains("desk-pw"));
    EXPECT_FALSE(text.contains(s->deviceSecret()));
    EXPECT_EQ(modeOf(path()), 0600) << "the preferences file must be owner-only";
}

TEST_F(IniSettingsTest, TheProofV2MarkSurvivesARestart) {
    {
        // The raw QSettings leaves scope before open is called, so its value is flushed to the
        // file first.
        QSettings raw(path(), QSettings::IniFormat);
        // An address book written before the mark existed.
        raw.setValue(
            "pel_saved_desks",
            R"([{"deviceId":"111222333","alias":"Old","platform":"windows","lastConnected":null},)"
            R"({"deviceId":"444555666","alias":"Other","platform":"linux","lastConnected":null}])");
    }
    {
        auto s = open();
        ASSERT_EQ(s->savedDesks().size(), 2u);
        EXPECT_FALSE(s->findSavedDesk("111222333")->requiresProofV2);
        EXPECT_FALSE(s->findSavedDesk("444555666")->requiresProofV2);
        runTask(s->requireProofV2("111222333"));
    }
    {
        auto s = open();
        EXPECT_TRUE(s->findSavedDesk("111222333")->requiresProofV2);
        EXPECT_FALSE(s->findSavedDesk("444555666")->requiresProofV2);
        // An edit of the entry writes it again with the mark.
        const SavedDesk renamed = s->findSavedDesk("111222333")->copyWith({.alias = "Renamed"});
        runTask(s->upsertSavedDesk(renamed));
    }
    const auto s = open();
    EXPECT_EQ(s->findSavedDesk("111222333")->alias, "Renamed");
    EXPECT_TRUE(s->findSavedDesk("111222333")->requiresProofV2);
    EXPECT_FALSE(s->findSavedDesk("444555666")->requiresProofV2);
}

TEST_F(IniSettingsTest, OlderLayoutsAreMigrated) {
    // The key is derived from the salt and password given, then stored in the older plain layout
    // below.
    const QString legacyKey = deriveUnattendedKey("00112233445566778899aabbccddeeff", "pw");
    {
        QSettings raw(path(), QSettings::IniFormat);
        raw.setValue("pel_device_id", "123 456 789");
        raw.setValue("pel_quality_preset", "high");
        raw.setValue("pel_scroll_bar_x", "3.0");
        raw.setValue("pel_turn_pass", "plain-turn");
        raw.setValue("pel_unattended_key", legacyKey);
        raw.setValue("pel_unattended_salt", "00112233445566778899aabbccddeeff");
        raw.setValue("pel_unattended_enabled", true);
        raw.setValue(
            "pel_saved_desks",
            R"([{"deviceId":"111 222 333","alias":"Old","platform":"windows","lastConnected":null,"savedPassword":"legacy-pw"},)"
            R"({"deviceId":"999888777","alias":"NoPw","platform":"unknown","lastConnected":null}])");
    }
    {
        // Loading the older layout keeps the spaced ID as stored, maps the old preset name, clamps
        // the text scroll value to 1.0 and reads KDF version 1, whose challenge parameters are an
        // empty object. The unattended key, the TURN password and each desk's embedded password
        // move into the keychain, with passwords keyed by normalized ID, and the plain copies
        // leave the file.
        auto s = open();
        EXPECT_EQ(s->deviceId(), "123 456 789");  // used as stored
        EXPECT_EQ(s->formattedDeviceId(), "123 456 789");
        EXPECT_EQ(s->qualityPreset(), QualityPreset::quality);
        EXPECT_DOUBLE_EQ(s->scrollBarX(), 1.0);
        EXPECT_EQ(s->turnPass(), "plain-turn");
        EXPECT_EQ(s->unattendedKey(), legacyKey);
        EXPECT_EQ(s->unattendedKdfVersion(), 1);
        EXPECT_TRUE(s->unattendedActive());
        EXPECT_EQ(s->authChallengeParams().toJson().dump(), "{}");
        ASSERT_EQ(s->savedDesks().size(), 2u);
        EXPECT_EQ(s->savedDesks()[0].savedPassword, QString("legacy-pw"));

        // The key, the saved password and the TURN password moved at load.
        EXPECT_EQ(keyring.values.value("pel_unattended_key"), legacyKey);
        EXPECT_EQ(keyring.values.value("pel_saved_passwords"), R"({"111222333":"legacy-pw"})");
        EXPECT_EQ(keyring.values.value("pel_turn_pass"), "plain-turn");
        QString text = fileText();
        EXPECT_FALSE(text.contains("legacy-pw"));
        EXPECT_FALSE(text.contains(legacyKey));
        EXPECT_FALSE(text.contains("plain-turn"));

        // Saving the config again must keep the TURN password in the keychain only and write the
        // preset under its current name.
        auto config = sampleConfig();
        config.qualityPreset = s->qualityPreset();
        config.turnPass = s->turnPass();
        runTask(s->updateServerConfig(config));
        text = fileText();
        EXPECT_FALSE(text.contains("plain-turn"));
        EXPECT_TRUE(text.contains("pel_quality_preset=quality"));
        EXPECT_EQ(keyring.values.value("pel_turn_pass"), "plain-turn");
    }
    const auto s = open();
    EXPECT_EQ(s->turnPass(), "plain-turn");
    EXPECT_EQ(s->unattendedKey(), legacyKey);
    EXPECT_EQ(s->findSavedDesk("111222333")->savedPassword, QString("legacy-pw"));
}

// With a failing keychain, load reports the secure store broken. The old plain key stays under its
// own name and secrets are copied under fallback names into the owner-only file. The fallback is
// logged exactly once, and no log line shows the key.
TEST_F(IniSettingsTest, InFallbackModeTheLegacyKeyStaysAndSecretsLandInTheOwnerOnlyFile) {
    {
        QSettings raw(path(), QSettings::IniFormat);
        raw.setValue("pel_unattended_key", "abcd");
        raw.setValue("pel_unattended_salt", "00");
    }
    keyring.mode = FakeCredentialStore::Mode::fails;
    test::LogCapture log;
    const auto s = open();
    EXPECT_TRUE(s->secureStoreBroken());
    EXPECT_EQ(s->unattendedKey(), "abcd");
    const QString text = fileText();
    EXPECT_TRUE(text.contains("pel_unattended_key=abcd"));
    EXPECT_TRUE(text.contains("pel_secret_fallback_pel_unattended_key=abcd"));
    EXPECT_TRUE(text.contains("pel_secret_fallback_pel_device_secret=" + s->deviceSecret()));
    EXPECT_EQ(modeOf(path()), 0600);
    EXPECT_EQ(log.matching("Pellory: secure storage unavailable, using fallback: ").size(), 1);
    for (const QString& line : log.lines) EXPECT_FALSE(line.contains("abcd"));

    // A later run with a working keyring still finds the fallback values.
    keyring.mode = FakeCredentialStore::Mode::works;
    const auto next = open();
    EXPECT_EQ(next->deviceSecret(), s->deviceSecret());
}

// Load treats the unparsable address book as empty but leaves its exact text in the file, as a
// second raw reader confirms.
TEST_F(IniSettingsTest, CorruptAddressBookTextStaysInTheFile) {
    {
        QSettings raw(path(), QSettings::IniFormat);
        raw.setValue("pel_saved_desks", "[{\"deviceId\": 12");
    }
    const auto s = open();
    EXPECT_TRUE(s->savedDesks().empty());
    QSettings raw(path(), QSettings::IniFormat);
    EXPECT_EQ(raw.value("pel_saved_desks").toString(), "[{\"deviceId\": 12");
}

}  // namespace
