// Glass-to-glass latency through the whole product: a barcode painter on the
// host's Xvfb (the CLOCK_MONOTONIC code every 4 ms, a block moving beside it),
// a host desk (pellory_desk with the real host agent) capturing that display
// at 1920x1080, and the real desktop program `pellory` on a second Xvfb,
// connected to the host through pellory-signal the way a person connects
// (the ID typed into the connect card, the unattended password into its
// prompt), its window the size of the host's screen so the video is drawn
// 1:1. The code is read back from the viewer's window on the viewer's display
// (XShmGetImage of the code's 512x32 corner, polled every millisecond; the
// code is painted in the bottom-left corner, clear of the session's top bar);
// latency = read time - painted time, once for each new code seen.
//
// In the same run, alternated ABBA with the product rounds so that a change of
// load lands on both: our WebRTC layer alone (bench_webrtc_video --layer-only,
// same resolution, rate and bitrate, read when the decoded frame reaches the
// owner's thread). During each product round's measurement: the CPU of the
// viewer process (per thread name), of the viewer's Xvfb (which does the
// window's drawing in software), of the host desk and of the host's Xvfb.
//
//   bench_viewer_latency [--rounds 4] [--warmup 5] [--seconds 10] [--kbps 6000]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "barcode.h"
#include "desk_runner.h"
#include "runner_env.h"
#include "signal_server_process.h"
#include "xvfb_display.h"

// After Qt: Xlib's macros break Qt headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

using namespace pellory::test;
using pellory::bench::BarcodePainter;
using pellory::bench::kBits;
using pellory::bench::kCell;
using pellory::bench::monotonicMs;
using pellory::bench::readBarcode;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr const char* kHostId = "222333444";
constexpr const char* kPassword = "bench viewer";
// The code's rows sit at the bottom-left corner: the session's top bar is
// drawn over the top of the video.
constexpr int kCodeY = kHeight - 2 * kCell;

struct Options {
    int rounds = 4;
    bool layer = true;  // --layer 0: the product alone (for trying it out)
    int warmupS = 5;
    int seconds = 10;
    int kbps = 6000;  // the default ("balanced") preset's maximum
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

double loadAverage() {
    double l = 0;
    std::ifstream("/proc/loadavg") >> l;
    return l;
}

// Reads the code from the bottom-left corner of one window on its own thread
// and X connection, every millisecond; each new code gives one latency.
class WindowCodeReader {
public:
    WindowCodeReader(const std::string& display, ::Window window) : window_(window) {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) return;
        const int screen = DefaultScreen(dpy_);
        if (XShmQueryExtension(dpy_)) {
            image_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen),
                                     unsigned(DefaultDepth(dpy_, screen)), ZPixmap, nullptr,
                                     &shm_, kBits * kCell, 2 * kCell);
            shm_.shmid = shmget(IPC_PRIVATE, std::size_t(image_->bytes_per_line * image_->height),
                                IPC_CREAT | 0600);
            shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
            shm_.readOnly = False;
            XShmAttach(dpy_, &shm_);
            XSync(dpy_, False);
            shmctl(shm_.shmid, IPC_RMID, nullptr);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~WindowCodeReader() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (image_) {
            XShmDetach(dpy_, &shm_);
            image_->data = nullptr;
            XDestroyImage(image_);
            shmdt(shm_.shmaddr);
        }
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ && image_; }

    void setMeasuring(bool on) {
        std::lock_guard lock(mutex_);
        if (on) {
            latencies_.clear();
            invalid_ = 0;
            polls_ = 0;
        }
        measuring_ = on;
    }
    std::vector<double> latencies() {
        std::lock_guard lock(mutex_);
        return latencies_;
    }
    int invalid() {
        std::lock_guard lock(mutex_);
        return invalid_;
    }
    int polls() {
        std::lock_guard lock(mutex_);
        return polls_;
    }
    int codesSeen() const { return seen_.load(); }

