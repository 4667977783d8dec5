#include "child_sanitizer_reports.h"

#include <QDir>
#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace pellory::test {
namespace {

// Sanitizer output is text; a report runs to a few kilobytes, a leak report
// with many stacks to more. What is printed is cut at this size.
constexpr qint64 kShownBytes = 64 * 1024;

void appendLogPath(const char* variable, const QString& path) {
    std::string value = std::getenv(variable) ? std::getenv(variable) : "";
    if (!value.empty()) value += ':';
    value += "log_path=" + path.toStdString();
    setenv(variable, value.c_str(), 1);
}

}  // namespace

bool ChildSanitizerReports::active() {
#ifdef PELLORY_TEST_WITH_ASAN
    return true;
#else
    return false;
#endif
}

ChildSanitizerReports::ChildSanitizerReports()
    : folder_(QDir::tempPath() + QStringLiteral("/pellory-sanitizer-XXXXXX")) {
    if (!active() || !folder_.isValid()) return;
    // Each sanitizer appends ".<pid>" to the path it is given.
    appendLogPath("ASAN_OPTIONS", folder_.filePath(QStringLiteral("asan")));
    appendLogPath("UBSAN_OPTIONS", folder_.filePath(QStringLiteral("ubsan")));
    appendLogPath("LSAN_OPTIONS", folder_.filePath(QStringLiteral("lsan")));
}

int ChildSanitizerReports::collectNew(const char* when) {
    if (!active() || !folder_.isValid()) return 0;
    int found = 0;
    const auto files = QDir(folder_.path()).entryInfoList(QDir::Files, QDir::Name);
    for (const auto& file : files) {
        const QString path = file.absoluteFilePath();
        if (!seen_.insert(path).second) continue;
        QFile report(path);
        if (!report.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = report.read(kShownBytes);
        if (text.trimmed().isEmpty()) continue;
        ++found;
        std::fprintf(stderr, "== sanitizer report of a child process (%s, %s):\n%s%s\n", when,
                     qPrintable(file.fileName()), text.constData(),
                     report.atEnd() ? "" : "\n[... cut]");
    }
    return found;
}

void ChildSanitizerReports::OnTestEnd(const ::testing::TestInfo& test) {
    const int found = collectNew(test.name());
    // The test is still the current one here: the failure is recorded in it.
    if (found > 0)
        ADD_FAILURE()
            << found << " sanitizer report(s) from the processes this test started (printed above)";
}

bool ChildSanitizerReports::reportRemaining() { return collectNew("after the last test") > 0; }

}  // namespace pellory::test
