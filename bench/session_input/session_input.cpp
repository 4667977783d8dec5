// End-to-end input latency through the whole engine: the client desk's
// sendInputMessage of a mouse move to the moment an X client on the host's
// display sees the pointer arrive there (MotionNotify at the new position).
// Two pellory_desk processes through the real pellory-signal on loopback,
// the host on a private 1920x1080 Xvfb with the real host agent plug-in.
// A move every 4 ms, idle and while 100 MB files go from the client to the
// host (the file-transfer service: 24576-byte chunks on "pel-control" under
// the 1 MiB rule; repeated until enough moves were made during transfers).
//
// In the same run, as baselines:
//   link   the link layer alone (two link_peer processes, the link_bench bulk
//          run): a move's one-way latency to the host process, idle and
//          during 100 MB on "pel-control";
//   xtest  this process moving the pointer with XTest on the same display:
//          the X server's share (request to MotionNotify at the observer).
//
//   bench_session_input [--moves 2000] [--mb 100] [--runs 1] [--every-ms 4]
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desk_runner.h"
#include "link_bulk.h"
#include "peer_session.h"
#include "signal_server_process.h"
#include "xvfb_display.h"

// After Qt: Xlib's macros break Qt headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

using namespace pellory::test;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr const char* kHostId = "222222222";
constexpr const char* kPassword = "bench input";

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

// Records every pointer motion on the display's root window with the time
// it was read (CLOCK_MONOTONIC ms), on its own thread and connection.
class MotionObserver {
public:
    explicit MotionObserver(const std::string& display) {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) return;
        XSelectInput(dpy_, DefaultRootWindow(dpy_), PointerMotionMask);
        XSync(dpy_, False);
        thread_ = std::thread([this] { run(); });
    }
    ~MotionObserver() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }

    // The first time the pointer was seen at (x, y) at or after `since`.
    std::optional<double> seenAt(int x, int y, double since) {
        std::lock_guard lock(mutex_);
        auto [from, to] = seen_.equal_range(key(x, y));
        std::optional<double> best;
        for (auto it = from; it != to; ++it) {
            if (it->second >= since && (!best || it->second < *best)) best = it->second;
        }
        return best;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }

private:
    static long key(int x, int y) { return long(y) * 100000 + x; }
    void run() {
        while (!stop_) {
            pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
            if (XPending(dpy_) == 0 && poll(&pfd, 1, 50) <= 0) continue;
            while (XPending(dpy_) > 0) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                if (ev.type != MotionNotify) continue;
                const double at = monotonicMs();
                std::lock_guard lock(mutex_);
                seen_.emplace(key(ev.xmotion.x_root, ev.xmotion.y_root), at);
            }
        }
    }

    Display* dpy_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::multimap<long, double> seen_;
};

// The i-th point of a path: distinct pixels, away from the edges.
std::pair<int, int> pathPixel(int i) { return {100 + (i * 7) % 1700, 100 + (i / 243) * 3 % 800}; }

struct Latencies {
    std::vector<double> ms;
    int lost = 0;  // sent but never seen: dropped on the lossy channel or coalesced
    int failed = 0;  // not handed to the channel
    void add(const Latencies& other) {
        ms.insert(ms.end(), other.ms.begin(), other.ms.end());
        lost += other.lost;
        failed += other.failed;
    }
    int moves() const { return int(ms.size()) + lost + failed; }
};

class DeskBench {
public:
    DeskBench(const std::string& display, const std::string& signalUrl, const QString& root,
              MotionObserver& observer, int everyMs)
        : observer_(observer), everyMs_(everyMs) {
        for (const std::string id : {"111111111", kHostId}) {
            const bool isHost = id == kHostId;
            const QString dir = root + "/" + QString::fromStdString(id);
            for (const auto& d : {dir, dir + "/tmp", dir + "/config", dir + "/state"}) QDir().mkpath(d);
            QFile dirsFile(dir + "/config/user-dirs.dirs");
            if (dirsFile.open(QIODevice::WriteOnly)) {
                dirsFile.write(QStringLiteral("XDG_DOWNLOAD_DIR=\"%1/Downloads\"\n").arg(dir).toUtf8());
            }
            if (isHost) downloads_ = dir + "/Downloads/Pellory";
            DeskRunner::Options o;
            o.id = id;
            o.signalUrl = signalUrl;
            o.dir = dir.toStdString();
            o.env = {{"XDG_CONFIG_HOME", (dir + "/config").toStdString()},
                     {"TMPDIR", (dir + "/tmp").toStdString()},
                     {"XDG_STATE_HOME", (dir + "/state").toStdString()}};
            if (isHost) {
                o.unattended = kPassword;
                o.hostAgent = true;
                o.display = display;
            }
            (isHost ? host : client) = std::make_unique<DeskRunner>(o);
        }
    }