private:
    void run() {
        std::vector<std::uint8_t> luma(std::size_t(kBits * kCell * 2 * kCell));
        std::optional<std::uint32_t> last;
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!XShmGetImage(dpy_, window_, image_, 0, kCodeY, AllPlanes)) continue;
            const std::uint32_t now = monotonicMs();
            // 32-bit pixels; the green byte stands for the brightness of a
            // black or white cell.
            for (int y = 0; y < image_->height; ++y) {
                const auto* row =
                    reinterpret_cast<const std::uint8_t*>(image_->data + y * image_->bytes_per_line);
                for (int x = 0; x < image_->width; ++x)
                    luma[std::size_t(y * image_->width + x)] = row[x * 4 + 1];
            }
            const auto code = readBarcode(luma.data(), image_->width, image_->width, image_->height);
            std::lock_guard lock(mutex_);
            ++polls_;
            if (!code || std::uint32_t(now - *code) > 10'000) {
                if (measuring_) ++invalid_;
                continue;
            }
            if (code == last) continue;
            last = code;
            ++seen_;
            if (measuring_) latencies_.push_back(double(std::uint32_t(now - *code)));
        }
    }

    Display* dpy_ = nullptr;
    ::Window window_;
    XImage* image_ = nullptr;
    XShmSegmentInfo shm_{};
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> seen_{0};
    std::mutex mutex_;
    bool measuring_ = false;
    std::vector<double> latencies_;
    int invalid_ = 0;
    int polls_ = 0;
};

// CPU ticks of a process and of each of its threads, summed by thread name.
struct CpuSample {
    long long process = 0;
    std::map<std::string, long long> byThread;
};

std::pair<std::string, long long> statTicks(const std::string& path) {
    std::ifstream stat(path);
    std::string s((std::istreambuf_iterator<char>(stat)), {});
    const auto open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return {{}, 0};
    std::istringstream in(s.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return {s.substr(open + 1, close - open - 1), utime + stime};
}

CpuSample sampleCpu(qint64 pid) {
    CpuSample out;
    const std::string base = "/proc/" + std::to_string(pid);
    out.process = statTicks(base + "/stat").second;
    if (DIR* dir = opendir((base + "/task").c_str())) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            auto [name, ticks] = statTicks(base + "/task/" + e->d_name + "/stat");
            // "avdec_h264-1" and "avdec_h264-2" are one job.
            while (!name.empty() && (std::isdigit(name.back()) || name.back() == '-' ||
                                     name.back() == ':' || name.back() == '.'))
                name.pop_back();
            out.byThread[name] += ticks;
        }
        closedir(dir);
    }
    return out;
}

double cores(long long ticks, double seconds) {
    return double(ticks) / double(sysconf(_SC_CLK_TCK)) / seconds;
}

// Runs xdotool on `display`; its output, or nothing when it failed.
std::optional<QString> xdotool(const std::string& display, const QStringList& args,
                               int timeoutMs = 20000) {
    QProcess tool;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    tool.setProcessEnvironment(env);
    tool.start(QStringLiteral("xdotool"), args);
    if (!tool.waitForFinished(timeoutMs) || tool.exitCode() != 0) {
        if (tool.state() != QProcess::NotRunning) {
            tool.kill();
            tool.waitForFinished(2000);
        }
        return std::nullopt;
    }
    return QString::fromLocal8Bit(tool.readAllStandardOutput()).trimmed();
}

struct ProductRound {
    std::vector<double> latencies;
    int invalid = 0;
    int polls = 0;
    double seconds = 0;
    double viewerCores = 0, viewerXvfbCores = 0, hostCores = 0, hostXvfbCores = 0;
    std::vector<std::pair<std::string, double>> threads;  // viewer, busiest first
    double connectMs = 0;
};

class Product {
public:
    Product(const Options& o, XvfbDisplay& hostX, XvfbDisplay& viewerX, SignalServerProcess& server,
            DeskRunner& host)
        : o_(o), hostX_(hostX), viewerX_(viewerX), server_(server), host_(host) {}

