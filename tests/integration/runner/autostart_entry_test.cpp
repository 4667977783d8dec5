// The start-with-system entry against the desktop-entry format's own
// checker (desktop-file-validate), for program paths that need quoting.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "autostart_entry.h"

namespace pellory {
namespace {

// Reads the program back out of an Exec value the way a desktop does: undo
// the string escapes, then the quoting of one argument.
QString programOf(const QString& exec) {
    // First pass undoes string escapes: a backslash makes the next character literal. Example: the
    // file text "/a\\\\b" becomes "/a\\b" here, and the second pass turns that into /a\b.
    QString value;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        if (exec[i] == QLatin1Char('\\') && i + 1 < exec.size()) ++i;
        value += exec[i];
    }
    // Only a quoted program is accepted; an unquoted Exec gives an empty string, which never
    // equals a test path.
    if (!value.startsWith(QLatin1Char('"'))) return {};
    QString program;
    for (qsizetype i = 1; i < value.size(); ++i) {
        // The first unescaped quote ends the program. Without a closing quote the result is empty.
        if (value[i] == QLatin1Char('"')) return program;
        if (value[i] == QLatin1Char('\\') && i + 1 < value.size()) ++i;
        // Inside the quotes, "%%" reads as a single "%".
        if (value[i] == QLatin1Char('%') && i + 1 < value.size()) ++i;
        program += value[i];
    }
    return {};
}

// Returns the raw text of the first Exec= line in the file, whatever group it sits in.
QString execValue(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("Exec=")) return QString::fromUtf8(line.mid(5));
    }
    return {};
}

TEST(AutostartEntry, WrittenEntriesAreValidAndStartTheProgramHidden) {
    // A plain path, one with spaces, and one with a quote, backtick, dollar, backslash and percent
    // sign, each of which needs escaping in an Exec value.
    const QStringList programs = {
        QStringLiteral("/opt/pellory/bin/pellory"),
        QStringLiteral("/home/ann smith/Apps/Pellory 2/pellory"),
        QStringLiteral("/tmp/odd \"quo`te$s\\ 100%/pellory"),
    };
    for (const QString& program : programs) {
        for (const bool minimized : {true, false}) {
            QTemporaryDir dir;
            AutostartEntry entry(program);
            // Only dir.path() exists, so enable() has to create the autostart directory itself.
            entry.setPathForTest(dir.path() + QStringLiteral("/autostart/pellory.desktop"));
            ASSERT_FALSE(entry.exists());
            ASSERT_TRUE(entry.enable(minimized));
            EXPECT_TRUE(entry.exists());

            QProcess validate;
            validate.start(QStringLiteral("desktop-file-validate"), {entry.path()});
            ASSERT_TRUE(validate.waitForFinished(10000)) << "desktop-file-validate is needed";
            EXPECT_EQ(validate.exitCode(), 0) << program.toStdString();
            // A clean file produces no output; any warning text fails the test even if the exit
            // code is 0.
            EXPECT_EQ(validate.readAll().trimmed().toStdString(), "") << program.toStdString();

            const QString exec = execValue(entry.path());
            EXPECT_EQ(programOf(exec), program) << exec.toStdString();
            // The switch must come after the closing quote of the program, and only when minimized
            // is set.
            EXPECT_EQ(exec.endsWith(QStringLiteral("\" --minimized")), minimized)
                << exec.toStdString();

            EXPECT_TRUE(entry.disable());
            EXPECT_FALSE(entry.exists());
            EXPECT_TRUE(entry.disable()) << "removing an absent entry succeeds";
        }
    }
}

// An empty file, an empty Exec, Hidden=true, and an Exec outside [Desktop Entry] must all read as
// absent.
TEST(AutostartEntry, EmptyOrSwitchedOffEntriesCountAsAbsent) {
    const std::vector<QByteArray> contents = {
        "",
        "[Desktop Entry]\nType=Application\nName=Pellory\nExec=\n",
        "[Desktop Entry]\nType=Application\nName=Pellory\nExec=/usr/bin/pellory\nHidden=true\n",
        "[Other]\nExec=/usr/bin/pellory\n",
    };
    for (const QByteArray& text : contents) {
        QTemporaryDir dir;
        AutostartEntry entry(QStringLiteral("/usr/bin/pellory"));
        entry.setPathForTest(dir.path() + QStringLiteral("/pellory.desktop"));
        QFile file(entry.path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();
        EXPECT_FALSE(entry.exists()) << text.toStdString();
    }
}

}  // namespace
}  // namespace pellory
