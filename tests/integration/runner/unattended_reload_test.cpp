// `pellory --set-unattended-password` while a desk runs on the same profile:
// the real program as a child, the desk's real single-instance socket in a
// private runtime folder, and the desk's session engine checking the proofs
// of a client desk (in-memory signaling hub and WebRTC pair).
#include <gtest/gtest.h>

#include <QLockFile>

#include "core/preference_keys.h"
#include "core/qsettings_preferences_store.h"
#include "engine_fixture.h"
#include "runner_env.h"
#include "single_instance.h"
#include "unattended_reload.h"

namespace pellory::test {
namespace {

using namespace std::chrono_literals;

const QString kOldPassword = QStringLiteral("first password");
const QString kNewPassword = QStringLiteral("second password");

// The desk's profile folders inside a RunnerHome, as the child finds them
// from its environment.
QString profileDir(const RunnerHome& home) { return home.configDir() + QStringLiteral("/Pellory"); }
QString runtimeDir(const RunnerHome& home) { return home.path() + QStringLiteral("/run"); }

// Runs the program to the end while this process goes on answering on its
// socket (runPellory would block the event loop the desk answers from).
RunResult runWhileServing(RunnerHome& home, const QByteArray& input) {
    QProcess child;
    child.setProcessEnvironment(home.env());
    child.start(RunnerHome::binaryPath(), {QStringLiteral("--set-unattended-password")});
    RunResult result;
    if (!child.waitForStarted(10000)) {
        result.err = child.errorString();
        return result;
    }
    child.write(input);
    child.closeWriteChannel();
    if (!waitUntil([&] { return child.state() == QProcess::NotRunning; }, 60s)) {
        child.kill();
        child.waitForFinished(5000);
        result.err = QStringLiteral("timed out");
        return result;
    }
    result.crashed = child.exitStatus() != QProcess::NormalExit;
    result.exitCode = child.exitCode();
    result.out = QString::fromLocal8Bit(child.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(child.readAllStandardError());
    return result;
}

std::unique_ptr<FakeCredentialStore> absentKeyring() {
    // As in the child, which has no session bus: secrets take the fallback
    // in the preferences file both sides share.
    auto keyring = std::make_unique<FakeCredentialStore>();
    keyring->mode = FakeCredentialStore::Mode::fails;
    return keyring;
}

class UnattendedReloadTest : public ::testing::Test {
protected:
    static inline const QString kClientId = QStringLiteral("111111111");
    static inline const QString kHostId = QStringLiteral("222222222");

    void SetUp() override {
        ASSERT_TRUE(home.ok());
        // The password the desk starts with, set while no desk runs.
        const RunResult first = runPellory(home, {QStringLiteral("--set-unattended-password")},
                                           kOldPassword.toUtf8() + "\n");
        ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
        EXPECT_FALSE(first.err.contains(QStringLiteral("running desk"))) << first.err.toStdString();

        host = std::make_unique<Desk>(
            clock, hub, network, kHostId, QStringLiteral("Host Desk"),
            std::make_unique<QSettingsPreferencesStore>(home.preferencesPath()), absentKeyring());
        ASSERT_TRUE(host->settings->unattendedActive());
        client.signaling->connect();
        other.signaling->connect();
        host->signaling->connect();
        settle(network);
        ASSERT_TRUE(host->signaling->isConnected());
    }
    void TearDown() override {
        for (auto* engine : {client.engine.get(), other.engine.get(), host->engine.get()}) {
            if (engine->role() != SessionRole::none) runTask(engine->endSession());
        }
        settle(network);
    }

    // PBKDF2 runs on a worker thread: wait on the event loop.
    void waitFor(const std::function<bool()>& condition) {
        QElapsedTimer timer;
        timer.start();
        while (!condition() && timer.elapsed() < 60000) {
            settle(network, 2);
            QThread::msleep(1);
        }
    }
    // Connects with `password` until the host answered its proof: accepted
    // (connected) or refused (a "session_rejected" relayed to the client).
    void connectWith(const QString& password, Desk* from = nullptr) {
        Desk& desk = from ? *from : client;
        const auto refusedBefore = refusals();
        (void)desk.engine->connectToDesk(std::nullopt, QStringLiteral("222 222 222"), password);
        settle(network);
        waitFor([&] {
            return desk.engine->phase() == SessionPhase::connected || refusals() > refusedBefore;
        });
    }
    std::size_t refusals() const { return hub.relayedOfType("session_rejected").size(); }
    void endSession() {
        runTask(client.engine->endSession());
        settle(network);
        waitFor([&] { return host->engine->role() == SessionRole::none; });
    }

    RunnerHome home;
    ManualClock clock;
    SignalingHub hub;
    FakeWebRtcNetwork network;
    Desk client{clock, hub, network, kClientId, QStringLiteral("Client Desk")};
    // A second client, with no history of refused attempts.
    Desk other{clock, hub, network, QStringLiteral("333333333"), QStringLiteral("Other Desk")};
    std::unique_ptr<Desk> host;
};

TEST_F(UnattendedReloadTest, NewPasswordReachesTheRunningDeskAndTheOldOneIsRefused) {
    SingleInstance instance(profileDir(home), runtimeDir(home));
    ASSERT_TRUE(instance.claim());
    instance.setUnattendedReloader(
        [this] { return reloadUnattendedAccess(*host->settings, host->signaling.get()); });

    // Before the change the old password opens the desk.
    connectWith(kOldPassword);
    ASSERT_EQ(client.engine->phase(), SessionPhase::connected)
        << "old password before the change: "
        << client.engine->errorText().value_or(QString()).toStdString();
    endSession();

    const RunResult r = runWhileServing(home, kNewPassword.toUtf8() + "\n");
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("the running desk uses the new password now")))
        << r.err.toStdString();
    EXPECT_FALSE(r.err.contains(QStringLiteral("password:"))) << "nothing of the password echoed";