    std::optional<ProductRound> run() {
        BarcodePainter painter(hostX_.name().c_str(), true, 4, kCodeY);
        RunnerHome home;
        home.env().insert(QStringLiteral("DISPLAY"), QString::fromStdString(viewerX_.name()));
        home.env().insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        QElapsedTimer connectTimer;
        connectTimer.start();
        PelloryProcess viewer(home, {QStringLiteral("--signaling-url"),
                                     QString::fromStdString(server_.wsUrl())});
        const auto window = connect(viewer);
        if (!window) {
            std::fprintf(stderr, "the viewer did not connect; it said:\n%s\n",
                         viewer.log().right(4000).toStdString().c_str());
            endSession();
            return std::nullopt;
        }
        ProductRound r;
        WindowCodeReader reader(viewerX_.name(), *window);
        if (!reader.ok()) {
            std::fprintf(stderr, "cannot read the viewer's window\n");
            endSession();
            return std::nullopt;
        }
        // The session's set-up is not part of the measurement: the first code.
        QElapsedTimer wait;
        wait.start();
        while (reader.codesSeen() == 0 && wait.elapsed() < 20000) pump(100);
        if (reader.codesSeen() == 0) {
            std::fprintf(stderr, "no code seen in the viewer's window\n");
            endSession();
            return std::nullopt;
        }
        r.connectMs = double(connectTimer.elapsed());
        pump(o_.warmupS * 1000);
        std::fprintf(stderr, "product: first code after %.0f ms, %d codes in the warm-up\n",
                     r.connectMs, reader.codesSeen());
        if (const char* shot = std::getenv("VIEWER_LATENCY_SHOT")) {
            // For looking at what the viewer shows (ImageMagick's import).
            QProcess::execute(QStringLiteral("import"),
                              {QStringLiteral("-display"), QString::fromStdString(viewerX_.name()),
                               QStringLiteral("-window"), QStringLiteral("root"),
                               QString::fromLocal8Bit(shot)});
        }
        const auto v0 = sampleCpu(viewer.pid());
        const auto vx0 = sampleCpu(viewerX_.pid());
        const auto h0 = sampleCpu(host_.pid());
        const auto hx0 = sampleCpu(hostX_.pid());
        QProcess perf;
        if (const char* out = std::getenv("VIEWER_LATENCY_PERF")) {
            // Where the viewer's time goes, for looking into it: perf samples
            // the viewer process during the measurement.
            perf.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            perf.start(QStringLiteral("perf"),
                       {QStringLiteral("record"), QStringLiteral("-F"), QStringLiteral("499"),
                        QStringLiteral("-g"), QStringLiteral("-p"), QString::number(viewer.pid()),
                        QStringLiteral("-o"), QString::fromLocal8Bit(out), QStringLiteral("--"),
                        QStringLiteral("sleep"), QString::number(o_.seconds)});
        }
        QElapsedTimer measured;
        measured.start();
        reader.setMeasuring(true);
        pump(o_.seconds * 1000);
        reader.setMeasuring(false);
        if (perf.state() != QProcess::NotRunning) perf.waitForFinished(10000);
        r.seconds = double(measured.nsecsElapsed()) / 1e9;
        const auto v1 = sampleCpu(viewer.pid());
        const auto vx1 = sampleCpu(viewerX_.pid());
        const auto h1 = sampleCpu(host_.pid());
        const auto hx1 = sampleCpu(hostX_.pid());
        r.latencies = reader.latencies();
        r.invalid = reader.invalid();
        r.polls = reader.polls();
        r.viewerCores = cores(v1.process - v0.process, r.seconds);
        r.viewerXvfbCores = cores(vx1.process - vx0.process, r.seconds);
        r.hostCores = cores(h1.process - h0.process, r.seconds);
        r.hostXvfbCores = cores(hx1.process - hx0.process, r.seconds);
        for (const auto& [name, ticks] : v1.byThread) {
            const auto before = v0.byThread.find(name);
            const long long d = ticks - (before == v0.byThread.end() ? 0 : before->second);
            if (d > 0) r.threads.emplace_back(name, cores(d, r.seconds));
        }
        std::sort(r.threads.begin(), r.threads.end(),
                  [](const auto& a, const auto& b) { return a.second > b.second; });
        endSession();
        return r;
    }

private:
    static void pump(int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(20);
        }
    }

    // Connects the viewer as a person would: the window made the size of the
    // host's screen, the host's ID typed into the connect card (which has the
    // focus), then the password into the prompt that the unattended host
    // asks for. The viewer's window, or nothing.
    std::optional<::Window> connect(PelloryProcess& viewer) {
        const std::string& d = viewerX_.name();
        const auto found = xdotool(d, {"search", "--sync", "--onlyvisible", "--name", "^Pellory$"});
        if (!found || found->isEmpty()) return std::nullopt;
        const QString window = found->section(QLatin1Char('\n'), 0, 0);
        // No window manager on the display: the program's own window is moved
        // and sized directly, and it lays itself out for the new size.
        xdotool(d, {"windowmove", "--sync", window, "0", "0"});
        xdotool(d, {"windowsize", "--sync", window, QString::number(kWidth), QString::number(kHeight)});
        // Time for the desk to reach the signaling server (no log line to wait
        // for; a request made before is retried below).
        pump(1500);
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto from = host_.events.size();
            xdotool(d, {"windowfocus", "--sync", window});
            xdotool(d, {"type", "--delay", "20", kHostId});
            xdotool(d, {"key", "Return"});
            // The host answers with its password challenge; the prompt takes
            // the focus when it shows.
            pump(1500);
            xdotool(d, {"type", "--delay", "20", kPassword});
            xdotool(d, {"key", "Return"});
            if (host_.waitForPhase("connected", 15000, from) >= 0)
                return ::Window(window.toULongLong());
            std::fprintf(stderr, "attempt %d: not connected, host state %s\n", attempt + 1,
                         host_.lastState().dump().c_str());
            if (!viewer.running()) return std::nullopt;
            // Back to the dashboard (the connect card) for another try.
            host_.send("end");
            xdotool(d, {"key", "Escape"});
            pump(2000);
        }
        return std::nullopt;
    }

    void endSession() {
        const auto from = host_.events.size();
        host_.send("end");
        host_.waitForPhase("idle", 10000, from);
        // Let the host's teardown finish before anything else runs.
        pump(500);
    }

    const Options& o_;
    XvfbDisplay& hostX_;
    XvfbDisplay& viewerX_;
    SignalServerProcess& server_;
    DeskRunner& host_;
};

