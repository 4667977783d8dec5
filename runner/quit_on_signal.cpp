#include "quit_on_signal.h"

#include <csignal>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pellory {

namespace {

// The write end of the pipe; the handler may only write to it.
int g_signalFd = -1;

constexpr int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP};

void onSignal(int signal) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const auto written = ::write(g_signalFd, &byte, 1);
    // The first signal asks for an orderly end, which may take a moment
    // (the session is ended first); a second one ends the process at once,
    // whether or not anything still reads the pipe.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    for (const int s : kQuitSignals) ::sigaction(s, &fallback, nullptr);
}

}  // namespace

QuitOnSignal::QuitOnSignal(QObject* parent) : QObject(parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) return;
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    g_signalFd = fds_[1];
    notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        while (::read(fds_[0], &byte, 1) == 1) emit quitRequested(byte);
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int s : kQuitSignals) ::sigaction(s, &action, nullptr);
}

QuitOnSignal::~QuitOnSignal() {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    for (const int s : kQuitSignals) ::sigaction(s, &action, nullptr);
    notifier_.reset();
    g_signalFd = -1;
    for (const int fd : fds_) {
        if (fd >= 0) ::close(fd);
    }
}

}  // namespace pellory
