#pragma once

#include <memory>
#include <string>

#include "child_process.h"

namespace pellory::test {

// A private redis-server (the system package) on a free loopback port, its
// files in a temporary folder, nothing saved to disk. Stopped on destruction.
class RedisServerProcess {
public:
    RedisServerProcess();
    ~RedisServerProcess();

    bool ok() const { return process_ != nullptr; }
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

    // SIGKILL: Redis vanishes as in a crash.
    void kill();
    // Starts again on the same port (empty: nothing was saved).
    bool restart();

private:
    bool launch();

    std::unique_ptr<ChildProcess> process_;
    std::string dir_;
    std::string error_;
    int port_ = -1;
};

}  // namespace pellory::test
