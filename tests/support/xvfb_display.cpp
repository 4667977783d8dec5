/*
 * Starts Xvfb in a forked child and lets the server choose a free display. The server writes the
 * chosen display number to a pipe, and the constructor reads and parses it. The destructor stops
 * the process, first gently and then by force.
 */
#include "xvfb_display.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pellory::test {

XvfbDisplay::XvfbDisplay() : XvfbDisplay(Options{}) {}

XvfbDisplay::XvfbDisplay(Options options) {
    int fds[2];
    if (pipe(fds) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x" +
                               std::to_string(options.depth);
    // -displayfd tells Xvfb to write its display number and a newline to this inherited
    // descriptor. -noreset keeps the server running when its last client disconnects.
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                     "-noreset", "-nolisten", "tcp"};
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());

    // The pid is taken before fork so the child can tell whether its parent died before prctl took
    // effect.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // The server goes with the process that started it, even when that
        // one is killed (SIGKILL leaves no destructor to run): a leftover
        // server would hold its display and, in a network namespace, the
        // namespace itself.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        close(fds[0]);
        const int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("Xvfb", argv.data());
        _exit(127);
    }
    // The parent closes its copy of the write end, so read returns EOF if Xvfb exits without
    // reporting a number.
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        error_ = std::string("fork: ") + std::strerror(errno);
        return;
    }
    std::string digits;
    pollfd pfd{fds[0], POLLIN, 0};
    // Each wait lasts up to 10 s. The loop ends on a timeout, EOF, a read error, or the newline.
    while (poll(&pfd, 1, 10000) > 0) {
        char buf[16];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        digits.append(buf, static_cast<size_t>(n));
        if (digits.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    try {
        // An empty or non-numeric answer throws, and the child is killed and reaped.
        number_ = std::stoi(digits);
    } catch (...) {
        error_ = "Xvfb did not report a display number (is xvfb installed?)";
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

XvfbDisplay::~XvfbDisplay() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // The process gets up to 100 checks 20 ms apart, about 2 s, to exit after SIGTERM before
    // SIGKILL.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        usleep(20000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

}  // namespace pellory::test
