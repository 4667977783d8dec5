#pragma once

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace pellory::test {

// The real `pellory-signal` as a child process on a free loopback port, with
// its database in a private temporary folder (or at `dbPath`). Ready when
// ok() is true; stopped on destruction.
class SignalServerProcess {
public:
    struct Options {
        std::vector<std::string> extraArgs;  // e.g. {"--idle-timeout-ms", "300"}
        std::vector<std::string> env;        // extra "KEY=VALUE" entries
        std::string dbPath;                  // empty: <private dir>/signal.db
        // Tests run session after session between the same two desks within
        // seconds, far faster than any user; the connect-request limits are
        // lifted for them unless a test is about those limits.
        bool connectLimits = false;
    };

    SignalServerProcess();
    explicit SignalServerProcess(Options options);
    ~SignalServerProcess();

    bool ok() const { return process_ != nullptr; }
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    std::string wsUrl() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
    const std::string& dbPath() const { return dbPath_; }
    // A folder that lives as long as this object, for the test's own files.
    const std::string& workDir() const { return dir_; }
    pid_t pid() const { return process_ ? process_->pid() : -1; }
    ChildProcess* process() { return process_.get(); }

    // Everything the server wrote to stdout and stderr so far.
    std::string log() const;
    // SIGTERM and wait; returns the wait status.
    int stop(int graceMs = 5000);

    // build/<preset>/server/pellory-signal from PELLORY_BINARY_DIR, or
    // PELLORY_SIGNAL_BINARY when set.
    static std::string binaryPath();

private:
    std::unique_ptr<ChildProcess> process_;
    std::string dir_;
    std::string dbPath_;
    std::string logPath_;
    std::string error_;
    int port_ = -1;
};

}  // namespace pellory::test
