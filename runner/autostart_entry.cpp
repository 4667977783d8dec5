/*
 * Manages a per-user autostart desktop entry under the generic config location, at a path fixed at
 * construction. enable() writes the entry with a quoted Exec line, exists() reads it back, and
 * disable() deletes it.
 */
#include "autostart_entry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>

namespace pellory {

AutostartEntry::AutostartEntry(QString program)
    : program_(std::move(program)), path_(defaultPath()) {}

QString AutostartEntry::defaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/pellory.desktop");
}

// Example: the program /tmp/a$b is quoted as "/tmp/a\$b", and the final doubling turns that into
// "/tmp/a\\$b". A % becomes %%, and the --minimized flag stays outside the quotes.
QString AutostartEntry::execLine(const QString& program, bool startMinimized) {
    // Inside double quotes the format reserves " ` $ and \ (escaped with a
    // backslash); a field code starts with %, written %%. The string value
    // itself then escapes each backslash once more.
    QString quoted;
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\')) {
            quoted += QLatin1Char('\\');
        }
        if (c == QLatin1Char('%')) quoted += QLatin1Char('%');
        quoted += c;
    }
    QString exec = QLatin1Char('"') + quoted + QLatin1Char('"');
    if (startMinimized) exec += QStringLiteral(" --minimized");
    exec.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return exec;
}

// The entry counts as present only if its [Desktop Entry] group has a non-empty Exec and Hidden is
// not "true". Keys in other groups are ignored, a repeated key keeps its last value, and a missing
// or unreadable file reads as absent.
bool AutostartEntry::exists() const {
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
    bool inEntry = false;
    bool hasExec = false;
    bool hidden = false;
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inEntry = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inEntry) continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0) continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (key == QLatin1String("Exec")) hasExec = !value.isEmpty();
        if (key == QLatin1String("Hidden")) hidden = value == QLatin1String("true");
    }
    return hasExec && !hidden;
}

// QSaveFile writes to a temporary file and replaces the entry only on commit(), so a failed write
// leaves any old entry intact. An empty program writes nothing and returns false.
bool AutostartEntry::enable(bool startMinimized) const {
    if (program_.isEmpty()) return false;
    QDir().mkpath(QFileInfo(path_).absolutePath());
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) return false;
    QTextStream out(&file);
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=Pellory\n"
        << "Comment=Remote desktop: keeps this desk reachable\n"
        << "Exec=" << execLine(program_, startMinimized) << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
    out.flush();
    return file.commit();
}

// A missing file counts as already disabled.
bool AutostartEntry::disable() const {
    QFile file(path_);
    if (!file.exists()) return true;
    return file.remove();
}

}  // namespace pellory