    bool connect() {
        const auto ready = [](const DeskRunner::Event& e) { return e.value("ev", "") == "ready"; };
        if (host->waitFor(ready, 30000) < 0 || client->waitFor(ready, 30000) < 0) return false;
        client->send(std::string("connect ") + kHostId + " " + kPassword);
        if (client->waitForPhase("connected", 30000) < 0) return false;
        // Input flows once a move is taken by the channel and seen on the host.
        for (int i = 0; i < 100; ++i) {
            const auto [px, py] = pathPixel(0);
            const double since = monotonicMs();
            const auto r = movePath(0, 1, since);
            if (r.failed == 0 && observer_.seenAt(px, py, since)) return true;
            QTest::qWait(200);
        }
        return false;
    }

    // Sends moves [first, first + count) of the path, one every everyMs,
    // and matches each with its arrival on the host display.
    Latencies movePath(int first, int count, double notBefore = 0) {
        std::string command = "mouse-path 0 " + std::to_string(everyMs_);
        char point[64];
        for (int i = first; i < first + count; ++i) {
            const auto [px, py] = pathPixel(i);
            std::snprintf(point, sizeof point, " %.6f,%.6f", double(px) / (kWidth - 1),
                          double(py) / (kHeight - 1));
            command += point;
        }
        const auto from = client->events.size();
        client->send(command);
        Latencies out;
        const int at = client->waitFor(
            [](const DeskRunner::Event& e) { return e.value("ev", "") == "mouse-path"; }, 60000, from);
        if (at < 0) {
            out.failed = count;
            return out;
        }
        const auto event = client->events[std::size_t(at)];
        const auto sent = event["sent"].get<std::vector<double>>();
        QTest::qWait(300);  // the last moves on their way
        for (int i = 0; i < int(sent.size()); ++i) {
            const auto [px, py] = pathPixel(first + i);
            if (auto seen = observer_.seenAt(px, py, std::max(sent[std::size_t(i)], notBefore))) {
                out.ms.push_back(*seen - sent[std::size_t(i)]);
            } else {
                ++out.lost;
            }
        }
        out.failed = event.value("failed", 0);
        out.lost -= std::min(out.lost, out.failed);
        return out;
    }

    // Moves until `moves` were made while files of `bytes` flowed to the
    // host, one file after another; MB/s of the transfers.
    std::pair<Latencies, double> duringBulk(const QString& file, qint64 bytes, int moves) {
        Latencies all;
        double seconds = 0;
        int transfers = 0;
        int next = 0;
        while (all.moves() < moves && transfers < 10) {
            const auto hostFrom = host->events.size();
            const auto clientFrom = client->events.size();
            client->send("send " + file.toStdString());
            if (host->waitFor([](const DeskRunner::Event& e) { return e.value("ev", "") == "offer"; }, 30000,
                              hostFrom) < 0) {
                std::fprintf(stderr, "no file offer reached the host\n");
                break;
            }
            host->send("accept-file");
            const double start = monotonicMs();
            const auto done = [](const DeskRunner::Event& e) {
                return e.value("ev", "") == "transfer" && e.value("status", "") != "active";
            };
            const auto started = [](const DeskRunner::Event& e) {
                return e.value("ev", "") == "transfer" && e.value("status", "") == "active" &&
                       e.value("transferred", 0LL) > 0;
            };
            if (client->waitFor(started, 30000, clientFrom) < 0) break;
            // Batches of 250 moves while the file is on its way; only the
            // batches that ended before the host had it all count.
            std::vector<std::pair<Latencies, double>> batches;
            while (host->waitFor(done, 0, hostFrom) < 0) {
                auto r = movePath(next, 250);
                next += 250;
                batches.emplace_back(std::move(r), monotonicMs());
                if (!client->running() || !host->running()) break;
            }
            const int endAt = host->waitFor(done, 180000, hostFrom);
            if (endAt < 0) break;
            const auto& end = host->events[std::size_t(endAt)];
            if (end.value("status", "") != "completed") {
                std::fprintf(stderr, "transfer ended %s\n", end.dump().c_str());
                break;
            }
            const double endMono = end.value("mono", 0.0);
            seconds += (endMono - start) / 1000.0;
            ++transfers;
            Latencies during;
            for (const auto& [batch, finishedAt] : batches) {
                // A batch is read 300 ms after its last move was sent.
                if (finishedAt - 300 <= endMono) during.add(batch);
            }
            all.add(during);
            QDir(downloads_).removeRecursively();
        }
        return {all, transfers > 0 ? double(bytes) * transfers / 1e6 / seconds : -1};
    }

    std::unique_ptr<DeskRunner> host;
    std::unique_ptr<DeskRunner> client;

private:
    MotionObserver& observer_;
    int everyMs_;
    QString downloads_;
};