struct LayerRound {
    double p50 = -1, p95 = -1, fps = 0;
};

std::optional<LayerRound> runLayer(const Options& o) {
    if (!o.layer) return LayerRound{1, 1, 0};
    QProcess bench;
    bench.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    bench.start(QStringLiteral(BENCH_WEBRTC_VIDEO),
                {QStringLiteral("--layer-only"), QStringLiteral("--height"),
                 QString::number(kHeight), QStringLiteral("--fps"), QStringLiteral("30"),
                 QStringLiteral("--kbps"), QString::number(o.kbps), QStringLiteral("--warmup"),
                 QString::number(o.warmupS), QStringLiteral("--seconds"),
                 QString::number(o.seconds)});
    if (!bench.waitForFinished((o.warmupS + o.seconds) * 1000 + 60000)) {
        bench.kill();
        bench.waitForFinished(3000);
        return std::nullopt;
    }
    const QString out = QString::fromLocal8Bit(bench.readAllStandardOutput());
    for (const QString& line : out.split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1String("layer "))) continue;
        const QStringList f = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        LayerRound r;
        for (int i = 1; i + 1 < f.size(); i += 2) {
            if (f[i] == QLatin1String("p50")) r.p50 = f[i + 1].toDouble();
            if (f[i] == QLatin1String("p95")) r.p95 = f[i + 1].toDouble();
            if (f[i] == QLatin1String("fps")) r.fps = f[i + 1].toDouble();
        }
        if (r.p50 > 0) return r;
    }
    std::fprintf(stderr, "the layer run printed no figures:\n%s\n", out.toStdString().c_str());
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The painter and the reader use Xlib from their own threads.
    XInitThreads();
    setenv("PELLORY_BINARY_DIR", PELLORY_BENCH_BINARY_DIR, 0);
    QCoreApplication app(argc, argv);
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const int v = std::atoi(argv[i + 1]);
        if (k == "--rounds") o.rounds = std::max(1, v);
        if (k == "--warmup") o.warmupS = v;
        if (k == "--seconds") o.seconds = std::max(1, v);
        if (k == "--kbps") o.kbps = v;
        if (k == "--layer") o.layer = v != 0;
    }

    XvfbDisplay hostX(XvfbDisplay::Options{kWidth, kHeight, 24, {"-noreset"}});
    XvfbDisplay viewerX(XvfbDisplay::Options{kWidth, kHeight, 24, {"-noreset"}});
    SignalServerProcess server;
    QTemporaryDir dirs;
    if (!hostX.ok() || !viewerX.ok() || !server.ok() || !dirs.isValid()) {
        std::fprintf(stderr, "set-up failed: xvfb %s %s, server %s\n", hostX.error().c_str(),
                     viewerX.error().c_str(), server.error().c_str());
        return 1;
    }
    DeskRunner::Options ho;
    ho.id = kHostId;
    ho.name = "Bench Host";
    ho.signalUrl = server.wsUrl();
    ho.dir = dirs.path().toStdString() + "/host";
    QDir().mkpath(QString::fromStdString(ho.dir));
    ho.unattended = kPassword;
    ho.hostAgent = true;
    ho.display = hostX.name();
    DeskRunner host(ho);
    if (host.waitFor([](const DeskRunner::Event& e) { return e.value("ev", "") == "ready"; },
                     30000) < 0) {
        std::fprintf(stderr, "the host desk did not register:\n%s\n", host.dump().c_str());
        return 1;
    }

    std::printf("viewer_latency: %dx%d@30 (balanced preset, up to %d kbit/s), warm-up %d s, "
                "measure %d s x %d rounds, load %.1f\n",
                kWidth, kHeight, o.kbps, o.warmupS, o.seconds, o.rounds, loadAverage());
    Product product(o, hostX, viewerX, server, host);
    std::vector<double> productP50, productP95, layerP50, ratios, viewerCores, xvfbCores;
    int failures = 0;
    for (int round = 0; round < o.rounds; ++round) {
        std::optional<ProductRound> p;
        std::optional<LayerRound> l;
        // ABBA: each side goes first in half of the rounds.
        if (round % 2 == 0) {
            p = product.run();
            l = runLayer(o);
        } else {
            l = runLayer(o);
            p = product.run();
        }
        std::printf("round %d (%s first, load %.1f)\n", round + 1,
                    round % 2 == 0 ? "product" : "layer", loadAverage());
        if (!p || !l || p->latencies.empty()) {
            std::printf("  failed (product %s, layer %s)\n",
                        !p ? "failed"
                           : p->latencies.empty()
                                 ? QStringLiteral("saw no code in %1 reads, %2 invalid")
                                       .arg(p->polls)
                                       .arg(p->invalid)
                                       .toUtf8()
                                       .constData()
                                 : "ok",
                        l ? "ok" : "failed");
            ++failures;
            continue;
        }
        const double pp50 = percentile(p->latencies, 0.5), pp95 = percentile(p->latencies, 0.95);
        std::printf("  layer alone (decoded frame)    p50 %6.1f ms  p95 %6.1f ms  %5.1f fps\n",
                    l->p50, l->p95, l->fps);
        std::printf("  product (viewer's window)      p50 %6.1f ms  p95 %6.1f ms  p99 %6.1f ms  "
                    "%5.1f codes/s shown, %d invalid of %d reads\n",
                    pp50, pp95, percentile(p->latencies, 0.99),
                    double(p->latencies.size()) / p->seconds, p->invalid, p->polls);
        std::printf("  ratio product/layer p50 %.2f (goal <= 1.25); connect to first code %.0f ms\n",
                    pp50 / l->p50, p->connectMs);
        std::printf("  CPU: viewer %.2f cores (goal <= 0.5), viewer's Xvfb %.2f, host desk %.2f, "
                    "host's Xvfb %.2f\n",
                    p->viewerCores, p->viewerXvfbCores, p->hostCores, p->hostXvfbCores);
        std::printf("  viewer threads:");
        for (std::size_t i = 0; i < p->threads.size() && i < 8; ++i)
            std::printf(" %s %.2f%s", p->threads[i].first.c_str(), p->threads[i].second,
                        i + 1 < std::min<std::size_t>(8, p->threads.size()) ? "," : "\n");
        productP50.push_back(pp50);
        productP95.push_back(pp95);
        layerP50.push_back(l->p50);
        ratios.push_back(pp50 / l->p50);
        viewerCores.push_back(p->viewerCores);
        xvfbCores.push_back(p->viewerXvfbCores);
    }
    if (ratios.empty()) return 1;
    std::printf("median of %zu rounds: layer p50 %.1f ms, product p50 %.1f ms, ratio %.2f "
                "(goal <= 1.25), product p95 %.1f ms (goal <= 60), viewer CPU %.2f cores "
                "(goal <= 0.5), viewer's Xvfb %.2f cores; load %.1f; failures %d\n",
                ratios.size(), percentile(layerP50, 0.5), percentile(productP50, 0.5),
                percentile(ratios, 0.5), percentile(productP95, 0.5), percentile(viewerCores, 0.5),
                percentile(xvfbCores, 0.5), loadAverage(), failures);
    return failures == 0 ? 0 : 1;
}
