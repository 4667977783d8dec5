/*
 * Carries out the two command-line answers that need no window, and returns the exit code: 0 on
 * success, 1 on failure, with errors on stderr behind a "pellory: " prefix. printDeviceId loads
 * the settings synchronously through QCoro::waitFor and prints the ID.
 * setUnattendedPasswordFromStdin reads one line with echo off, checks it, asks the single-instance
 * socket whether a desk holds the profile, stores the password and then has a running desk reload
 * it. The presence check comes before any write, so a silent desk leaves the stored credential
 * untouched.
 */
#include "headless_commands.h"

#include <QString>

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include <termios.h>
#include <unistd.h>

#include <qcoro/qcorotask.h>

#include "base/system_clock.h"
#include "core/app_settings.h"
#include "core/qsettings_preferences_store.h"
#include "core/qtkeychain_credential_store.h"

#include "single_instance.h"

namespace pellory {

namespace {

// Echo off on a terminal for as long as the password is typed.
class HiddenInput {
public:
    HiddenInput() {
        // Not a terminal (a pipe, or a file as in "< password-file") or unreadable attributes:
        // echo stays as it is, and the destructor restores nothing.
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Set only when echo really went off, so the destructor restores only what it changed.
        active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~HiddenInput() {
        if (!active_) return;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
        // The Enter key was not echoed, so this newline keeps the next stderr line off the
        // prompt's line.
        std::fputc('\n', stderr);
    }
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

QString readPasswordLine() {
    // The prompt goes to stderr, and only on a terminal, so piped input prints nothing extra.
    if (isatty(STDIN_FILENO)) std::fputs("Unattended access password: ", stderr);
    HiddenInput hidden;
    std::string line;
    std::getline(std::cin, line);
    // A "\r\n" line end gives "secret" from "secret\r"; other whitespace stays part of the
    // password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
}

// The settings dialog's rule, with its switch on: a password is required and
// has at least 8 characters.
std::optional<QString> passwordProblem(const QString& password) {
    if (password.isEmpty()) {
        return QStringLiteral("Set a password to enable unattended access (or turn it off).");
    }
    // size() counts UTF-16 code units, not user-visible characters.
    if (password.size() < 8) return QStringLiteral("Use at least 8 characters.");
    return std::nullopt;
}

void printError(const QString& text) {
    std::fprintf(stderr, "pellory: %s\n", text.toLocal8Bit().constData());
}

// Long enough for a running desk to ask a slow keychain (its own calls are
// bounded by SecureSecretStore::kDefaultCallLimit).
constexpr std::chrono::milliseconds kReloadAnswerLimit{20000};
// Bounds the presence check that precedes any change.
constexpr std::chrono::milliseconds kConnectLimit{3000};

std::unique_ptr<AppSettings> openSettings(SystemClock& clock) {
    return std::make_unique<AppSettings>(openDefaultPreferences(), openSystemCredentialStore(),
                                         clock);
}

}  // namespace

int printDeviceId() {
    SystemClock clock;
    auto settings = openSettings(clock);
    try {
        auto load = settings->load();
        QCoro::waitFor(load);
    } catch (const std::exception& error) {
        printError(QStringLiteral("could not read the settings: %1").arg(error.what()));
        return 1;
    }
    // The plain ID is printed, not the formatted one used in the messages below.
    std::printf("%s\n", settings->deviceId().toLatin1().constData());
    std::fflush(stdout);
    return 0;
}

int setUnattendedPasswordFromStdin() {
    const QString password = readPasswordLine();
    if (const auto problem = passwordProblem(password)) {
        printError(*problem);
        return 1;
    }
    // A running desk keeps the credential it loaded: it must take the new one
    // over its single-instance socket, or the old password would go on
    // working while this reports success. One that cannot be reached is
    // refused before anything changes.
    const SingleInstance instance(defaultProfileDir());
    const SingleInstance::Presence running = instance.presence(kConnectLimit);
    // Only a silent holder stops here; no desk, or one that answers, goes on to store the
    // password.
    if (running == SingleInstance::Presence::silent) {
        const auto pid = instance.lockHolder();
        printError(QStringLiteral("a running Pellory desk (process %1) holds this profile but does "
                                  "not answer; the password was not changed. Quit that desk (or "
                                  "end the process) and run this again.")
                       .arg(pid ? QString::number(*pid) : QStringLiteral("unknown")));
        return 1;
    }
    SystemClock clock;
    auto settings = openSettings(clock);
    try {
        auto load = settings->load();
        QCoro::waitFor(load);
        // true switches unattended access on together with the new password.
        auto store = settings->setUnattendedPassword(password, true);
        QCoro::waitFor(store);
    } catch (const std::exception& error) {
        printError(QString::fromUtf8(error.what()));
        return 1;
    }
    const QByteArray desk = settings->formattedDeviceId().toLatin1();
    // With no desk running, the stored credential is the only thing to change.
    if (running == SingleInstance::Presence::none) {
        std::fprintf(stderr, "pellory: unattended access is on for desk %s\n", desk.constData());
        return 0;
    }
    // Only the reply "ok" counts as confirmation.
    const std::optional<QString> answer = instance.ask("reload-unattended", kReloadAnswerLimit);
    if (answer && *answer == QLatin1String("ok")) {
        std::fprintf(stderr,
                     "pellory: unattended access is on for desk %s; the running desk uses the new "
                     "password now\n",
                     desk.constData());
        return 0;
    }
    // Three cases: no reply within 20 s, "error: text" shown without its 7-character prefix, or
    // any other reply.
    const QString why = !answer ? QStringLiteral("it did not answer in time")
                        : answer->startsWith(QLatin1String("error: "))
                            ? answer->mid(7)
                            : QStringLiteral("it gave no usable answer");
    printError(QStringLiteral("the new password is stored, but the running desk did not confirm "
                              "that it uses it (%1); it may still accept the old one until it is "
                              "restarted")
                   .arg(why));
    // Exit code 1 even though the new password is stored.
    return 1;
}

}  // namespace pellory
