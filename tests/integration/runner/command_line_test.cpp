// The real `pellory` binary's answers for hosts without a screen: no display,
// no D-Bus, a private home.
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "core/app_settings.h"
#include "core/credentials.h"
#include "core/preference_keys.h"
#include "core/qsettings_preferences_store.h"
#include "fake_credential_store.h"
#include "manual_clock.h"
#include "run_task.h"
#include "runner_env.h"

namespace pellory::test {
namespace {

// Each RunnerHome is a fresh private home, so the check on the preferences file shows that help
// wrote nothing.
TEST(RunnerCommandLine, HelpPrintsUsageAndExitsZero) {
    RunnerHome home;
    const RunResult r = runPellory(home, {QStringLiteral("--help")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("Usage: pellory")));
    EXPECT_TRUE(r.out.contains(QStringLiteral("--set-unattended-password")));
    // Help never creates an identity.
    EXPECT_FALSE(QFile::exists(home.preferencesPath()));
}

TEST(RunnerCommandLine, BadCommandLinesPrintTheProblemAndUsageAndExitTwo) {
    struct Case {
        QStringList args;
        QString message;
    };
    // Each case pairs a command line with a substring expected on standard error.
    const std::vector<Case> cases = {
        {{"--bogus"}, "unknown option: --bogus"},
        // Exact and case-sensitive, as the start-up entry writes it.
        {{"--Minimized"}, "unknown option: --Minimized"},
        {{"--signaling-url"}, "--signaling-url needs a URL"},
        {{"--signaling-url", "ftp://example.org/ws"}, "URL must start with ws:// or wss://"},
        {{"--signaling-url", "  "}, "Signaling server URL is required"},
        {{"--set-unattended-password=hunter22"}, "the password is read from standard input"},
        {{"--id", "--set-unattended-password"}, "cannot be used together"},
        {{"--id", "--minimized"}, "--id takes no other options"},
    };
    for (const Case& c : cases) {
        RunnerHome home;
        const RunResult r = runPellory(home, c.args);
        const std::string label = c.args.join(' ').toStdString();
        // Every bad command line exits 2, prints nothing on standard output, and stops before a
        // preferences file is created.
        EXPECT_EQ(r.exitCode, 2) << label;
        EXPECT_TRUE(r.err.contains(c.message)) << label << ": " << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QStringLiteral("Usage: pellory"))) << label;
        EXPECT_TRUE(r.out.isEmpty()) << label;
        EXPECT_FALSE(QFile::exists(home.preferencesPath())) << label;
    }
}

TEST(RunnerCommandLine, IdIsCreatedOnceAndPrintedTheSameEachTime) {
    RunnerHome home;
    const RunResult first = runPellory(home, {QStringLiteral("--id")});
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
    const QString id = first.out.trimmed();
    // The identity is nine digits with no leading zero.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[1-9][0-9]{8}$")).match(id).hasMatch())
        << id.toStdString();
    // A second run in the same home must read the stored identity instead of making a new one.
    const RunResult second = runPellory(home, {QStringLiteral("--id")});
    ASSERT_EQ(second.exitCode, 0) << second.err.toStdString();
    EXPECT_EQ(second.out.trimmed(), id);
    // The program itself finds the same identity.
    QSettingsPreferencesStore stored(home.preferencesPath());
    EXPECT_EQ(stored.getString(keys::kDeviceId).value_or(QString()), id);

    // A different home has no stored identity, so it gets a new one that differs from the first.
    RunnerHome other;
    const RunResult elsewhere = runPellory(other, {QStringLiteral("--id")});
    ASSERT_EQ(elsewhere.exitCode, 0);
    EXPECT_NE(elsewhere.out.trimmed(), id);
}

// What the program would load: the same preferences file, a keyring that is
// not there (as in the child), so secrets come from the fallback.
struct LoadedSettings {
    // keyring and clock are declared before settings, so both exist before settings takes them.
    // The keyring is set to fail before load(), so secrets come from the fallback.
    explicit LoadedSettings(const QString& path)
        : settings(std::make_unique<QSettingsPreferencesStore>(path),
                   std::make_unique<CredentialStoreRef>(keyring), clock) {
        keyring.mode = FakeCredentialStore::Mode::fails;
        runTask(settings.load());
    }
    FakeCredentialStore keyring;
    ManualClock clock;
    AppSettings settings;
};

