/*
 * Tests SecureSecretStore, which keeps secrets in a keyring and falls back to plain preference
 * entries. The first keyring failure or timeout switches that store to fallback mode for the rest
 * of its life and logs one diagnostic. Fallback copies are named pel_secret_fallback_ followed by
 * the key. lookup tells an absent secret from an unreadable one and retries after pauses. The fake
 * keyring answers at once unless it is told to hang, and ManualClock drives the time limits and
 * pauses, so timing is deterministic.
 */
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

// Each test counts log lines with this prefix, which must appear at most once per store.
const QString kDiagnostic = QStringLiteral("Pellory: secure storage unavailable, using fallback: ");

class SecretStoreTest : public ::testing::Test {
protected:
    // The fake answers synchronously, so these finish without an event loop.
    std::optional<QString> read(SecureSecretStore& s, const QString& key) {
        // done() is checked because a pending task here would mean the store waited on something
        // the fake never delays.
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
    // The keyring starts failing only after construction, so the first write is what meets the
    // failure.
    keyring.mode = Mode::fails;

    EXPECT_TRUE(write(store, "pel_device_secret", "abc"));
    EXPECT_TRUE(store.broken());
    // The plain copy is named with the fallback prefix followed by the key.
    EXPECT_EQ(prefs.values.value("pel_secret_fallback_pel_device_secret").toString(), "abc");

    // The keyring works again, but this run stays in fallback mode: a key
    // that only the keyring holds is not found any more.
    keyring.mode = Mode::works;
    // The call log is cleared so that the later empty log proves fallback mode never asks the
    // keyring again.
    keyring.calls.clear();
    EXPECT_EQ(read(store, "pel_turn_pass"), std::nullopt);
    EXPECT_EQ(read(store, "pel_device_secret"), QString("abc"));
    EXPECT_TRUE(write(store, "pel_unattended_key", "k"));
    remove(store, "pel_device_secret");
    EXPECT_TRUE(keyring.calls.isEmpty());
    EXPECT_FALSE(prefs.values.contains("pel_secret_fallback_pel_device_secret"));

    const QStringList lines = log.matching(kDiagnostic);
    ASSERT_EQ(lines.size(), 1);
    // The one diagnostic ends with the fake keyring's own failure text.
    EXPECT_EQ(lines[0], kDiagnostic + keyring.failure);
    // No log line may contain either secret value.
    for (const QString& line : log.lines) {
        EXPECT_FALSE(line.contains("abc") || line.contains("only-in-keyring"))
            << line.toStdString();
    }
}

// A fallback copy from an earlier run is read when the keyring has none. A later successful
// keyring write deletes that copy, and the store stays healthy.
TEST_F(SecretStoreTest, AFallbackValueOfAnEarlierRunIsFoundAndLaterReplacedInTheKeyring) {
    prefs.values.insert("pel_secret_fallback_pel_saved_passwords", "{\"123456789\":\"pw\"}");
    SecureSecretStore store(prefs, keyring, clock);
    EXPECT_EQ(read(store, "pel_saved_passwords"), QString("{\"123456789\":\"pw\"}"));
    EXPECT_TRUE(write(store, "pel_saved_passwords", "{}"));
    EXPECT_FALSE(prefs.values.contains("pel_secret_fallback_pel_saved_passwords"));
    EXPECT_EQ(keyring.values.value("pel_saved_passwords"), "{}");
    EXPECT_FALSE(store.broken());
}

// Removing clears the key from both places, so a stale plain copy cannot outlive the keyring
// value.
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
    // With a 5000 ms limit, the write is still pending at 4999 ms. At 5000 ms it counts as a
    // failure, the value goes to the fallback, and the write returns true.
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
    // No timer may be left waiting after the late answer.
    EXPECT_EQ(clock.pendingTimers(), 0);
    const QStringList lines = log.matching(kDiagnostic);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains("did not answer within 5000 ms")) << lines[0].toStdString();
}

// An answer at 3000 ms completes the read and leaves no timer. Moving the clock well past the
// limit afterwards must not mark the store broken.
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

// The first write fails in both places and returns false. Once the preferences accept writes, the
// same store, now in fallback mode, succeeds.
TEST_F(SecretStoreTest, WriteReportsFalseOnlyWhenEvenTheFallbackFails) {
    SecureSecretStore store(prefs, keyring, clock);
    keyring.mode = Mode::fails;
    prefs.failWrites = true;
    EXPECT_FALSE(write(store, "pel_unattended_key", "k"));
    prefs.failWrites = false;
    EXPECT_TRUE(write(store, "pel_unattended_key", "k"));
}

