// Recovery through the session engine: two desks (pellory_desk) in two
// network namespaces, the real pellory-signal reached through forwards that
// stay up, an unattended session with the host's screen changing ten times a
// second and the client typing on the reliable input channel every 20 ms.
// The path between the desks is cut, for a different length each round
// (the engine's restarts run on 4 s / 6 s timers, so where the return falls
// in that cycle matters), and brought back; timed from the moment it is
// brought back: the client's "Connected" status, the next decoded frame on
// the client and the next input applied on the host.
//
// Beside it, interleaved round by round, the layer alone: two link_peer
// processes in a namespace pair of their own, cut for as long, with the ICE
// restart sent the moment the link returns (as bench/link_bench recovery).
//
//   bench_session_recovery [--rounds 8] [--cuts 6,8,10,12]   (needs root)
#include <QGuiApplication>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "desk_runner.h"
#include "netns_desks.h"
#include "peer_session.h"

using namespace pellory::test;

namespace {

using Event = DeskRunner::Event;

const QString kPeer = QStringLiteral(LINK_PEER);

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Figures {
    double noticed = -1;    // cut → the client shows the outage / "disconnected"
    double connected = -1;  // return → "Connected" status / "connected"
    double frame = -1;      // return → next decoded frame
    double input = -1;      // return → next input applied (host) / control round trip (layer)
};

bool isState(const Event& e) { return e.value("ev", "") == "state"; }

// One cut of `cutMs` between the desks; nullopt (and why) when a step did not
// happen in time.
std::optional<Figures> desksRound(NetnsDesks& desks, DeskRunner& client, DeskRunner& host, int cutMs) {
    Figures f;
    const auto clientCut = client.events.size();
    const double cutAt = monotonicMs();
    desks.netns.cut();
    const int noticed = client.waitFor(
        [](const Event& e) {
            return isState(e) && e.value("status", "") == "Connection interrupted, reconnecting...";
        },
        15000, clientCut);
    if (noticed < 0) {
        std::printf("the client did not show the outage within 15 s\n");
        return std::nullopt;
    }
    f.noticed = client.events[std::size_t(noticed)].value("mono", 0.0) - cutAt;
    QTest::qWait(int(std::max(0.0, cutMs - 300 - (monotonicMs() - cutAt))));
    client.send("mark");  // no frame passes a dead path: the next one comes after the return
    QTest::qWait(int(std::max(0.0, cutMs - (monotonicMs() - cutAt))));
    const auto clientBack = client.events.size();
    const auto hostBack = host.events.size();
    const double backAt = monotonicMs();
    desks.netns.restore();
    const int connected = client.waitFor(
        [](const Event& e) {
            return isState(e) && e.value("status", "") == "Connected (DTLS-SRTP Encrypted)";
        },
        30000, clientBack);
    const int frame =
        client.waitFor([](const Event& e) { return e.value("ev", "") == "marked-frame"; }, 30000, clientBack);
    // Events are read when waited for: typed texts applied just before the
    // cut may be read only now, so the time decides, not the position.
    const int input = host.waitFor(
        [&](const Event& e) { return e.value("method", "") == "typeText" && e.value("mono", 0.0) >= backAt; },
        30000, hostBack);
    if (connected < 0 || frame < 0 || input < 0) {
        std::printf("after the return within 30 s: status %s, frame %s, input %s\n", connected < 0 ? "NO" : "yes",
                    frame < 0 ? "NO" : "yes", input < 0 ? "NO" : "yes");
        return std::nullopt;
    }
    f.connected = client.events[std::size_t(connected)].value("mono", 0.0) - backAt;
    f.frame = client.events[std::size_t(frame)].value("mono", 0.0) - backAt;
    f.input = host.events[std::size_t(input)].value("mono", 0.0) - backAt;
    return f;
}

// The layer alone, cut for as long, restart sent as soon as the link is back.
std::optional<Figures> layerRound(int cutMs, const std::string& display) {
    NetnsPair netns;
    if (!netns.ok()) return std::nullopt;
    PeerSession session(kPeer, &netns,
                        {.plain = false, .video = true, .extraArgs = {"--display", QString::fromStdString(display)}});
    if (!session.connect() || !PeerSession::waitFor([&] { return session.client->frames > 10; }, 15000)) {
        std::printf("layer: no session with video\n");
        return std::nullopt;
    }
    Figures f;
    const double cutAt = monotonicMs();
    netns.cut();
    if (!PeerSession::waitFor([&] { return session.client->reached("disconnected", cutAt).has_value(); }, 15000)) {
        std::printf("layer: the client did not notice the cut within 15 s\n");
        return std::nullopt;
    }
    f.noticed = *session.client->reached("disconnected", cutAt) - cutAt;
    QTest::qWait(int(std::max(0.0, cutMs - (monotonicMs() - cutAt))));
    const long long frames = session.client->frames;
    const double backAt = monotonicMs();
    netns.restore();
    session.client->send({{"cmd", "restart"}});
    double frameAt = -1;
    if (!PeerSession::waitFor(
            [&] {
                if (frameAt < 0 && session.client->frames > frames) frameAt = monotonicMs();
                return frameAt > 0 && session.client->reached("connected", backAt);
            },
            30000)) {
        std::printf("layer: no frame and \"connected\" within 30 s of the return\n");
        return std::nullopt;
    }
    f.connected = *session.client->reached("connected", backAt) - backAt;
    f.frame = frameAt - backAt;
    if (!session.ping(10000)) {
        std::printf("layer: no control round trip within 10 s\n");
        return std::nullopt;
    }
    f.input = monotonicMs() - backAt;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("PELLORY_BINARY_DIR", PELLORY_BENCH_BINARY_DIR, 0);
    QGuiApplication app(argc, argv);
    int rounds = 8;
    std::vector<int> cuts{6000, 8000, 10000, 12000};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
        if (a == "--cuts") {
            cuts.clear();
            for (const QString& s : QString::fromLocal8Bit(argv[i + 1]).split(','))
                cuts.push_back(int(s.toDouble() * 1000));
        }
    }
    NetnsDesks desks;
    if (!desks.ok()) {
        std::printf("cannot run: %s\n", desks.error().c_str());
        return 1;
    }
    // A screen that changes ten times a second, so that a frame is due at
    // any moment.
    QProcess painter;
    const QString d = QString::fromStdString(desks.display->name());
    painter.start("bash", {"-c", QStringLiteral("while :; do xsetroot -display %1 -solid '#c02040'; sleep 0.05; "
                                                "xsetroot -display %1 -solid '#2040c0'; sleep 0.05; done")
                                     .arg(d)});
    auto host = desks.startDesk(true, "bench recovery");
    auto client = desks.startDesk(false);
    const auto ready = [](const Event& e) { return e.value("ev", "") == "ready"; };
    if (host->waitFor(ready, 30000) < 0 || client->waitFor(ready, 30000) < 0) {
        std::printf("desks did not register\n%s\n%s", host->dump().c_str(), client->dump().c_str());
        return 1;
    }
    client->send(std::string("connect ") + NetnsDesks::kHostId + " bench recovery");
    if (client->waitForPhase("connected", 40000) < 0 ||
        client->waitFor([](const Event& e) { return e.value("ev", "") == "frame"; }, 30000) < 0) {
        std::printf("no session\n%s", client->dump().c_str());
        return 1;
    }
    client->send("typing 20");
    QTest::qWait(2000);

