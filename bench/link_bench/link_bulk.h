#pragma once

// The link layer's bulk run, shared by link_bench and session_input (which
// shows it as the baseline of the engine's input latency): two link_peer
// processes on loopback, idle mouse moves on "pel-input" every 4 ms, then
// the same during a transfer of file-sized chunks on "pel-control" under
// the 1 MiB buffered-amount rule.
#include <QStringList>
#include <QTest>

#include <cstdio>
#include <optional>

#include "peer_session.h"

namespace pellory::test {

struct BulkResult {
    double mbps = -1, p50 = -1, p99 = -1, idleP50 = -1, idleP99 = -1;
    long long mouse = 0;
    // Mouse moves sent on the lossy "pel-input" channel that never arrived.
    long long idleLost = -1, lost = -1;
    bool complete = false;
};

// Moves the client sent so far (a failed send counts: it is a lost move too).
inline std::optional<long long> mouseSent(PeerSession& session) {
    const auto report = session.report(*session.client);
    if (!report) return std::nullopt;
    return report->value("mouseSent", -1LL);
}

inline BulkResult runBulk(const QString& peerProgram, bool plain, long long bytes,
                          const QStringList& linkArgs) {
    BulkResult r;
    PeerSession session(
        peerProgram, nullptr,
        {.plain = plain, .video = false, .extraArgs = plain ? QStringList{} : linkArgs});
    if (!session.connect()) {
        std::fprintf(stderr, "%s", session.dump().c_str());
        return r;
    }
    // Idle mouse latency first.
    session.client->send({{"cmd", "mouse"}, {"ms", 4000}, {"mouseEveryMs", 4}});
    PeerSession::waitFor([&] { return session.client->last("mouse-done").has_value(); }, 10000);
    QTest::qWait(300);  // the last moves on their way
    const auto idleSent = mouseSent(session);
    if (auto idle = session.report(*session.host)) {
        r.idleP50 = (*idle)["mouse"].value("p50", -1.0);
        r.idleP99 = (*idle)["mouse"].value("p99", -1.0);
        if (idleSent) r.idleLost = *idleSent - (*idle)["mouse"].value("n", 0LL);
    }
    const size_t from = session.host->events.size();
    session.client->send({{"cmd", "bulk"}, {"bytes", bytes}, {"mouseEveryMs", 4}});
    if (!PeerSession::waitFor([&] { return session.host->last("bulk-received", from).has_value(); },
                              180000)) {
        std::fprintf(stderr, "bulk did not finish\n");
        return r;
    }
    const auto sent = session.client->last("bulk-sent");
    const auto got = session.host->last("bulk-received", from);
    QTest::qWait(300);  // the last moves on their way
    const auto totalSent = mouseSent(session);
    auto report = session.report(*session.host);
    if (!sent || !report) return r;
    const double start = sent->value("at", 0.0) - sent->value("ms", 0.0);
    const double seconds = (got->value("at", 0.0) - start) / 1000.0;
    r.mbps = double(sent->value("bytes", 0LL)) / 1e6 / seconds;
    r.complete = got->value("chunks", -1LL) == got->value("expectedChunks", -2LL);
    r.p50 = (*report)["mouse"].value("p50", -1.0);
    r.p99 = (*report)["mouse"].value("p99", -1.0);
    r.mouse = (*report)["mouse"].value("n", 0LL);
    if (totalSent && idleSent) r.lost = *totalSent - *idleSent - r.mouse;
    return r;
}

}  // namespace pellory::test