// Preference writes fail from the start.
TEST_F(SecretStoreTest, FailingToRemoveTheFallbackCopyAfterASecureWriteSwitchesToFallback) {
    SecureSecretStore store(prefs, keyring, clock);
    prefs.failWrites = true;
    // Keyring write works, removing the old plain copy does not: the value
    // goes to the fallback, whose write fails too.
    EXPECT_FALSE(write(store, "pel_turn_pass", "x"));
    EXPECT_TRUE(store.broken());
}

// A checked read must never turn "the keyring did not answer" into "there is
// no such secret": callers create new secrets on "absent".
TEST_F(SecretStoreTest, LookupTellsAnAbsentSecretFromAnUnreadableOne) {
    using Status = pellory::SecretLookup::Status;
    struct Case {
        const char* name;
        Mode mode;
        bool inKeyring;
        bool fallbackCopy;
        bool brokenBefore;
        Status status;
        QString value;
    };
    // A plain copy is used whenever the keyring cannot give the value. Unlike read, lookup still
    // asks the keyring in fallback mode, which is why "fallback mode, keyring back" finds "kept".
    const Case cases[] = {
        {"keyring has it", Mode::works, true, false, false, Status::found, "kept"},
        {"keyring answers none", Mode::works, false, false, false, Status::absent, ""},
        {"only an earlier run's fallback copy", Mode::works, false, true, false, Status::found,
         "plain"},
        {"keyring fails", Mode::fails, true, false, false, Status::unknown, ""},
        {"keyring fails, fallback copy", Mode::fails, true, true, false, Status::found, "plain"},
        {"fallback mode, keyring back", Mode::works, true, false, true, Status::found, "kept"},
        {"fallback mode, keyring still failing", Mode::fails, true, false, true, Status::unknown,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryPreferencesStore p;
        FakeCredentialStore k;
        SecureSecretStore store(p, k, clock);
        if (c.inKeyring) k.values.insert("pel_device_secret", "kept");
        if (c.fallbackCopy) p.values.insert("pel_secret_fallback_pel_device_secret", "plain");
        if (c.brokenBefore) {
            k.mode = Mode::fails;
            // A failing read is what switches this store to fallback mode first.
            read(store, "pel_turn_pass");
            ASSERT_TRUE(store.broken());
        }
        k.mode = c.mode;
        TaskProbe<pellory::SecretLookup> r(store.lookup("pel_device_secret"));
        ASSERT_TRUE(r.done());
        const auto got = r.get();
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.value, c.value);
        // Looking up never writes anything anywhere.
        EXPECT_TRUE(k.calls.filter("write:").isEmpty());
        EXPECT_EQ(p.values.contains("pel_secret_fallback_pel_device_secret"), c.fallbackCopy);
    }
}

// With failNext = 2, three attempts and 1000 ms pauses, the calls at 0 ms and 1000 ms fail and the
// call at 2000 ms succeeds.
TEST_F(SecretStoreTest, LookupAsksAgainAfterAPauseUntilItsAttemptsAreUsed) {
    SecureSecretStore store(prefs, keyring, clock);
    keyring.values.insert("pel_device_secret", "kept");
    keyring.failNext = 2;
    TaskProbe<pellory::SecretLookup> late(store.lookup("pel_device_secret", 3, 1000ms));
    EXPECT_FALSE(late.done());
    clock.advance(999ms);
    // At 999 ms the pause has not ended, so only the first call has been made.
    EXPECT_EQ(keyring.calls.size(), 1);
    clock.advance(1ms);
    EXPECT_EQ(keyring.calls.size(), 2);
    EXPECT_FALSE(late.done());
    clock.advance(1000ms);
    ASSERT_TRUE(late.done());
    EXPECT_EQ(late.get(), (pellory::SecretLookup{pellory::SecretLookup::Status::found, "kept"}));
    // The failed attempts still switch the store to fallback mode, even though the lookup found
    // the value in the end.
    EXPECT_TRUE(store.broken()) << "the failures still switch the run to the fallback";

    // A keyring that never answers: each attempt ends at the call limit.
    SecureSecretStore slow(prefs, keyring, clock, 5000ms);
    keyring.mode = Mode::hangs;
    keyring.calls.clear();
    // Each of the two attempts waits the full 5000 ms limit, with a 1000 ms pause between them:
    // 5000 + 1000 + 5000 = 11000 ms, so the lookup is still pending at 10999 ms.
    TaskProbe<pellory::SecretLookup> never(slow.lookup("pel_device_secret", 2, 1000ms));
    clock.advance(10999ms);
    EXPECT_FALSE(never.done());
    clock.advance(1ms);
    ASSERT_TRUE(never.done());
    EXPECT_EQ(never.get().status, pellory::SecretLookup::Status::unknown);
    // Exactly two reads are made, one per attempt, and none after the limit.
    EXPECT_EQ(keyring.calls, QStringList({"read:pel_device_secret", "read:pel_device_secret"}));
}

}  // namespace
