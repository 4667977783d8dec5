// The secure secret store over the real QtKeychain backend (libsecret), with
// a private D-Bus session bus and a throw-away GNOME keyring started here.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

#include "core/qtkeychain_credential_store.h"
#include "core/secret_store.h"
#include "base/system_clock.h"
#include "log_capture.h"
#include "memory_preferences_store.h"
#include "run_task.h"

using namespace std::chrono_literals;
using pellory::QtKeychainCredentialStore;
using pellory::SecureSecretStore;
using pellory::SystemClock;
using pellory::test::LogCapture;
using pellory::test::MemoryPreferencesStore;
using pellory::test::runTask;

namespace {

// Kills a child process when the test ends, whatever happens.
struct ChildGuard {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    ~ChildGuard() {
        if (process->state() != QProcess::NotRunning) {
            process->terminate();
            if (!process->waitForFinished(3000)) {
                process->kill();
                process->waitForFinished(3000);
            }
        }
    }
};

// One private session bus for the whole binary: libsecret binds to the bus
// named by DBUS_SESSION_BUS_ADDRESS the first time it is used.
class KeyringEnvironment {
public:
    static KeyringEnvironment& get() {
        static KeyringEnvironment env;
        return env;
    }

    QString busError;
    QString keyringError;

    bool startKeyring() {
        if (keyring_.process->state() == QProcess::Running) return true;
        const QString daemon = QStandardPaths::findExecutable("gnome-keyring-daemon");
        if (daemon.isEmpty()) {
            keyringError = "gnome-keyring-daemon is not installed";
            return false;
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", address_);
        env.insert("HOME", home_.path());
        env.insert("XDG_DATA_HOME", home_.filePath("data"));
        env.insert("XDG_RUNTIME_DIR", runtime_.path());
        keyring_.process->setProcessEnvironment(env);
        keyring_.process->start(daemon, {"--foreground", "--unlock", "--components=secrets"});
        if (!keyring_.process->waitForStarted(5000)) {
            keyringError = "gnome-keyring-daemon did not start: " + keyring_.process->errorString();
            return false;
        }
        // --unlock reads the new keyring's password from standard input.
        keyring_.process->write("pellory-test-keyring");
        keyring_.process->waitForBytesWritten(3000);
        keyring_.process->closeWriteChannel();
        QByteArray lastProbe;
        // Ready once the unlocked "login" collection exists (the service name
        // is claimed earlier, before the password has been read).
        for (int i = 0; i < 100; ++i) {
            QProcess probe;
            probe.setProcessEnvironment(env);
            probe.start("dbus-send",
                        {"--session", "--print-reply", "--dest=org.freedesktop.secrets",
                         "/org/freedesktop/secrets", "org.freedesktop.DBus.Properties.Get",
                         "string:org.freedesktop.Secret.Service", "string:Collections"});
            probe.waitForFinished(3000);
            lastProbe = probe.readAllStandardOutput() + probe.readAllStandardError();
            if (lastProbe.contains("/org/freedesktop/secrets/collection/login")) return true;
            if (keyring_.process->state() != QProcess::Running) break;
            QThread::msleep(100);
        }
        keyringError = "gnome-keyring-daemon did not unlock a login keyring: " +
                       QString::fromLocal8Bit(lastProbe + keyring_.process->readAllStandardError());
        return false;
    }
    bool busReady() const { return !address_.isEmpty(); }

private:
    KeyringEnvironment() {
        const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
        if (daemon.isEmpty() || !home_.isValid() || !runtime_.isValid()) {
            busError = "dbus-daemon is not installed";
            return;
        }
        // A bus without service activation: a call to the secret service
        // must never start the machine's own keyring daemon (with the real
        // home folder) behind the test's back.
        const QString config = home_.filePath("bus.conf");
        QFile f(config);
        if (!f.open(QIODevice::WriteOnly) ||
            f.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                    "1.0//EN\"\n"
                    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                    "<auth>EXTERNAL</auth><policy context=\"default\">"
                    "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                    "<allow own=\"*\"/></policy></busconfig>\n") < 0) {
            busError = "cannot write the bus configuration";
            return;
        }
        f.close();
        bus_.process->start(
            daemon, {"--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"});
        if (!bus_.process->waitForStarted(5000)) {
            busError = "dbus-daemon did not start";
            return;
        }
        while (!bus_.process->canReadLine()) {
            if (!bus_.process->waitForReadyRead(5000)) {
                busError = "dbus-daemon did not print its address";
                return;
            }
        }
        address_ = QString::fromLocal8Bit(bus_.process->readLine()).trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toLocal8Bit());
    }

    QTemporaryDir home_;
    QTemporaryDir runtime_;
    QString address_;
    // Keyring first in destruction order: it needs the bus to shut down cleanly.
    ChildGuard bus_;
    ChildGuard keyring_;
};

// A per-process service name, so a run never meets values of another run.
QString testService() {
    return QStringLiteral("Pellory-test-%1").arg(QCoreApplication::applicationPid());
}

// Without a secret service on the bus, the first call fails (within its time
// limit) and the store carries on with its fallback. Runs before the keyring
// starts .
TEST(QtKeychainStore, WithoutASecretServiceFallsBackOnce) {
    auto& env = KeyringEnvironment::get();
    if (!env.busReady()) GTEST_SKIP() << env.busError.toStdString();
    SystemClock clock;
    MemoryPreferencesStore prefs;
    QtKeychainCredentialStore keychain(testService() + "-none");
    SecureSecretStore store(prefs, keychain, clock, 3000ms);
    LogCapture log;
    EXPECT_TRUE(runTask(store.write("pel_turn_pass", "v1"), 15s));
    EXPECT_TRUE(store.broken());
    EXPECT_EQ(prefs.values.value("pel_secret_fallback_pel_turn_pass").toString(), "v1");
    EXPECT_EQ(runTask(store.read("pel_turn_pass"), 15s), QString("v1"));
    EXPECT_EQ(log.matching("Pellory: secure storage unavailable, using fallback: ").size(), 1);
}

TEST(QtKeychainStore, RoundTripThroughAnUnlockedGnomeKeyring) {
    auto& env = KeyringEnvironment::get();
    if (!env.busReady()) GTEST_SKIP() << env.busError.toStdString();
    if (!env.startKeyring()) GTEST_SKIP() << env.keyringError.toStdString();

    SystemClock clock;
    MemoryPreferencesStore prefs;
    prefs.values.insert("pel_secret_fallback_pel_device_secret", "stale fallback copy");
    QtKeychainCredentialStore keychain(testService());
    SecureSecretStore store(prefs, keychain, clock, 10000ms);

    const QString secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(runTask(store.write("pel_device_secret", secret), 20s));
    ASSERT_FALSE(store.broken());
    EXPECT_FALSE(prefs.values.contains("pel_secret_fallback_pel_device_secret"));

    // A second store object (a new run) reads it back from the keyring.
    QtKeychainCredentialStore again(testService());
    MemoryPreferencesStore emptyPrefs;
    SecureSecretStore reader(emptyPrefs, again, clock, 10000ms);
    EXPECT_EQ(runTask(reader.read("pel_device_secret"), 20s), secret);
    EXPECT_EQ(runTask(reader.read("pel_never_written"), 20s), std::nullopt);

    runTask(reader.remove("pel_device_secret"), 20s);
    EXPECT_EQ(runTask(reader.read("pel_device_secret"), 20s), std::nullopt);
    // Deleting what is not there is not a failure.
    runTask(reader.remove("pel_device_secret"), 20s);
    EXPECT_FALSE(reader.broken());
}

}  // namespace