// The X server's share: this process moves the pointer with XTest, one move
// every `everyMs`, and the observer times each arrival.
Latencies xtestMoves(const std::string& display, MotionObserver& observer, int count, int everyMs) {
    Latencies out;
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return out;
    std::vector<double> sent;
    for (int i = 0; i < count; ++i) {
        const auto [px, py] = pathPixel(i);
        sent.push_back(monotonicMs());
        XTestFakeMotionEvent(dpy, 0, px, py, CurrentTime);
        XFlush(dpy);
        std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
    }
    XSync(dpy, False);
    XCloseDisplay(dpy);
    QTest::qWait(300);
    for (int i = 0; i < count; ++i) {
        const auto [px, py] = pathPixel(i);
        if (auto seen = observer.seenAt(px, py, sent[std::size_t(i)])) {
            out.ms.push_back(*seen - sent[std::size_t(i)]);
        } else {
            ++out.lost;
        }
    }
    return out;
}

void printRow(const char* name, const Latencies& l, double mbps = -1) {
    std::printf("%-26s moves %5d  p50 %7.2f ms  p99 %7.2f ms  lost %4d  failed %3d", name, l.moves(),
                percentile(l.ms, 0.5), percentile(l.ms, 0.99), l.lost, l.failed);
    if (mbps > 0) std::printf("  %6.1f MB/s", mbps);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("PELLORY_BINARY_DIR", PELLORY_BENCH_BINARY_DIR, 0);
    int moves = 2000;
    long long mb = 100;
    int runs = 1;
    int everyMs = 4;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--moves") moves = std::atoi(argv[i + 1]);
        if (a == "--mb") mb = std::atoll(argv[i + 1]);
        if (a == "--runs") runs = std::atoi(argv[i + 1]);
        if (a == "--every-ms") everyMs = std::atoi(argv[i + 1]);
    }
    QGuiApplication app(argc, argv);
    XvfbDisplay display(XvfbDisplay::Options{kWidth, kHeight, 24, {"-noreset"}});
    SignalServerProcess server;
    QTemporaryDir dirs;
    if (!display.ok() || !server.ok() || !dirs.isValid()) {
        std::fprintf(stderr, "set-up failed: xvfb %s, server %s\n", display.error().c_str(),
                     server.error().c_str());
        return 1;
    }
    QProcess::execute("xsetroot", {"-display", QString::fromStdString(display.name()), "-solid", "#336699"});
    MotionObserver observer(display.name());
    if (!observer.ok()) return 1;

    // The file the client sends: random bytes, so nothing compresses it.
    const qint64 bytes = mb * 1000 * 1000;
    const QString file = dirs.path() + "/bulk.bin";
    {
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly)) return 1;
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (qint64 left = bytes; left > 0;) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()),
                                                  block.size() / 4);
            const qint64 n = std::min<qint64>(left, block.size());
            out.write(block.constData(), n);
            left -= n;
        }
    }

    std::printf("session_input: %d moves per phase, one every %d ms, %lld MB files, 1920x1080 host display\n",
                moves, everyMs, mb);
    int failures = 0;
    for (int run = 0; run < runs; ++run) {
        // The link layer alone.
        const BulkResult link = runBulk(QString::fromUtf8(LINK_PEER), false, bytes, {});
        std::printf("run %d\n%-26s idle p50 %7.2f ms  p99 %7.2f ms  lost %lld\n", run + 1, "link layer (link_peer)",
                    link.idleP50, link.idleP99, link.idleLost);
        std::printf("%-26s bulk p50 %7.2f ms  p99 %7.2f ms  lost %lld  %6.1f MB/s%s\n", "", link.p50,
                    link.p99, link.lost, link.mbps, link.complete ? "" : "  INCOMPLETE");
        std::fflush(stdout);

        // The X server's share.
        observer.clear();
        printRow("xtest (X server alone)", xtestMoves(display.name(), observer, moves, everyMs));

        // The engine, desk to desk.
        observer.clear();
        DeskBench desks(display.name(), server.wsUrl(), dirs.path() + "/run" + QString::number(run),
                        observer, everyMs);
        if (!desks.connect()) {
            std::fprintf(stderr, "desks did not connect with input flowing\n%s\n%s\n", desks.client->dump().c_str(),
                         desks.host->dump().c_str());
            ++failures;
            continue;
        }
        Latencies idle;
        for (int first = 0; idle.moves() < moves; first += 250) idle.add(desks.movePath(first, 250));
        printRow("engine idle", idle);
        observer.clear();
        const auto [bulk, mbps] = desks.duringBulk(file, bytes, moves);
        printRow("engine during files", bulk, mbps);
        if (bulk.moves() < moves) ++failures;
    }
    return failures == 0 ? 0 : 1;
}