    std::printf("recovery through the engine (desks) and the layer alone (link_peer, restart at once)\n");
    std::printf("times from the link's return; noticed: from the cut\n");
    std::printf("%5s %6s | %9s %9s %9s %9s | %9s %9s %9s %9s\n", "round", "cut", "noticed", "connected", "frame",
                "input", "noticed", "connected", "frame", "ping");
    std::vector<double> deskFrame, deskInput, deskConnected, layerFrame, layerInput, layerConnected;
    bool allDone = true;
    for (int r = 0; r < rounds; ++r) {
        const int cutMs = cuts[std::size_t(r) % cuts.size()];
        const auto a = desksRound(desks, *client, *host, cutMs);
        if (!a) {
            allDone = false;
            break;
        }
        // Let the session settle before the next cut.
        QTest::qWait(3000);
        const auto b = layerRound(cutMs, desks.display->name());
        if (!b) {
            allDone = false;
            break;
        }
        std::printf("%5d %5.0fs | %7.0fms %7.0fms %7.0fms %7.0fms | %7.0fms %7.0fms %7.0fms %7.0fms\n", r + 1,
                    cutMs / 1000.0, a->noticed, a->connected, a->frame, a->input, b->noticed, b->connected,
                    b->frame, b->input);
        std::fflush(stdout);
        deskFrame.push_back(a->frame);
        deskInput.push_back(a->input);
        deskConnected.push_back(a->connected);
        layerFrame.push_back(b->frame);
        layerInput.push_back(b->input);
        layerConnected.push_back(b->connected);
    }
    std::printf("median %12s | %9s %7.0fms %7.0fms %7.0fms | %9s %7.0fms %7.0fms %7.0fms\n", "", "",
                median(deskConnected), median(deskFrame), median(deskInput), "", median(layerConnected),
                median(layerFrame), median(layerInput));
    std::printf("worst  %12s | %9s %7.0fms %7.0fms %7.0fms | %9s %7.0fms %7.0fms %7.0fms\n", "", "",
                deskConnected.empty() ? -1 : *std::max_element(deskConnected.begin(), deskConnected.end()),
                deskFrame.empty() ? -1 : *std::max_element(deskFrame.begin(), deskFrame.end()),
                deskInput.empty() ? -1 : *std::max_element(deskInput.begin(), deskInput.end()), "",
                layerConnected.empty() ? -1 : *std::max_element(layerConnected.begin(), layerConnected.end()),
                layerFrame.empty() ? -1 : *std::max_element(layerFrame.begin(), layerFrame.end()),
                layerInput.empty() ? -1 : *std::max_element(layerInput.begin(), layerInput.end()));
    std::printf("goal: next frame and next applied input within 1000 ms of the return\n");
    client->send("typing 0");
    painter.kill();
    painter.waitForFinished(3000);
    return allDone ? 0 : 1;
}
