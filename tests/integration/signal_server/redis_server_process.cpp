/*
 * Runs a private redis-server child on a loopback port, with its files in a fresh temporary
 * directory. The constructor makes the directory, then calls launch with a new free port up to
 * five times, stopping once one succeeds. kill and restart reuse port_ and dir_. error_ holds the
 * last failure and is cleared on success.
 */
#include "redis_server_process.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

namespace pellory::test {

RedisServerProcess::RedisServerProcess() {
    char dirTemplate[] = "/tmp/pellory-redis-test-XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        error_ = "mkdtemp failed";
        return;
    }
    dir_ = dirTemplate;
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
        port_ = freeTcpPort();
        launch();
    }
}

RedisServerProcess::~RedisServerProcess() {
    if (process_) process_->stop(SIGKILL, 2000);
    process_.reset();
    // dir_ stays empty when mkdtemp failed. The error_code overload reports problems instead of
    // throwing.
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

bool RedisServerProcess::launch() {
    ChildProcess::Options options;
    // An empty --save and --appendonly no turn off snapshots and the append log, so a restarted
    // server starts with no data.
    options.args = {"redis-server", "--port",    std::to_string(port_),
                    "--bind",       "127.0.0.1", "--dir",
                    dir_,           "--save",    "",
                    "--appendonly", "no",        "--daemonize",
                    "no",           "--logfile", dir_ + "/redis.log"};
    auto process = std::make_unique<ChildProcess>(options);
    if (!process->ok()) {
        error_ = process->error();
        return false;
    }
    if (!waitForTcpPort(port_, 10000, process.get())) {
        process->stop(SIGKILL, 1000);
        error_ =
            "redis-server did not come up (is the redis-server package installed? "
            "scripts/install-deps.sh installs it)";
        return false;
    }
    // process_ is set only after the port answered, so ok() means the server is reachable.
    process_ = std::move(process);
    error_.clear();
    return true;
}

void RedisServerProcess::kill() {
    if (process_) process_->stop(SIGKILL, 2000);
    process_.reset();
}

// Uses the same port with no retry. If that port was taken meanwhile, launch fails and error_ says
// why.
bool RedisServerProcess::restart() {
    kill();
    return launch();
}

}  // namespace pellory::test
