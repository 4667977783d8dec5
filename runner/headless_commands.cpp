#include "headless_commands.h"

#include <QString>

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

namespace pellory {

namespace {

// Echo off on a terminal for as long as the password is typed.
class HiddenInput {
public:
    HiddenInput() {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~HiddenInput() {
        if (!active_) return;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
        std::fputc('\n', stderr);
    }
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

QString readPasswordLine() {
    if (isatty(STDIN_FILENO)) std::fputs("Unattended access password: ", stderr);
    HiddenInput hidden;
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
}

// The settings dialog's rule, with its switch on: a password is required and
// has at least 8 characters.
std::optional<QString> passwordProblem(const QString& password) {
    if (password.isEmpty()) {
        return QStringLiteral("Set a password to enable unattended access (or turn it off).");
    }
    if (password.size() < 8) return QStringLiteral("Use at least 8 characters.");
    return std::nullopt;
}

void printError(const QString& text) {
    std::fprintf(stderr, "pellory: %s\n", text.toLocal8Bit().constData());
}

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
    SystemClock clock;
    auto settings = openSettings(clock);
    try {
        auto load = settings->load();
        QCoro::waitFor(load);
        auto store = settings->setUnattendedPassword(password, true);
        QCoro::waitFor(store);
    } catch (const std::exception& error) {
        printError(QString::fromUtf8(error.what()));
        return 1;
    }
    std::fprintf(stderr, "pellory: unattended access is on for desk %s\n",
                 settings->formattedDeviceId().toLatin1().constData());
    return 0;
}

}  // namespace pellory
