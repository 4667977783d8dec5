#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace pellory {

// What one start of the program is asked to do, read from its command line
// before any window or display is needed, so that the answers for headless
// hosts (--id, --set-unattended-password, --help) work over SSH.
struct CommandLine {
    enum class Action { run, printId, setUnattendedPassword, help };

    Action action = Action::run;
    // --minimized, -minimized, /minimized or --tray: exact and case-sensitive,
    // because the start-with-system entry writes exactly one of them.
    bool startHidden = false;
    // --signaling-url URL: used for this run only, never stored.
    std::optional<QString> signalingUrl;
};

// Either the command line or the message for a command line that cannot be
// followed (then the caller prints it with the usage and exits with 2).
struct ParsedCommandLine {
    std::optional<CommandLine> commandLine;
    QString error;
};

// `arguments` without the program name.
ParsedCommandLine parseCommandLine(const QStringList& arguments);

// The text of --help.
QString usageText();

}  // namespace pellory
