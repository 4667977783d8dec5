/*
 * Runs helper programs for tests. ChildProcess forks and execs with extra environment entries and
 * with output sent to a log file. Its running(), waitForExit() and stop() share a cached wait
 * status, so the child is reaped only once. freeTcpPort() and waitForTcpPort() let a test choose a
 * loopback port for a child and then wait until the child is listening on it.
 */
#include "child_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pellory::test {

ChildProcess::ChildProcess(Options options) {
    if (options.args.empty()) {
        error_ = "no program given";
        return;
    }
    // Everything the child needs is prepared before fork().
    std::vector<char*> argv;
    // These pointers point into `options`, which lives until the constructor returns; in the child
    // exec replaces the whole image before that.
    for (auto& a : options.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    for (const auto& extra : options.env) {
        // The key keeps its '='. So "FOO=1" replaces any "FOO=..." entry but leaves "FOOBAR=..."
        // alone, and a later entry for the same key wins.
        const auto key = extra.substr(0, extra.find('=') + 1);
        std::erase_if(envStrings, [&](const std::string& s) { return s.rfind(key, 0) == 0; });
        envStrings.push_back(extra);
    }
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string logPath = options.logPath.empty() ? "/dev/null" : options.logPath;

    pid_ = fork();
    if (pid_ == 0) {
        // Append mode lets several children, or several runs, share one log file without
        // overwriting each other.
        const int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        const int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, STDIN_FILENO);
        // execvpe searches PATH when args[0] holds no slash.
        execvpe(argv[0], argv.data(), envp.data());
        // Reached only if exec failed. _exit skips the atexit handlers and stdio buffers copied
        // from the parent, and 127 is the usual exit status for a command that could not be run.
        _exit(127);
    }
    if (pid_ < 0) error_ = std::string("fork: ") + std::strerror(errno);
}

ChildProcess::~ChildProcess() {
    // A child already reaped is left alone; otherwise it gets SIGTERM and 3 s before SIGKILL.
    if (pid_ > 0 && !status_) stop(SIGTERM, 3000);
}

bool ChildProcess::running() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    // WNOHANG polls without blocking. The status is cached because a pid, once reaped, cannot be
    // waited for again.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return false;
    }
    return true;
}

std::optional<int> ChildProcess::waitForExit(int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (running()) {
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

int ChildProcess::stop(int sig, int graceMs) {
    // A failed fork leaves pid_ at -1, and then the result is -1 and no signal is sent.
    if (pid_ <= 0) return -1;
    if (running()) kill(pid_, sig);
    if (auto status = waitForExit(graceMs)) return *status;
    // The grace period ran out, so SIGKILL is sent and a blocking waitpid reaps the child.
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = status;
    return status;
}

int freeTcpPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reports.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

bool waitForTcpPort(int port, int timeoutMs, ChildProcess* child) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        // When the child has exited, this stops at once instead of waiting out the timeout.
        if (child && !child->running()) return false;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (connected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace pellory::test
