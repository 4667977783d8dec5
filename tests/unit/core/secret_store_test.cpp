#include <gtest/gtest.h>

#include "core/secret_store.h"
#include "fake_credential_store.h"
#include "log_capture.h"
#include "manual_clock.h"
#include "memory_preferences_store.h"
#include "run_task.h"

using namespace std::chrono_literals;
using pellory::SecureSecretStore;
using pellory::test::FakeCredentialStore;
using pellory::test::LogCapture;
using pellory::test::ManualClock;
using pellory::test::MemoryPreferencesStore;
using pellory::test::TaskProbe;
using Mode = FakeCredentialStore::Mode;

namespace {

const QString kDiagnostic = QStringLiteral("Pellory: secure storage unavailable, using fallback: ");

class SecretStoreTest : public ::testing::Test {
protected:
    // The fake answers synchronously, so these finish without an event loop.
    std::optional<QString> read(SecureSecretStore& s, const QString& key) {
        TaskProbe<std::optional<QString>> t(s.read(key));
        EXPECT_TRUE(t.done());
        return t.get();
    }
    bool write(SecureSecretStore& s, const QString& key, const QString& value) {
        TaskProbe<bool> t(s.write(key, value));
        EXPECT_TRUE(t.done());
        return t.get();
    }
    void remove(SecureSecretStore& s, const QString& key) {
        TaskProbe<void> t(s.remove(key));
        EXPECT_TRUE(t.done());
    }

    ManualClock clock;
    MemoryPreferencesStore prefs;
    FakeCredentialStore keyring;
    LogCapture log;
};

TEST_F(SecretStoreTest, HealthyStoreKeepsValuesOutOfThePreferences) {
    SecureSecretStore store(prefs, keyring, clock);
    EXPECT_TRUE(write(store, "pel_device_secret", "s3cret"));
    EXPECT_EQ(keyring.values.value("pel_device_secret"), "s3cret");
    EXPECT_TRUE(prefs.values.isEmpty());
    EXPECT_EQ(read(store, "pel_device_secret"), QString("s3cret"));
    EXPECT_EQ(read(store, "pel_turn_pass"), std::nullopt);
    remove(store, "pel_device_secret");
    EXPECT_FALSE(keyring.values.contains("pel_device_secret"));
    EXPECT_FALSE(store.broken());
    EXPECT_TRUE(log.matching(kDiagnostic).isEmpty());
}

TEST_F(SecretStoreTest, FirstFailureSwitchesToFallbackForTheRestOfTheRunWithOneDiagnostic) {
    keyring.values.insert("pel_turn_pass", "only-in-keyring");
    SecureSecretStore store(prefs, keyring, clock);
    keyring.mode = Mode::fails;

    EXPECT_TRUE(write(store, "pel_device_secret", "abc"));
    EXPECT_TRUE(store.broken());
    EXPECT_EQ(prefs.values.value("pel_secret_fallback_pel_device_secret").toString(), "abc");

    // The keyring works again, but this run stays in fallback mode: a key
    // that only the keyring holds is not found any more.
    keyring.mode = Mode::works;
    keyring.calls.clear();
    EXPECT_EQ(read(store, "pel_turn_pass"), std::nullopt);
    EXPECT_EQ(read(store, "pel_device_secret"), QString("abc"));
    EXPECT_TRUE(write(store, "pel_unattended_key", "k"));
    remove(store, "pel_device_secret");
    EXPECT_TRUE(keyring.calls.isEmpty());
    EXPECT_FALSE(prefs.values.contains("pel_secret_fallback_pel_device_secret"));

    const QStringList lines = log.matching(kDiagnostic);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0], kDiagnostic + keyring.failure);
    for (const QString& line : log.lines) {
        EXPECT_FALSE(line.contains("abc") || line.contains("only-in-keyring"))
            << line.toStdString();
    }
}

TEST_F(SecretStoreTest, AFallbackValueOfAnEarlierRunIsFoundAndLaterReplacedInTheKeyring) {
    prefs.values.insert("pel_secret_fallback_pel_saved_passwords", "{\"123456789\":\"pw\"}");
    SecureSecretStore store(prefs, keyring, clock);
    EXPECT_EQ(read(store, "pel_saved_passwords"), QString("{\"123456789\":\"pw\"}"));
    EXPECT_TRUE(write(store, "pel_saved_passwords", "{}"));
    EXPECT_FALSE(prefs.values.contains("pel_secret_fallback_pel_saved_passwords"));
    EXPECT_EQ(keyring.values.value("pel_saved_passwords"), "{}");
    EXPECT_FALSE(store.broken());
}

TEST_F(SecretStoreTest, DeleteRemovesTheFallbackCopyEvenWhenTheKeyringIsHealthy) {
    prefs.values.insert("pel_secret_fallback_pel_turn_pass", "old");
    keyring.values.insert("pel_turn_pass", "new");
    SecureSecretStore store(prefs, keyring, clock);
    remove(store, "pel_turn_pass");
    EXPECT_TRUE(prefs.values.isEmpty());
    EXPECT_TRUE(keyring.values.isEmpty());
    EXPECT_FALSE(store.broken());
}

TEST_F(SecretStoreTest, AHangingKeyringCountsAsAFailureAfterTheTimeLimit) {
    SecureSecretStore store(prefs, keyring, clock, 5000ms);
    keyring.mode = Mode::hangs;
    TaskProbe<bool> w(store.write("pel_device_secret", "abc"));
    clock.advance(4999ms);
    EXPECT_FALSE(w.done());
    EXPECT_FALSE(store.broken());
    clock.advance(1ms);
    ASSERT_TRUE(w.done());
    EXPECT_TRUE(w.get());
    EXPECT_TRUE(store.broken());
    EXPECT_EQ(prefs.values.value("pel_secret_fallback_pel_device_secret").toString(), "abc");

    // A late answer from the keyring changes nothing and resumes nothing.
    keyring.answerHeld();
    EXPECT_TRUE(store.broken());
    EXPECT_EQ(clock.pendingTimers(), 0);
    const QStringList lines = log.matching(kDiagnostic);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains("did not answer within 5000 ms")) << lines[0].toStdString();
}

TEST_F(SecretStoreTest, AnAnswerInsideTheTimeLimitCancelsTheTimer) {
    SecureSecretStore store(prefs, keyring, clock, 5000ms);
    keyring.values.insert("pel_device_secret", "abc");
    keyring.mode = Mode::hangs;
    TaskProbe<std::optional<QString>> r(store.read("pel_device_secret"));
    clock.advance(3000ms);
    keyring.answerHeld();
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.get(), QString("abc"));
    EXPECT_EQ(clock.pendingTimers(), 0);
    clock.advance(10000ms);
    EXPECT_FALSE(store.broken());
}

TEST_F(SecretStoreTest, WriteReportsFalseOnlyWhenEvenTheFallbackFails) {
    SecureSecretStore store(prefs, keyring, clock);
    keyring.mode = Mode::fails;
    prefs.failWrites = true;
    EXPECT_FALSE(write(store, "pel_unattended_key", "k"));
    prefs.failWrites = false;
    EXPECT_TRUE(write(store, "pel_unattended_key", "k"));
}

TEST_F(SecretStoreTest, FailingToRemoveTheFallbackCopyAfterASecureWriteSwitchesToFallback) {
    SecureSecretStore store(prefs, keyring, clock);
    prefs.failWrites = true;
    // Keyring write works, removing the old plain copy does not: the value
    // goes to the fallback, whose write fails too.
    EXPECT_FALSE(write(store, "pel_turn_pass", "x"));
    EXPECT_TRUE(store.broken());
}

}  // namespace
