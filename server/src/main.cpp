/*
 * Copies the environment into a map (entries without '=' are skipped, and a repeated name keeps
 * its last value) and parses the arguments with it. Exits 0 after printing help, 2 on an invalid
 * command line, and otherwise returns the server's own exit code.
 */
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "command_line.h"
#include "server_main.h"

extern char** environ;

int main(int argc, char** argv) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    const auto parsed =
        pellory::signal::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), env);
    if (parsed.helpRequested) {
        std::fputs(pellory::signal::helpText().c_str(), stdout);
        return 0;
    }
    if (!parsed.config) {
        std::fprintf(stderr, "pellory-signal: %s (see --help)\n", parsed.error.c_str());
        return 2;
    }
    return pellory::signal::runServer(*parsed.config);
}