    // The same running desk now refuses the old proof...
    const auto refusedBefore = refusals();
    connectWith(kOldPassword);
    ASSERT_EQ(refusals(), refusedBefore + 1)
        << "phase " << client.engine->phaseName().toStdString();
    EXPECT_EQ(hub.relayedOfType("session_rejected").back()["payload"]["code"], "invalid_password");
    EXPECT_NE(client.engine->phase(), SessionPhase::connected);
    EXPECT_NE(host->engine->phase(), SessionPhase::connected);
    // The refused client may ask again without a password: the host turns
    // it away, so that the next requester finds it free.
    waitFor([&] { return client.engine->awaitingPassword(); });
    runTask(client.engine->endSession());
    runTask(host->engine->endSession());
    settle(network);
    // ...and accepts the new one.
    connectWith(kNewPassword, &other);
    EXPECT_EQ(other.engine->phase(), SessionPhase::connected);
    EXPECT_EQ(host->engine->phase(), SessionPhase::connected);
}

TEST_F(UnattendedReloadTest, ALockHeldByADeskThatDoesNotAnswerRefusesAndChangesNothing) {
    // A live process (this one) holds the profile's lock without listening.
    QDir().mkpath(profileDir(home));
    QLockFile lock(profileDir(home) + QStringLiteral("/pellory.lock"));
    ASSERT_TRUE(lock.tryLock(0));
    QSettingsPreferencesStore before(home.preferencesPath());
    const auto salt = before.getString(keys::kUnattendedSalt);
    ASSERT_TRUE(salt.has_value());

    const RunResult r = runWhileServing(home, kNewPassword.toUtf8() + "\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(QStringLiteral("does not answer; the password was not changed")))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QString::number(QCoreApplication::applicationPid())))
        << r.err.toStdString();
    QSettingsPreferencesStore after(home.preferencesPath());
    // A new password always brings a new salt.
    EXPECT_EQ(after.getString(keys::kUnattendedSalt), salt);
    EXPECT_TRUE(after.getBool(keys::kUnattendedEnabled).value_or(false));
}

}  // namespace
}  // namespace pellory::test
