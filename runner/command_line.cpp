/*
 * Turns the program's arguments into one CommandLine or an error message in a single left-to-right
 * pass. Hiding switches and --signaling-url fill in the fields of a normal run, --id and
 * --set-unattended-password choose an action, and --help returns at once. Once the pass is over,
 * an action other than run refuses any run option. usageText is the help text that main prints,
 * either alone or after an error.
 */
#include "command_line.h"

#include "common/start_switches.h"
#include "core/server_config.h"

namespace pellory {

namespace {

// Builds the error result: no command line, only the message.
ParsedCommandLine failure(QString message) { return ParsedCommandLine{std::nullopt, message}; }

}  // namespace

ParsedCommandLine parseCommandLine(const QStringList& arguments) {
    CommandLine line;
    QString action;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        // Goes through isHidingSwitch so that this parser and the Windows runner accept the same
        // spellings.
        if (isHidingSwitch(a.toStdString())) {
            line.startHidden = true;
        } else if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            // Help wins over everything else on the line, errors included.
            CommandLine help;
            help.action = CommandLine::Action::help;
            return ParsedCommandLine{help, {}};
        } else if (a == QLatin1String("--id") || a == QLatin1String("--set-unattended-password")) {
            // Repeating the same action switch is accepted, but two different ones fail: "--id
            // --set-unattended-password" gives "--id and --set-unattended-password cannot be used
            // together".
            if (!action.isEmpty() && action != a) {
                return failure(QStringLiteral("%1 and %2 cannot be used together").arg(action, a));
            }
            // action keeps the switch text, which the messages here and after the loop quote.
            action = a;
            line.action = a == QLatin1String("--id") ? CommandLine::Action::printId
                                                     : CommandLine::Action::setUnattendedPassword;
        } else if (a == QLatin1String("--signaling-url") ||
                   a.startsWith(QLatin1String("--signaling-url="))) {
            QString url;
            if (a.contains(QLatin1Char('='))) {
                url = a.section(QLatin1Char('='), 1);
            } else if (i + 1 < arguments.size()) {
                // The separate form consumes the next argument whatever it starts with; ++i makes
                // the loop skip it.
                url = arguments[++i];
            } else {
                return failure(QStringLiteral("--signaling-url needs a URL"));
            }
            // The raw value is checked, and the trimmed one is stored.
            if (const auto problem = validateSignalingUrl(url)) {
                return failure(QStringLiteral("--signaling-url %1: %2").arg(url, *problem));
            }
            line.signalingUrl = url.trimmed();
        } else if (a.startsWith(QLatin1String("--set-unattended-password="))) {
            // A password on the command line is visible to every user of the
            // machine (ps, /proc): refused, whatever it is.
            return failure(QStringLiteral(
                "--set-unattended-password takes no value: the password is read from "
                "standard input, so that other users cannot see it"));
        } else {
            // Plain positional arguments are refused as well, not only unknown switches.
            return failure(QStringLiteral("unknown option: %1").arg(a));
        }
    }
    // Checked after the loop, so order does not matter: "--minimized --id" fails as "--id takes no
    // other options", just like "--id --minimized". The action differs from run only when an
    // action switch set it, so action holds its text here.
    if (line.action != CommandLine::Action::run && (line.startHidden || line.signalingUrl)) {
        return failure(QStringLiteral("%1 takes no other options").arg(action));
    }
    return ParsedCommandLine{line, {}};
}

QString usageText() {
    return QStringLiteral(
        "Usage: pellory [--minimized] [--signaling-url URL]\n"
        "       pellory --id\n"
        "       pellory --set-unattended-password < password-file\n"
        "\n"
        "Starts Pellory, or answers one question for a host without a screen and exits.\n"
        "\n"
        "  --minimized, --tray      start in the tray, without showing the window\n"
        "  --signaling-url URL      use this signaling server (ws:// or wss://) for this run\n"
        "                           only; the stored setting stays as it is\n"
        "  --id                     print this desk's ID (created on first use) and exit\n"
        "  --set-unattended-password\n"
        "                           read a password from standard input (one line), store it\n"
        "                           for unattended access, switch unattended access on and exit;\n"
        "                           a running desk takes the new password at once (the old one\n"
        "                           stops working) or, when it does not answer, nothing is\n"
        "                           changed and the exit code is 1\n"
        "  -h, --help               print this text and exit\n"
        "\n"
        "A second start while Pellory runs brings the running window forward.\n");
}

}  // namespace pellory
