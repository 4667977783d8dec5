// Link benchmarks with two peer processes (link_peer):
//   bulk      100 MB over "pel-control" (24576-byte chunks as Base64 in JSON,
//             1 MiB buffered-amount rule) with a mouse move on "pel-input"
//             every 4 ms; payload MB/s and mouse one-way latency p50/p99, plus
//             idle mouse latency. Unscheduled webrtcbin (--plain) runs first
//             in the same invocation as the baseline.
//   recovery  (needs root) two namespaces, video and messages flowing, the
//             link cut for 10 s: time until both sides report "disconnected",
//             then from the link coming back (ICE restart sent at once) to a
//             new video frame, to "connected" and to a control round trip.
// Usage: link_bench [bulk|recovery|all] [--mb N] [--runs N] [--window KiB]
// (--window: the link's send window for the bulk runs; default the layer's)
#include <QGuiApplication>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "link_bulk.h"
#include "peer_session.h"

using namespace pellory::test;

namespace {

const QString kPeer = QStringLiteral(LINK_PEER);

void bulk(long long bytes, int runs, const QStringList& linkArgs) {
    std::printf("bulk: %.0f MB per run, %d run(s) each, loopback, two processes\n", bytes / 1e6,
                runs);
    std::printf("%-12s %8s %10s %10s %10s %10s %10s %10s %8s\n", "mode", "MB/s", "mouse p50",
                "mouse p99", "lost", "idle p50", "idle p99", "idle lost", "intact");
    for (int i = 0; i < runs; ++i) {
        for (bool plain : {true, false}) {
            const BulkResult r = runBulk(kPeer, plain, bytes, linkArgs);
            std::printf("%-12s %8.1f %8.1fms %8.1fms %10lld %8.2fms %8.2fms %10lld %8s\n",
                        plain ? "unscheduled" : "link", r.mbps, r.p50, r.p99, r.lost, r.idleP50,
                        r.idleP99, r.idleLost, r.complete ? "yes" : "NO");
            std::fflush(stdout);
        }
    }
}

// A recovery step that did not happen in time ends the run with a clear
// line instead of a negative figure.
bool stepDone(bool done, int run, const char* step, int limitMs) {
    if (!done) std::printf("run %d: %s did not happen within %d ms\n", run + 1, step, limitMs);
    return done;
}

bool recovery(int runs) {
    std::printf(
        "recovery: 10 s cut in two network namespaces, ICE restart when the link returns\n");
    std::printf("%10s %10s %12s %12s %12s\n", "notice C", "notice H", "first frame", "connected",
                "round trip");
    for (int i = 0; i < runs; ++i) {
        NetnsPair netns;
        if (!netns.ok()) {
            std::printf("skipped: %s\n", netns.error().toStdString().c_str());
            return true;
        }
        PeerSession session(kPeer, &netns, {});
        if (!stepDone(session.connect() &&
                          PeerSession::waitFor([&] { return session.client->frames > 10; }, 15000),
                      i, "connection with video", 15000)) {
            std::fprintf(stderr, "%s", session.dump().c_str());
            return false;
        }
        session.client->send({{"cmd", "stream"}, {"on", true}});
        session.host->send({{"cmd", "stream"}, {"on", true}});
        QTest::qWait(1000);
        const double cutAt = monotonicMs();
        netns.cut();
        if (!stepDone(PeerSession::waitFor(
                          [&] {
                              return session.client->reached("disconnected", cutAt) &&
                                     session.host->reached("disconnected", cutAt);
                          },
                          15000),
                      i, "\"disconnected\" on both sides after the cut", 15000))
            return false;
        const double noticeC = session.client->reached("disconnected", cutAt).value_or(-1) - cutAt;
        const double noticeH = session.host->reached("disconnected", cutAt).value_or(-1) - cutAt;
        QTest::qWait(int(std::max(0.0, 10000 - (monotonicMs() - cutAt))));
        const long long frames = session.client->frames;
        // From the moment the link is brought back (traffic can pass before
        // the interfaces report themselves operationally up).
        const double backAt = monotonicMs();
        netns.restore();
        session.client->send({{"cmd", "restart"}});
        double frameAt = -1;
        if (!stepDone(PeerSession::waitFor(
                          [&] {
                              if (frameAt < 0 && session.client->frames > frames)
                                  frameAt = monotonicMs();
                              return frameAt > 0 && session.client->reached("connected", backAt) &&
                                     session.host->reached("connected", backAt);
                          },
                          20000),
                      i, "a new frame and \"connected\" on both sides after the restart", 20000))
            return false;
        const double connected = *session.client->reached("connected", backAt) - backAt;
        const auto rtt = session.ping(10000);
        if (!stepDone(rtt.has_value(), i, "a control round trip after the restart", 10000))
            return false;
        const double pingDone = monotonicMs();
        std::printf("%8.0fms %8.0fms %10.0fms %10.0fms %10.0fms\n", noticeC, noticeH,
                    frameAt - backAt, connected, pingDone - backAt);
        std::fflush(stdout);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    std::string mode = argc > 1 ? argv[1] : "all";
    long long mb = 100;
    int runs = 1;
    QStringList linkArgs;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--mb") mb = std::atoll(argv[i + 1]);
        if (std::string(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
        if (std::string(argv[i]) == "--window") linkArgs = {"--window", argv[i + 1]};
    }
    if (mode == "bulk" || mode == "all") bulk(mb * 1000 * 1000, runs, linkArgs);
    if (mode == "recovery" || mode == "all") {
        if (!recovery(runs)) return 1;
    }
    return 0;
}
