#pragma once

#include "server_config.h"

namespace pellory::signal {

// Runs the server until SIGTERM or SIGINT; returns the process exit code.
int runServer(const ServerConfig& config);

}  // namespace pellory::signal
