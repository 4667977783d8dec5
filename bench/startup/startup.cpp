// Start-up of the desktop program to the first frame of its dashboard: from
// the moment the process is started to the moment the program reports the
// first frame its window swapped (the "pellory.startup" log line), with an
// address book of 500 saved desks and, interleaved in the same run, with an
// empty one. Every run is a fresh process on a private Xvfb, with its own
// settings folder prepared once (the first run of each creates the device
// secret, so one untimed run of each comes first); no keyring (the secret
// store falls back at once) and a signaling server that is not there (the
// connection is started without waiting for it).
//
//   bench_startup [--runs 9] [--desks 500]
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/qsettings_preferences_store.h"
#include "xvfb_display.h"

using namespace pellory::test;

namespace {

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

QString binaryPath() {
    return QStringLiteral(PELLORY_BENCH_BINARY_DIR) + QStringLiteral("/runner/pellory");
}

// A settings folder with `desks` saved desks (the first half connected to
// before, as an address book that is used would be).
struct Home {
    Home(const std::string& display, int desks) {
        const QString base = dir.path();
        for (const char* sub : {"config/Pellory", "state", "data", "cache", "run"}) {
            QDir().mkpath(base + QLatin1Char('/') + QLatin1String(sub));
        }
        QFile::setPermissions(base + QStringLiteral("/run"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        nlohmann::json list = nlohmann::json::array();
        const QString now = QDateTime::currentDateTime().toString(Qt::ISODate);
        for (int i = 0; i < desks; ++i) {
            nlohmann::json desk{{"deviceId", std::to_string(400000000 + i * 7)},
                                {"alias", "Desk " + std::to_string(i)},
                                {"platform", i % 2 ? "windows" : "linux"}};
            desk["lastConnected"] = i < desks / 2 ? nlohmann::json(now.toStdString()) : nullptr;
            list.push_back(desk);
        }
        {
            pellory::QSettingsPreferencesStore prefs(base +
                                                     QStringLiteral("/config/Pellory/pellory.ini"));
            prefs.setString(QStringLiteral("pel_device_name"), QStringLiteral("Bench Desk"));
            prefs.setString(QStringLiteral("pel_saved_desks"), QString::fromStdString(list.dump()));
        }
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), base);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), base + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_STATE_HOME"), base + QStringLiteral("/state"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), base + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), base + QStringLiteral("/cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), base + QStringLiteral("/run"));
        env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=") + base + QStringLiteral("/run/no-bus"));
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                   QStringLiteral("unix:path=") + base + QStringLiteral("/run/no-bus"));
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("pellory.startup.info=true"));
    }
    QTemporaryDir dir;
    QProcessEnvironment env;
};

// Milliseconds from start to the first frame, or nothing.
std::optional<double> startOnce(Home& home) {
    QProcess process;
    process.setProcessEnvironment(home.env);
    process.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer timer;
    QByteArray err;
    timer.start();
    process.start(binaryPath(),
                  {QStringLiteral("--signaling-url"), QStringLiteral("ws://127.0.0.1:9/ws")});
    std::optional<double> at;
    while (!at && timer.elapsed() < 30000 && process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(5);
        err += process.readAllStandardError();
        if (err.contains("first frame shown")) at = double(timer.nsecsElapsed()) / 1e6;
    }
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    if (!at) {
        std::fprintf(stderr, "no first frame; the program said:\n%s\n",
                     err.right(3000).constData());
    }
    return at;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int runs = 9;
    int desks = 500;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--desks")) desks = std::atoi(argv[i + 1]);
    }
    XvfbDisplay xvfb(
        XvfbDisplay::Options{.width = 1600, .height = 900, .depth = 24, .extraArgs = {}});
    if (!xvfb.ok()) {
        std::fprintf(stderr, "Xvfb: %s\n", xvfb.error().c_str());
        return 1;
    }
    Home empty(xvfb.name(), 0);
    Home full(xvfb.name(), desks);
    // Untimed: creates each folder's identity and warms the file cache.
    if (!startOnce(empty) || !startOnce(full)) return 1;

    std::vector<double> emptyMs;
    std::vector<double> fullMs;
    int failures = 0;
    for (int i = 0; i < runs; ++i) {
        // Alternating which goes first, so that a change of load lands on both.
        for (int side = 0; side < 2; ++side) {
            const bool fullFirst = i % 2 == 1;
            const bool isFull = (side == 0) == fullFirst;
            const auto ms = startOnce(isFull ? full : empty);
            if (!ms) {
                ++failures;
                continue;
            }
            (isFull ? fullMs : emptyMs).push_back(*ms);
            std::printf("run %d %-5s %7.1f ms\n", i + 1, isFull ? "full" : "empty", *ms);
            std::fflush(stdout);
        }
    }
    if (emptyMs.empty() || fullMs.empty()) return 1;
    const double e = median(emptyMs);
    const double f = median(fullMs);
    std::printf("empty address book: median %.1f ms (min %.1f, max %.1f)\n", e,
                *std::min_element(emptyMs.begin(), emptyMs.end()),
                *std::max_element(emptyMs.begin(), emptyMs.end()));
    std::printf("%d saved desks:    median %.1f ms (min %.1f, max %.1f)\n", desks, f,
                *std::min_element(fullMs.begin(), fullMs.end()),
                *std::max_element(fullMs.begin(), fullMs.end()));
    std::printf("ratio %.2f (goal <= 1.2), %d desks %.1f ms (goal <= 1000), failures %d\n", f / e,
                desks, f, failures);
    return failures == 0 ? 0 : 1;
}
