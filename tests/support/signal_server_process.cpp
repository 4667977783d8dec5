#include "signal_server_process.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>
#include <csignal>

namespace pellory::test {

// PELLORY_SIGNAL_BINARY wins; otherwise the binary is looked up under PELLORY_BINARY_DIR, or under
// the current directory when that is unset.
std::string SignalServerProcess::binaryPath() {
    if (const char* explicitPath = std::getenv("PELLORY_SIGNAL_BINARY")) return explicitPath;
    const char* binaryDir = std::getenv("PELLORY_BINARY_DIR");
    return std::string(binaryDir ? binaryDir : ".") + "/server/pellory-signal";
}

SignalServerProcess::SignalServerProcess() : SignalServerProcess(Options{}) {}

SignalServerProcess::SignalServerProcess(Options options) {
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    char dirTemplate[] = "/tmp/pellory-signal-test-XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        error_ = "mkdtemp failed";
        return;
    }
    dir_ = dirTemplate;
    dbPath_ = options.dbPath.empty() ? dir_ + "/signal.db" : options.dbPath;
    logPath_ = dir_ + "/server.log";
    const std::string binary = binaryPath();
    if (access(binary.c_str(), X_OK) != 0) {
        error_ = "pellory-signal not built at " + binary;
        return;
    }
    // The port can be taken between choosing and binding it: try again then.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freeTcpPort();
        ChildProcess::Options child;
        child.args = {binary, "--listen", "127.0.0.1:" + std::to_string(port_), "--db", dbPath_};
        // Unless connectLimits is set, the server gets very large connect bursts.
        if (!options.connectLimits) {
            child.args.insert(child.args.end(), {"--connect-burst", "1000000",
                                                 "--connect-burst-per-desk", "1000000"});
        }
        child.args.insert(child.args.end(), options.extraArgs.begin(), options.extraArgs.end());
        child.env = options.env;
        child.logPath = logPath_;
        auto process = std::make_unique<ChildProcess>(child);
        if (!process->ok()) {
            error_ = process->error();
            return;
        }
        if (waitForTcpPort(port_, 10000, process.get())) {
            process_ = std::move(process);
            return;
        }
        // The child that never accepted connections is killed before a new port is tried.
        process->stop(SIGKILL, 1000);
        error_ = "pellory-signal did not come up; log:\n" + log();
    }
}

SignalServerProcess::~SignalServerProcess() {
    // The process is released first, while its database and log still exist; the directory is
    // removed after.
    process_.reset();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string SignalServerProcess::log() const {
    std::ifstream in(logPath_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns -1 when no server is running; otherwise sends SIGTERM and returns what
// ChildProcess::stop returns after up to `graceMs`.
int SignalServerProcess::stop(int graceMs) {
    if (!process_) return -1;
    return process_->stop(SIGTERM, graceMs);
}

}  // namespace pellory::test