TEST(RunnerCommandLine, UnattendedPasswordFromStandardInputVerifiesAClientsProof) {
    RunnerHome home;
    // The non-ASCII letters check that standard input is read as UTF-8; the trailing newline is
    // how a typed line ends.
    const QString password = QStringLiteral("correct horse \u00e9t\u00e9");
    const RunResult r =
        runPellory(home, {QStringLiteral("--set-unattended-password")}, password.toUtf8() + "\n");
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Nothing of the password in what the program wrote.
    EXPECT_FALSE(r.out.contains(QStringLiteral("horse")));
    EXPECT_FALSE(r.err.contains(QStringLiteral("horse")));

    LoadedSettings loaded(home.preferencesPath());
    AppSettings& host = loaded.settings;
    ASSERT_TRUE(host.unattendedActive());
    EXPECT_EQ(host.unattendedKdfVersion(), 2);
    // Never the password itself in the preferences file.
    QFile ini(home.preferencesPath());
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    EXPECT_FALSE(ini.readAll().contains("horse"));

    // A client that knows the password answers the challenge.
    const AuthChallengeParams params = host.authChallengeParams();
    ASSERT_EQ(params.version, 2);
    const QString clientId = QStringLiteral("111222333");
    const QString nonce = QStringLiteral("00112233445566778899aabbccddeeff");
    const QString sessionId = QStringLiteral("0123456789abcdef0123456789abcdef");
    // Derives the key the way a client would, from the host's stored salt and the iteration count
    // given in the challenge.
    const auto proofWith = [&](const QString& typed) {
        const QString key = deriveUnattendedKeyV2(host.unattendedSalt(), typed, params.iterations);
        return computeAuthProofV2(clientId, host.deviceId(), key, nonce, sessionId);
    };
    EXPECT_TRUE(host.verifyAuthProof(clientId, host.deviceId(), nonce, proofWith(password),
                                     sessionId));
    // "correct horse" is a prefix of the real password, so a proof made from it must still be
    // rejected.
    EXPECT_FALSE(host.verifyAuthProof(clientId, host.deviceId(), nonce,
                                      proofWith(QStringLiteral("correct horse")), sessionId));

    // The identity was made on the way and stays the one --id prints.
    const RunResult id = runPellory(home, {QStringLiteral("--id")});
    // --set-unattended-password created the identity when none existed, and --id reports that same
    // one.
    EXPECT_EQ(id.out.trimmed(), host.deviceId());
}

TEST(RunnerCommandLine, ShortPasswordsAreRefusedWithTheSettingsDialogsMessages) {
    struct Case {
        QByteArray input;
        QString message;
    };
    // Empty input and a blank line both count as no password. "1234567\r\n" is refused as too
    // short, so the carriage return is not counted as an eighth character.
    const std::vector<Case> cases = {
        {"", "Set a password to enable unattended access (or turn it off)."},
        {"\n", "Set a password to enable unattended access (or turn it off)."},
        {"x\n", "Use at least 8 characters."},
        {"1234567\r\n", "Use at least 8 characters."},
    };
    for (const Case& c : cases) {
        RunnerHome home;
        const RunResult r = runPellory(home, {QStringLiteral("--set-unattended-password")}, c.input);
        // Exit 1 is a refused password, as opposed to 2 for a bad command line.
        EXPECT_EQ(r.exitCode, 1) << c.input.toStdString();
        EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
        // A refusal leaves unattended access off and writes no salt.
        QSettingsPreferencesStore stored(home.preferencesPath());
        EXPECT_FALSE(stored.getBool(keys::kUnattendedEnabled).value_or(false));
        EXPECT_FALSE(stored.contains(keys::kUnattendedSalt));
    }

    // A second password replaces the first: only the new one opens the desk.
    RunnerHome home;
    ASSERT_EQ(runPellory(home, {QStringLiteral("--set-unattended-password")}, "first-password\n")
                  .exitCode,
              0);
    ASSERT_EQ(runPellory(home, {QStringLiteral("--set-unattended-password")}, "x\n").exitCode, 1);
    LoadedSettings loaded(home.preferencesPath());
    const AppSettings& host = loaded.settings;
    // Recomputes the key from the first password; it must still equal the stored key after the
    // refused second run.
    const QString key = deriveUnattendedKeyV2(host.unattendedSalt(), QStringLiteral("first-password"),
                                              host.unattendedIterations());
    EXPECT_EQ(host.unattendedKey(), key) << "a refused password must leave the stored one alone";
}

}  // namespace
}  // namespace pellory::test
