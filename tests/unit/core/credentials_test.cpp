/*
 * Tests the unattended-access credential in two layers. First, the key-derivation and proof
 * functions are checked against fixed expected values, along with the asynchronous derivation and
 * its fallback when the worker fails. Second, AppSettings is checked for how it stores, verifies,
 * disables and removes the host's credential and the remembered desk passwords. UnattendedTest
 * builds every AppSettings over the same in-memory preferences, fake keychain and manual clock.
 * Tests can therefore seed the stores before loading and inspect them afterwards, and a second
 * instance sees what the first one left. Calls that derive a key with 100000 iterations are given
 * a 30-second limit in runTask.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <stdexcept>

#include "core/app_settings.h"
#include "core/credentials.h"
#include "core/identity.h"
#include "fake_credential_store.h"
#include "manual_clock.h"
#include "memory_preferences_store.h"
#include "run_task.h"

using namespace pellory;
using pellory::test::CredentialStoreRef;
using pellory::test::FakeCredentialStore;
using pellory::test::ManualClock;
using pellory::test::MemoryPreferencesStore;
using pellory::test::PreferencesStoreRef;
using pellory::test::runTask;

namespace {

// Expected values computed independently (Python hashlib/hmac).
const QString kSalt = "0123456789abcdef0123456789abcdef";
const QString kPassword = "correct horse";
// 24 repetitions of "aa" give 48 hex characters, the same length generateRandomHex(24) produces;
// kSession is 32 hex characters built the same way.
const QString kNonce = QString("aa").repeated(24);
const QString kSession = QString("0f").repeated(16);
const QString kKeyV1 = "275839014dd65518f7a8c1240e60d55dd582f171c47db71069758af966ebc38f";
// The version-2 key here uses 1000 iterations so the test runs quickly, while AppSettings stores
// its credentials with 100000.
const QString kKeyV2At1000 = "5b5a784ae11df3d10be308828c5e55d42e8afd10846caa601d9fc6c497c26862";
const QString kProofV1 = "b6a7edc926d691b3572682070d6c601c755ae5cb7ad7cfb0363ebc97efa7453f";
// nonce|session|123456789|987654321 keyed with kKeyV2At1000.
const QString kProofV2 = "67f3ca264bffc3de54c1ec2b2b7713877d486b1178a63a725fc20fd1d1edd557";

// Every function here is deterministic, so exact equality pins the algorithm: changing the text
// encoding, the order of the joined parts or the iteration handling would change these strings.
TEST(Credentials, KeysAndProofsMatchIndependentValues) {
    EXPECT_EQ(deriveUnattendedKey(kSalt, kPassword), kKeyV1);
    EXPECT_EQ(deriveUnattendedKeyV2(kSalt, kPassword, 1000), kKeyV2At1000);
    // Non-ASCII passwords are hashed as UTF-8.
    EXPECT_EQ(deriveUnattendedKeyV2(kSalt, QString::fromUtf8("pässwörd"), 100000),
              "8dd42c4a9742350134301537067d7e39d2ba08dbccc5793789e89e58f885192d");
    EXPECT_EQ(computeAuthProof(kKeyV1, kNonce), kProofV1);
    // The client ID is the first argument and the host ID the second, so the host ID comes before
    // the client ID in the signed text.
    EXPECT_EQ(computeAuthProofV2("987654321", "123456789", kKeyV2At1000, kNonce, kSession),
              kProofV2);
}

// Both spaced pairs normalize to 987654321 and 123456789, so they must reproduce kProofV2 exactly.
TEST(Credentials, ProofV2IgnoresSpacesInDeviceIdsButBindsEveryPart) {
    const struct {
        const char* client;
        const char* host;
    } spaced[] = {{"987 654 321", "123 456 789"}, {" 987654 321\t", "123\n456789 "}};
    // The streamed client string names the failing row in the test output.
    for (const auto& c : spaced) {
        EXPECT_EQ(computeAuthProofV2(c.client, c.host, kKeyV2At1000, kNonce, kSession), kProofV2)
            << c.client;
    }
    // Swapping roles, another session or another nonce gives another proof.
    EXPECT_NE(computeAuthProofV2("123456789", "987654321", kKeyV2At1000, kNonce, kSession),
              kProofV2);
    EXPECT_NE(computeAuthProofV2("987654321", "123456789", kKeyV2At1000, kNonce, "x"), kProofV2);
    EXPECT_NE(computeAuthProofV2("987654321", "123456789", kKeyV2At1000, "bb", kSession), kProofV2);
}

// The injected worker records which thread ran the job, which shows that derivation leaves the
// calling thread.
TEST(Credentials, AsyncDerivationRunsOnAWorkerThread) {
    QThread* worker = nullptr;
    const QString key = runTask(detail::deriveUnattendedKeyV2Async(
        kSalt, kPassword, 1000, [&](std::function<QString()> job) {
            // worker is written on a pool thread and read only after runTask has waited for the
            // result.
            return QtConcurrent::run([&worker, job] {
                worker = QThread::currentThread();
                return job();
            });
        }));
    EXPECT_EQ(key, kKeyV2At1000);
    EXPECT_NE(worker, nullptr);
    EXPECT_NE(worker, QThread::currentThread());
    // The overload without a worker must produce the same key through its own scheduling.
    EXPECT_EQ(runTask(deriveUnattendedKeyV2Async(kSalt, kPassword, 1000)), kKeyV2At1000);
}

// The two failure forms are a worker that throws before returning any future, and a future that
// finishes with an exception; in both, the caller still gets the correct key.
TEST(Credentials, AsyncDerivationFallsBackToTheCallingThreadWhenTheWorkerFails) {
    const detail::KeyWorker failures[] = {
        [](std::function<QString()>) -> QFuture<QString> { throw std::runtime_error("no pool"); },
        [](std::function<QString()>) {
            return QtConcurrent::run([]() -> QString { throw std::runtime_error("worker died"); });
        },
    };
    for (const auto& worker : failures) {
        EXPECT_EQ(runTask(detail::deriveUnattendedKeyV2Async(kSalt, kPassword, 1000, worker)),
                  kKeyV2At1000);
    }
}

// --- The host's credential inside AppSettings ---

class UnattendedTest : public ::testing::Test {
protected:
    // Each call makes a new AppSettings over references to the fixture's stores, so several
    // instances share the same data. The handler is connected only after load, so changes emitted
    // while loading are not counted.
    std::unique_ptr<AppSettings> loaded() {
        auto s =
            std::make_unique<AppSettings>(std::make_unique<PreferencesStoreRef>(prefs),
                                          std::make_unique<CredentialStoreRef>(keyring), clock);
        runTask(s->load());
        QObject::connect(s.get(), &AppSettings::changed, [this] { ++notifications; });
        return s;
    }

    ManualClock clock;
    MemoryPreferencesStore prefs;
    FakeCredentialStore keyring;
    // This counts changed signals from every instance that loaded() created.
    int notifications = 0;
};

// With no stored credential, an empty password has nothing to enable. The enabled flag is still
// written as false, and each call emits changed, so the count is 2 while access stays off.
TEST_F(UnattendedTest, EmptyPasswordWithoutCredentialLeavesAccessOff) {
    auto s = loaded();
    runTask(s->setUnattendedPassword("", true));
    EXPECT_FALSE(s->unattendedEnabled());
    EXPECT_FALSE(s->hasUnattendedPassword());
    EXPECT_EQ(prefs.values.value("pel_unattended_enabled"), QVariant(false));
    runTask(s->toggleUnattended(true));
    EXPECT_FALSE(s->unattendedEnabled());
    EXPECT_EQ(notifications, 2);
}

TEST_F(UnattendedTest, SettingAPasswordStoresAVersion2CredentialAndVerifiesProofs) {
    // A plain key left in the preferences must disappear once the new credential goes to the
    // keychain, as checked below. The preset device ID makes the host ID 123456789.
    prefs.values.insert("pel_unattended_key", "old-plain-key");
    prefs.values.insert("pel_device_id", "123456789");
    auto s = loaded();
    runTask(s->setUnattendedPassword("s3cret pw", true), std::chrono::seconds(30));
    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(s->unattendedActive());
    // The salt must be exactly 32 lowercase hex characters.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(s->unattendedSalt()).hasMatch());
    EXPECT_EQ(s->unattendedKey(), deriveUnattendedKeyV2(s->unattendedSalt(), "s3cret pw", 100000));
    EXPECT_EQ(keyring.values.value("pel_unattended_key"), s->unattendedKey());
    EXPECT_FALSE(prefs.values.contains("pel_unattended_key"));
    EXPECT_EQ(prefs.values.value("pel_unattended_kdf").toString(), "pbkdf2-sha256");
    EXPECT_EQ(prefs.values.value("pel_unattended_iter").toLongLong(), 100000);
    // The challenge tells a client the version, KDF and iteration count it needs to derive the
    // same key.
    EXPECT_EQ(s->authChallengeParams().toJson().dump(),
              R"({"v":2,"kdf":"pbkdf2-sha256","iter":100000})");

    // What a client with the right password sends.
    const QString nonce = generateRandomHex(24);
    const QString clientKey = deriveUnattendedKeyV2(s->unattendedSalt(), "s3cret pw", 100000);
    // Both IDs are passed with spaces, which verification must accept after normalization.
    const QString good = computeAuthProofV2("555 666 777", "123 456 789", clientKey, nonce, "sid");
    QString oneCharWrong = good;
    // Character 10 is always changed: it becomes 'b' if it was 'a', and 'a' otherwise.
    oneCharWrong[10] = oneCharWrong[10] == 'a' ? 'b' : 'a';

    struct Case {
        const char* name;
        QString clientId, proof, sessionId;
        bool accepted;
    };
    // Every row except the first two is rejected: the proof is compared exactly, including length
    // and lower case, and it is bound to this client and session.
    const Case cases[] = {
        {"right proof", "555666777", good, "sid", true},
        {"client ID with spaces", "555 666 777", good, "sid", true},
        {"one character wrong", "555666777", oneCharWrong, "sid", false},
        {"one character short", "555666777", good.left(63), "sid", false},
        {"upper case", "555666777", good.toUpper(), "sid", false},
        {"another client", "555666778", good, "sid", false},
        {"another session", "555666777", good, "sid2", false},
        {"empty", "555666777", "", "sid", false},
    };
    for (const auto& c : cases) {
        // The host ID argument is "ignored", yet the right proof passes, so verification takes the
        // host ID from the settings rather than from the caller.
        EXPECT_EQ(s->verifyAuthProof(c.clientId, "ignored", nonce, c.proof, c.sessionId),
                  c.accepted)
            << c.name;
    }

    // Once access is off, even a correct proof fails, although the credential itself is kept.
    runTask(s->toggleUnattended(false));
    EXPECT_FALSE(s->verifyAuthProof("555666777", "123456789", nonce, good, "sid"));
    // An empty password keeps the credential and only switches access.
    runTask(s->setUnattendedPassword("", true));
    // Re-enabling with an empty password makes the same proof pass again, showing the key was
    // never replaced.
    EXPECT_TRUE(s->verifyAuthProof("555666777", "123456789", nonce, good, "sid"));
}

// Salt and enabled flag in the preferences plus a key in the keychain, with no KDF or iteration
// entries, make a version-1 credential.
TEST_F(UnattendedTest, Version1CredentialSendsNoParametersAndExpectsAVersion1Proof) {
    prefs.values.insert("pel_unattended_salt", kSalt);
    prefs.values.insert("pel_unattended_enabled", true);
    keyring.values.insert("pel_unattended_key", kKeyV1);
    auto s = loaded();
    EXPECT_EQ(s->authChallengeParams(), AuthChallengeParams{});
    EXPECT_EQ(s->authChallengeParams().toJson().dump(), "{}");
    EXPECT_TRUE(s->verifyAuthProof("1", s->deviceId(), kNonce, kProofV1, "sid"));
    // A truncated version-1 proof is rejected just like a truncated version-2 one.
    EXPECT_FALSE(s->verifyAuthProof("1", s->deviceId(), kNonce, kProofV1.left(63), "sid"));
    // A version-2 proof does not pass a version-1 host.
    EXPECT_FALSE(s->verifyAuthProof("1", s->deviceId(), kNonce,
                                    computeAuthProofV2("1", s->deviceId(), kKeyV1, kNonce, "sid"),
                                    "sid"));
}

// The keychain and the preference fallback both fail, so the key cannot be kept anywhere.
TEST_F(UnattendedTest, PasswordThatCannotBeStoredRaisesAndChangesNothing) {
    auto s = loaded();
    keyring.mode = FakeCredentialStore::Mode::fails;
    prefs.failWrites = true;
    try {
        runTask(s->setUnattendedPassword("pw", true), std::chrono::seconds(30));
        FAIL() << "expected an error";
    } catch (const AppSettingsError& e) {
        // The error is raised as AppSettingsError with this exact message.
        EXPECT_STREQ(e.what(), "Could not store the unattended password securely");
    }
    EXPECT_FALSE(s->hasUnattendedPassword());
    EXPECT_FALSE(s->unattendedEnabled());
    // Nothing changed, so no changed signal may have been sent.
    EXPECT_EQ(notifications, 0);
}

// Removal is checked for three layouts. In each case the credential must be gone from every store,
// and a new load must find nothing.
TEST_F(UnattendedTest, RemovingThePasswordLeavesNoCopyAndAFreshStartHasNone) {
    // This is the preference name under which SecureSecretStore keeps a plain copy when the
    // keychain is unavailable.
    const QString fallbackCopy = SecureSecretStore::fallbackKey("pel_unattended_key");
    // Every place a credential or its parameters may be kept.
    const auto kept = [&] {
        QStringList where;
        if (keyring.values.contains("pel_unattended_key")) where << "keychain";
        for (const char* key : {"pel_unattended_key", "pel_unattended_salt", "pel_unattended_kdf",
                                "pel_unattended_iter"}) {
            if (prefs.values.contains(key)) where << key;
        }
        if (prefs.values.contains(fallbackCopy)) where << "fallback";
        return where;
    };
    const struct {
        const char* what;
        bool version1;        // an older layout's credential instead of a new one
        bool keychainBroken;  // the keychain fails from the start (fallback mode)
        const char* error;    // what removal reports, or ""
    } cases[] = {
        {"version 2 in the keychain", false, false, ""},
        {"version 1 of an older layout", true, false, ""},
        {"keychain unavailable, copy in the settings file", false, true,
         "Unattended access is off, but the system keychain did not confirm that the "
         "password's key was deleted"},
    };
    for (const auto& c : cases) {
        prefs.values.clear();
        keyring.values.clear();
        // A keychain that fails puts the store into fallback mode at the first write, so the new
        // key lands in the preferences under fallbackCopy.
        keyring.mode =
            c.keychainBroken ? FakeCredentialStore::Mode::fails : FakeCredentialStore::Mode::works;
        // A new desk: an existing one whose keychain fails would wait for
        // the keychain at load, which is not what this is about.
        if (c.version1) {
            prefs.values.insert("pel_unattended_salt", kSalt);
            prefs.values.insert("pel_unattended_enabled", true);
            keyring.values.insert("pel_unattended_key", kKeyV1);
        }
        auto s = loaded();
        if (!c.version1) {
            runTask(s->setUnattendedPassword("s3cret pw", true), std::chrono::seconds(30));
        }
        ASSERT_TRUE(s->unattendedActive()) << c.what;
        ASSERT_FALSE(kept().isEmpty()) << c.what;
        const QString key = s->unattendedKey();
        const QString nonce = generateRandomHex(24);
        // A proof of the credential's own version is built, so the verification before removal is
        // known to pass.
        const QString proof =
            s->unattendedKdfVersion() == 2
                ? computeAuthProofV2("555666777", s->deviceId(), key, nonce, "sid")
                : computeAuthProof(key, nonce);
        ASSERT_TRUE(s->verifyAuthProof("555666777", s->deviceId(), nonce, proof, "sid")) << c.what;
        // Resetting the count here leaves only the removal's own signal to be counted.
        notifications = 0;

        QString error;
        try {
            runTask(s->removeUnattendedPassword());
        } catch (const AppSettingsError& e) {
            error = QString::fromUtf8(e.what());
        }
        // Only the broken-keychain row reports an error, yet every row must still end with access
        // off.
        EXPECT_EQ(error, QString::fromUtf8(c.error)) << c.what;
        EXPECT_FALSE(s->hasUnattendedPassword()) << c.what;
        EXPECT_FALSE(s->unattendedEnabled()) << c.what;
        EXPECT_EQ(notifications, 1) << c.what;
        EXPECT_FALSE(s->verifyAuthProof("555666777", s->deviceId(), nonce, proof, "sid")) << c.what;
        EXPECT_EQ(prefs.values.value("pel_unattended_enabled"), QVariant(false)) << c.what;
        // A keychain that failed the removal may still hold its copy; nothing
        // else does.
        const QStringList left = kept();
        EXPECT_TRUE(left.isEmpty() || (c.keychainBroken && left == QStringList{"keychain"}))
            << c.what << ": " << left.join(' ').toStdString();

        // A fresh start over the same stores finds no credential either.
        keyring.mode = FakeCredentialStore::Mode::works;
        auto again = loaded();
        EXPECT_FALSE(again->hasUnattendedPassword()) << c.what;
        EXPECT_FALSE(again->unattendedActive()) << c.what;
    }
}

// Remembered desks are keyed by normalized ID. The passwords live as one JSON object in the
// keychain entry, and the desk list in the preferences holds none.
TEST_F(UnattendedTest, RememberedPasswordsLiveOnlyInTheSecureStore) {
    auto s = loaded();
    runTask(s->rememberDeskPassword("111 222 333", "pw1"));
    runTask(s->rememberDeskPassword("444555666", "pw2", QString("Lab")));
    ASSERT_EQ(s->savedDesks().size(), 2u);
    const SavedDesk first = *s->findSavedDesk("111222333");
    EXPECT_EQ(first.alias, "111 222 333");  // the formatted ID without an alias
    EXPECT_EQ(first.platform, "unknown");
    EXPECT_TRUE(first.isOnline);
    EXPECT_TRUE(first.unattendedEnabled);
    // lastConnected is taken from the manual clock at the moment the password is remembered.
    EXPECT_EQ(first.lastConnected->toMSecsSinceEpoch(), clock.nowMs());
    EXPECT_EQ(s->findSavedDesk("444555666")->alias, "Lab");
    // 444555666 was added second but is listed first, and the next check finds the first desk at
    // index 1, so new desks are placed at the front.
    EXPECT_EQ(keyring.values.value("pel_saved_passwords"),
              R"({"444555666":"pw2","111222333":"pw1"})");
    EXPECT_FALSE(prefs.values.value("pel_saved_desks").toString().contains("pw"));

    // An existing desk keeps its alias and position.
    runTask(s->rememberDeskPassword("111222333", "pw1b", QString("Ignored")));
    EXPECT_EQ(s->savedDesks()[1].alias, "111 222 333");
    EXPECT_EQ(s->savedDesks()[1].savedPassword, QString("pw1b"));

    notifications = 0;
    // The spaced ID is normalized to the same desk. The next two calls change nothing and emit
    // nothing, so the count stays 1.
    runTask(s->clearSavedPassword("444 555 666"));
    runTask(s->clearSavedPassword("444555666"));  // nothing left to clear
    runTask(s->clearSavedPassword("000000000"));  // unknown desk
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(keyring.values.value("pel_saved_passwords"), R"({"111222333":"pw1b"})");
    runTask(s->clearSavedPassword("111222333"));
    // Clearing the last password removes the keychain entry instead of leaving an empty object.
    EXPECT_FALSE(keyring.values.contains("pel_saved_passwords"));
}

}  // namespace
