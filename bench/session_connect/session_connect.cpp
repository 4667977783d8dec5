// Time from "connect" to a connected session and to the first decoded frame
// on the client: two desks (pellory_desk) through the real pellory-signal on
// loopback, unattended, the host capturing a 1080p Xvfb display. Beside it,
// in the same run and interleaved, the bare layer: two link_peer processes
// negotiating directly (no signaling server, no authentication), the host
// capturing the same display at the same rate.
//
//   bench_session_connect [--sessions 12] [--fps 30]
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "desk_runner.h"
#include "peer_session.h"
#include "signal_server_process.h"
#include "xvfb_display.h"

using namespace pellory::test;

namespace {

// Times of one session in ms, each left at -1 when that step was not reached. The desks' values
// are the events' own "ms" fields, and the bare values are measured from the "start" command.
struct Sample {
    double connected = -1;
    double firstFrame = -1;
};

// Nearest rank on a sorted copy: index p*(n-1) rounded by +0.5 and truncated. For 12 values at
// p=0.9, 9.9+0.5 gives index 10, the eleventh smallest. An empty vector gives -1.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

// Event counts are noted before the request so that each wait looks only at events from this
// session. "222222222" is the host's id as created in main.
std::optional<Sample> desksOnce(DeskRunner& client, DeskRunner& host, const std::string& password) {
    const auto from = client.events.size();
    const auto hostFrom = host.events.size();
    client.send("connect 222222222 " + password);
    const int connected = client.waitForPhase("connected", 30000, from);
    // A "frame" event with n == 1 is the first decoded frame of this session.
    const int frame = client.waitFor(
        [](const DeskRunner::Event& e) { return e.value("ev", "") == "frame" && e.value("n", 0) == 1; },
        30000, from);
    Sample s;
    if (connected >= 0) s.connected = client.events[std::size_t(connected)].value("ms", -1.0);
    if (frame >= 0) s.firstFrame = client.events[std::size_t(frame)].value("ms", -1.0);
    // The session is ended even when a step timed out, so that both desks are back at "idle" for
    // the next round.
    client.send("end");
    client.waitForPhase("idle", 10000, from + 1);
    host.waitForPhase("idle", 10000, hostFrom + 1);
    // Let the host's teardown finish before the next request.
    QTest::qWait(500);
    // The failure is reported only after teardown, so a failed round still leaves the desks
    // reusable.
    if (connected < 0 || frame < 0) return std::nullopt;
    return s;
}

// A fresh pair of link_peer processes on each call. The clock starts only once both peers report
// "ready", so process start-up is not counted.
std::optional<Sample> bareOnce(const QString& linkPeer, const std::string& display, double fps) {
    PeerSession::Options options;
    options.extraArgs = {"--display", QString::fromStdString(display), "--fps", QString::number(fps)};
    PeerSession session(linkPeer, nullptr, options);
    if (!PeerSession::waitFor([&] { return session.client->last("ready") && session.host->last("ready"); },
                              10000)) {
        return std::nullopt;
    }
    const double start = monotonicMs();
    session.client->send({{"cmd", "start"}});
    if (!PeerSession::waitFor([&] { return session.client->last("first-frame").has_value(); }, 30000)) {
        return std::nullopt;
    }
    Sample s;
    // If "connected" is never reported, connected stays at -1 and printRow leaves that sample out.
    if (auto at = session.client->reached("connected", start)) s.connected = *at - start;
    // The peer's "at" is subtracted from monotonicMs here, so both must be on the same clock.
    s.firstFrame = session.client->last("first-frame")->value("at", 0.0) - start;
    session.client->send({{"cmd", "quit"}});
    session.host->send({{"cmd", "quit"}});
    return s;
}

// Connected times below 0 are dropped, but every first frame is kept, since a sample exists only
// once its first frame arrived. n counts all samples.
void printRow(const char* name, const std::vector<Sample>& samples) {
    std::vector<double> c, f;
    for (const auto& s : samples) {
        if (s.connected >= 0) c.push_back(s.connected);
        f.push_back(s.firstFrame);
    }
    std::printf("%-28s n=%2zu  connected p50 %7.1f p90 %7.1f ms   first frame p50 %7.1f p90 %7.1f ms\n",
                name, samples.size(), percentile(c, 0.5), percentile(c, 0.9), percentile(f, 0.5),
                percentile(f, 0.9));
}

}  // namespace

