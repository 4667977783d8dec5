#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace pellory::test {

// A child process for one test. The child's stdout and stderr go to
// `logPath` (or /dev/null); it is stopped (SIGTERM, then SIGKILL) and reaped
// on destruction.
class ChildProcess {
public:
    struct Options {
        std::vector<std::string> args;  // args[0] is the program (path or name in PATH)
        std::vector<std::string> env;   // extra "KEY=VALUE" entries
        std::string logPath;
    };

    explicit ChildProcess(Options options);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    bool ok() const { return pid_ > 0; }
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }

    // True while the child has not exited.
    bool running();
    // Waits up to timeoutMs for the child to exit; returns its wait status.
    std::optional<int> waitForExit(int timeoutMs);
    // Sends sig and waits up to graceMs; SIGKILL after that. Returns the wait
    // status (see WIFEXITED/WEXITSTATUS).
    int stop(int sig, int graceMs);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string error_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released). A child told to listen on it may still lose a race: check that
// it came up.
int freeTcpPort();

// Polls until a TCP connection to 127.0.0.1:port succeeds. Gives up after
// timeoutMs, or as soon as `child` (when given) has exited.
bool waitForTcpPort(int port, int timeoutMs, ChildProcess* child = nullptr);

}  // namespace pellory::test
