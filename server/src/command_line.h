#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server_config.h"

namespace pellory::signal {

struct CommandLineResult {
    std::optional<ServerConfig> config;  // absent with --help or an error
    std::string error;                   // set when the arguments are wrong
    bool helpRequested = false;
};

// Parses the arguments (without the program name). `env` supplies
// XDG_STATE_HOME, HOME, PELLORY_TURN_PASSWORD and PELLORY_TURN_SECRET.
CommandLineResult parseCommandLine(const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env);

std::string helpText();

// The default registration database: $XDG_STATE_HOME/Pellory/signal.db, or
// ~/.local/state/Pellory/signal.db.
std::string defaultDbPath(const std::map<std::string, std::string>& env);

}  // namespace pellory::signal