int main(int argc, char** argv) {
    // Overwrite 0 keeps any value already set in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("PELLORY_BINARY_DIR", PELLORY_BENCH_BINARY_DIR, 0);
    int sessions = 12;
    double fps = 30;
    // Each flag consumes the next argument through ++i. A flag given as the last argument is
    // ignored by the i + 1 < argc bound.
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--sessions") sessions = std::atoi(argv[++i]);
        if (a == "--fps") fps = std::atof(argv[++i]);
    }
    QGuiApplication app(argc, argv);

    XvfbDisplay display(XvfbDisplay::Options{1920, 1080, 24, {"-noreset"}});
    SignalServerProcess server;
    QTemporaryDir dirs;
    if (!display.ok() || !server.ok() || !dirs.isValid()) {
        std::fprintf(stderr, "set-up failed: xvfb %s, server %s\n", display.error().c_str(),
                     server.error().c_str());
        return 1;
    }
    QProcess::execute("xsetroot", {"-display", QString::fromStdString(display.name()), "-solid", "#336699"});
    const std::string password = "bench password";
    // Each desk gets its own directory under the temporary one. Only the host gets the unattended
    // password, the host agent and the Xvfb display, so the client can connect with that password.
    auto desk = [&](const std::string& id, bool host) {
        DeskRunner::Options o;
        o.id = id;
        o.signalUrl = server.wsUrl();
        o.dir = dirs.path().toStdString() + "/" + id;
        QDir().mkpath(QString::fromStdString(o.dir));
        if (host) {
            o.unattended = password;
            o.hostAgent = true;
            o.display = display.name();
        }
        return std::make_unique<DeskRunner>(o);
    };
    auto host = desk("222222222", true);
    auto client = desk("111111111", false);
    const auto ready = [](const DeskRunner::Event& e) { return e.value("ev", "") == "ready"; };
    // Both desks must have registered with the signaling server before the first round.
    if (host->waitFor(ready, 30000) < 0 || client->waitFor(ready, 30000) < 0) {
        std::fprintf(stderr, "desks did not register\n");
        return 1;
    }
    const QString linkPeer = QString::fromUtf8(LINK_PEER);

    std::printf("session_connect: %d sessions each, 1920x1080 host display at %.0f fps, loopback\n",
                sessions, fps);
    std::vector<Sample> ours, bare;
    int failures = 0;
    // Interleaved (one of each per round) so that machine load lands on both.
    for (int i = 0; i < sessions; ++i) {
        // A failed attempt adds no sample, so the two rows' n can differ.
        if (auto s = desksOnce(*client, *host, password)) ours.push_back(*s); else ++failures;
        if (auto s = bareOnce(linkPeer, display.name(), fps)) bare.push_back(*s); else ++failures;
        std::fprintf(stderr, "round %d: desks %.0f / %.0f ms, bare %.0f / %.0f ms\n", i + 1,
                     ours.empty() ? -1 : ours.back().connected, ours.empty() ? -1 : ours.back().firstFrame,
                     bare.empty() ? -1 : bare.back().connected, bare.empty() ? -1 : bare.back().firstFrame);
    }
    printRow("desks (signaling + auth)", ours);
    printRow("bare layer (direct)", bare);
    std::vector<double> of, bf;
    for (const auto& s : ours) of.push_back(s.firstFrame);
    for (const auto& s : bare) bf.push_back(s.firstFrame);
    // If either list is empty, percentile gives -1 and the ratio comes out negative.
    const double ratio = percentile(of, 0.5) / percentile(bf, 0.5);
    std::printf("first frame median: %.1f ms (goal <= 600), ratio to bare %.2f (goal <= 1.5), failures %d\n",
                percentile(of, 0.5), ratio, failures);
    // The exit status is 1 if any single attempt failed, even when the medians meet their goals.
    return failures == 0 ? 0 : 1;
}
