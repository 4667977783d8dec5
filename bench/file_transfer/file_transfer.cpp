// A large file client → host through two desks (pellory_desk) on loopback:
// the real signaling server, webrtcbin with the link layer, the whole file
// path (stream read, SHA-256, Base64 in JSON on "pel-control", the receive
// chain, the ".part" file, the final check and move). Beside it, in the same
// run, the link layer's bulk transfer between two link_peer processes (the
// same chunks on the same channel without the service, the engine or the
// disk) as the baseline. Reported per run:
//   - payload MB/s from the receiver's accept to its "completed";
//   - peak RSS growth of each desk process during the transfer (VmRSS
//     sampled every 100 ms, minus the value just before the offer);
//   - one-way latency of mouse moves on "pel-input" during the transfer
//     (client sends one every 4 ms carrying its send time; the host reports
//     each move it injects; both read the machine's steady clock);
// and once, in this process, what each side spends per 24576-byte chunk on
// its main thread (sender: SHA-256 and the "fc" text; receiver: locating the
// parts of the "fc" text, Base64 decoding, SHA-256 and the write to a ".part"
// file), with the full character scan and the general JSON path beside it.
//
//   bench_file_transfer [--mb 1024] [--runs 1] [--keep-going]
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/system_clock.h"
#include "core/crypto.h"
#include "desk_runner.h"
#include "peer_session.h"
#include "services/files/file_chunk_text.h"
#include "services/files/file_messages.h"
#include "services/files/file_save_io.h"
#include "services/files/file_save_sink.h"
#include "signal_server_process.h"
#include "xvfb_display.h"

using namespace pellory;
using namespace pellory::test;
using Event = DeskRunner::Event;

namespace {

constexpr const char* kHostId = "222222222";
constexpr const char* kClientId = "111111111";
constexpr const char* kPassword = "bench password";
constexpr qint64 kChunk = 24576;

// Nearest rank on the sorted values (for the latency percentiles).
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

// The middle value; for an even count the mean of the two middle ones.
double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Resident set of a process in KiB, or -1.
long rssKiB(qint64 pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

bool writeRandomFile(const QString& path, qint64 size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 left = size; left > 0;) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()),
                                              block.size() / 4);
        const qint64 n = std::min<qint64>(left, block.size());
        if (file.write(block.constData(), n) != n) return false;
        left -= n;
    }
    return true;
}

struct Desk {
    std::unique_ptr<DeskRunner> runner;
    QString outbox;
    QString downloads;
};

Desk startDesk(const QString& root, const std::string& id, bool isHost, const std::string& url,
               const std::string& display) {
    const QString dir = root + "/" + QString::fromStdString(id);
    Desk desk;
    desk.outbox = dir + "/outbox";
    desk.downloads = dir + "/Downloads/Pellory";
    const QString config = dir + "/config";
    for (const auto& d : {dir, dir + "/tmp", desk.outbox, config}) QDir().mkpath(d);
    QFile dirs(config + "/user-dirs.dirs");
    if (dirs.open(QIODevice::WriteOnly)) {
        dirs.write(QStringLiteral("XDG_DOWNLOAD_DIR=\"%1/Downloads\"\n").arg(dir).toUtf8());
    }
    DeskRunner::Options o;
    o.id = id;
    o.signalUrl = url;
    o.dir = dir.toStdString();
    o.unattended = isHost ? kPassword : "";
    o.hostAgent = isHost;
    o.display = isHost ? display : std::string();
    o.env = {{"XDG_CONFIG_HOME", config.toStdString()},
             {"TMPDIR", (dir + "/tmp").toStdString()}};
    desk.runner = std::make_unique<DeskRunner>(o);
    return desk;
}

struct DeskResult {
    double mbps = -1;
    double rssClientMiB = -1, rssHostMiB = -1;
    double p50 = -1, p99 = -1;
    long long moves = 0, movesSent = 0;
    bool intact = false;
};

// One transfer of `path` from the client to the host.
DeskResult desksOnce(Desk& client, Desk& host, const QString& path, const QByteArray& sha) {
    DeskResult r;
    const auto hostFrom = host.runner->events.size();
    const auto clientFrom = client.runner->events.size();
    const long hostBase = rssKiB(host.runner->pid());
    const long clientBase = rssKiB(client.runner->pid());
    long hostPeak = hostBase, clientPeak = clientBase;

    client.runner->send("send " + path.toStdString());
    const auto isOffer = [](const Event& e) { return e.value("ev", "") == "offer"; };
    if (host.runner->waitFor(isOffer, 30000, hostFrom) < 0) {
        std::fprintf(stderr, "no offer:\n%s", host.runner->dump().c_str());
        return r;
    }
    QElapsedTimer timer;
    host.runner->send("accept-file");
    timer.start();
    client.runner->send("mouse on");
    const double startUs = monotonicMs() * 1000.0;

    const auto ended = [](const Event& e) {
        return e.value("ev", "") == "transfer" && e.value("direction", "") == "receiving" &&
               e.value("status", "") != "active";
    };
    // Each wait looks only at the events that arrived since the last one:
    // looking through all of them every time grows with the transfer's
    // length and took a tenth of a core from the desks being measured.
    int at = -1;
    std::size_t unseen = hostFrom;
    while (at < 0 && timer.elapsed() < 30 * 60 * 1000 && host.runner->running()) {
        at = host.runner->waitFor(ended, 100, unseen);
        unseen = host.runner->events.size();
        client.runner->poll();
        hostPeak = std::max(hostPeak, rssKiB(host.runner->pid()));
        clientPeak = std::max(clientPeak, rssKiB(client.runner->pid()));
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    const double endUs = monotonicMs() * 1000.0;
    client.runner->send("mouse off");
    client.runner->waitFor([](const Event& e) { return e.value("ev", "") == "mouse-done"; }, 5000,
                           clientFrom);
    QTest::qWait(300);  // the last moves on their way
    const std::size_t movesFrom = host.runner->events.size();
    host.runner->send("moves");
    const int moves = host.runner->waitFor(
        [](const Event& e) { return e.value("ev", "") == "moves"; }, 5000, movesFrom);
    if (at < 0) {
        std::fprintf(stderr, "transfer did not end:\n%s", host.runner->dump().c_str());
        return r;
    }
    const Event& end = host.runner->events[std::size_t(at)];
    const qint64 size = end.value("size", qint64(0));
    r.mbps = double(size) / 1e6 / seconds;
    r.rssHostMiB = (hostPeak - hostBase) / 1024.0;
    r.rssClientMiB = (clientPeak - clientBase) / 1024.0;
    const QString saved = QString::fromStdString(end.value("savedPath", ""));
    if (end.value("status", "") == "completed") {
        QFile file(saved);
        if (file.open(QIODevice::ReadOnly)) {
            QCryptographicHash hash(QCryptographicHash::Sha256);
            hash.addData(&file);
            r.intact = hash.result().toHex() == sha;
        }
        QFile::remove(saved);
    } else {
        std::fprintf(stderr, "transfer ended %s: %s\n", end.value("status", "").c_str(),
                     end.value("reason", "").c_str());
    }

    // Moves injected during the transfer; x carries the send time modulo
    // 10^9 µs.
    std::vector<double> latencies;
    const Event noMoves = {{"x", Event::array()}, {"atUs", Event::array()}};
    const Event& injected = moves >= 0 ? host.runner->events[std::size_t(moves)] : noMoves;
    if (moves < 0) std::fprintf(stderr, "the host did not report its moves\n");
    for (std::size_t i = 0; i < injected.at("x").size() && i < injected.at("atUs").size(); ++i) {
        const double atUs = injected.at("atUs")[i].get<double>();
        if (atUs < startUs || atUs > endUs) continue;
        const double sentMod = injected.at("x")[i].get<double>() * 1e9;
        double delta = std::fmod(atUs, 1e9) - sentMod;
        if (delta < 0) delta += 1e9;
        latencies.push_back(delta / 1000.0);
    }
    r.moves = static_cast<long long>(latencies.size());
    // The desk counts the moves it sent over its whole life: this run's are
    // the difference to the count at the end of the run before.
    long long sentBefore = 0;
    for (std::size_t i = 0; i < client.runner->events.size(); ++i) {
        if (client.runner->events[i].value("ev", "") != "mouse-done") continue;
        const long long sent = client.runner->events[i].value("sent", 0LL);
        if (i < clientFrom) {
            sentBefore = sent;
        } else {
            r.movesSent = sent - sentBefore;
        }
    }
    r.p50 = percentile(latencies, 0.5);
    r.p99 = percentile(latencies, 0.99);
    return r;
}

struct LinkResult {
    double mbps = -1, p50 = -1, p99 = -1;
    bool intact = false;
};

// The link layer's bulk: the same chunks on "pel-control" under the same
// 1 MiB rule, a mouse move every 4 ms, between two link_peer processes.
LinkResult linkOnce(qint64 bytes) {
    LinkResult r;
    PeerSession session(QStringLiteral(LINK_PEER), nullptr, {.plain = false, .video = false});
    if (!session.connect()) {
        std::fprintf(stderr, "%s", session.dump().c_str());
        return r;
    }
    const size_t from = session.host->events.size();
    session.client->send({{"cmd", "bulk"}, {"bytes", bytes}, {"mouseEveryMs", 4}});
    if (!PeerSession::waitFor([&] { return session.host->last("bulk-received", from).has_value(); },
                              30 * 60 * 1000)) {
        std::fprintf(stderr, "bulk did not finish\n");
        return r;
    }
    const auto sent = session.client->last("bulk-sent");
    const auto got = session.host->last("bulk-received", from);
    QTest::qWait(300);
    auto report = session.report(*session.host);
    if (!sent || !report) return r;
    const double start = sent->value("at", 0.0) - sent->value("ms", 0.0);
    r.mbps = double(sent->value("bytes", 0LL)) / 1e6 / ((got->value("at", 0.0) - start) / 1000.0);
    r.intact = got->value("chunks", -1LL) == got->value("expectedChunks", -2LL);
    r.p50 = (*report)["mouse"].value("p50", -1.0);
    r.p99 = (*report)["mouse"].value("p99", -1.0);
    return r;
}

// What each side does per chunk on its main thread, timed here part by part
// over `chunks` chunks of random bytes (the receiver writing to a ".part"
// file in `folder`): the path the desks take, and beside it the general one
// (JSON document, Qt's SHA-256) that "fc" chunks took before and any other
// shape of chunk still takes.
void costPerChunk(const QString& folder, int chunks) {
    using Clock = std::chrono::steady_clock;
    const auto us = [&](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count() / chunks;
    };
    std::vector<QByteArray> raws;
    for (int i = 0; i < chunks; ++i) {
        QByteArray raw(kChunk, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(raw.data()),
                                              raw.size() / 4);
        raws.push_back(raw);
    }
    const std::string id = "ft-1765000000000000-9f3a2b1c";

    // Sender: SHA-256 of the block, the "fc" text, and the text handed to
    // the channel as UTF-8; beside it, the conversions the text went through
    // when it was handed over as a QString (to UTF-16, back to UTF-8 for its
    // size and once more for webrtcbin).
    std::vector<QByteArray> texts;
    texts.reserve(std::size_t(chunks));
    Clock::duration sendSha{}, sendEncode{}, generalSha{}, generalEncode{}, sendAsQString{};
    Sha256Hash sendHash;
    QCryptographicHash generalHash(QCryptographicHash::Sha256);
    for (int i = 0; i < chunks; ++i) {
        const QByteArray& raw = raws[std::size_t(i)];
        const std::string_view bytes(raw.constData(), std::size_t(raw.size()));
        const auto t0 = Clock::now();
        sendHash.add(raw);
        const auto t1 = Clock::now();
        const std::string text = encodeFileChunkText(id, i, bytes);
        texts.push_back(QByteArray::fromStdString(text));
        const auto t2 = Clock::now();
        generalHash.addData(raw);
        const auto t3 = Clock::now();
        const std::string general =
            encodeFileMessage(FileChunkMessage{id, i, encodeBase64(bytes)}).dump();
        const QString generalText = QString::fromStdString(general);
        const auto t4 = Clock::now();
        const QString asString = QString::fromUtf8(text.data(), qsizetype(text.size()));
        const qsizetype wireSize = asString.toUtf8().size();
        const QByteArray forWebrtcbin = asString.toUtf8();
        const auto t5 = Clock::now();
        if (general != text || wireSize != forWebrtcbin.size()) {
            std::fprintf(stderr, "the two encoders differ at chunk %d\n", i);
            std::exit(1);
        }
        sendSha += t1 - t0;
        sendEncode += t2 - t1;
        generalSha += t3 - t2;
        generalEncode += t4 - t3;
        sendAsQString += t5 - t4;
    }
    std::printf(
        "sender per 24576-byte chunk (%d chunks, this process): SHA-256 %.1f us, fc text as "
        "UTF-8 %.1f us; total %.1f us  |  handed over as a QString instead: +%.1f us  |  general "
        "path: Qt SHA-256 %.1f us, JSON document %.1f us; total %.1f us\n",
        chunks, us(sendSha), us(sendEncode), us(sendSha + sendEncode), us(sendAsQString),
        us(generalSha), us(generalEncode), us(generalSha + generalEncode));

    // Receiver: the text as it leaves the data channel (UTF-8 bytes), read,
    // decoded, hashed and written; beside it, the conversions it went
    // through when the channel handed text over as a QString (to UTF-16 on
    // the transport's thread, back to UTF-8 on the main thread).
    SystemClock clock;
    FileSaveEnvironment environment{clock, [folder] { return folder; }, {},
                                    [folder] { return folder; }};
    FileReceiveSink sink(environment, QStringLiteral("bench.bin"));
    Sha256Hash hash;
    QCryptographicHash qtHash(QCryptographicHash::Sha256);
    Clock::duration scan{}, fullScan{}, decode{}, sha{}, write{}, parse{}, generalDecode{}, qtSha{};
    Clock::duration toQString{}, backToUtf8{};
    for (const auto& text : texts) {
        const auto tq0 = Clock::now();
        const QString asString = QString::fromUtf8(text);
        const auto tq1 = Clock::now();
        const std::string roundTrip = asString.toStdString();
        const auto tq2 = Clock::now();
        if (roundTrip.size() != std::size_t(text.size())) std::exit(1);
        toQString += tq1 - tq0;
        backToUtf8 += tq2 - tq1;

        const std::string_view view(text.constData(), std::size_t(text.size()));
        const auto t0 = Clock::now();
        const auto fc = locateFileChunkText(view);
        const auto t1 = Clock::now();
        if (!fc) {
            std::fprintf(stderr, "a chunk was not found\n");
            std::exit(1);
        }
        const auto size = strictBase64DecodedSize(fc->base64);
        QByteArray data(qsizetype(size.value_or(0)), Qt::Uninitialized);
        if (!size || !decodeStrictBase64Into(fc->base64, data.data())) {
            std::fprintf(stderr, "a chunk did not decode\n");
            std::exit(1);
        }
        const auto t2 = Clock::now();
        hash.add(data);
        const auto t3 = Clock::now();
        sink.add(data);
        const auto t4 = Clock::now();
        // The general path, for comparison (not written).
        const auto json = nlohmann::ordered_json::parse(text.toStdString());
        const auto message = decodeFileMessage(json);
        const auto t5 = Clock::now();
        const auto bytes = decodeStrictBase64(*std::get<FileChunkMessage>(*message).data);
        const QByteArray copy(bytes->data(), qsizetype(bytes->size()));
        const auto t6 = Clock::now();
        qtHash.addData(copy);
        const auto t7 = Clock::now();
        // What the receiver did before: every data character checked here
        // and once more by the decoder.
        if (!scanFileChunkText(view)) std::exit(1);
        const auto t8 = Clock::now();
        fullScan += t8 - t7;
        scan += t1 - t0;
        decode += t2 - t1;
        sha += t3 - t2;
        write += t4 - t3;
        parse += t5 - t4;
        generalDecode += t6 - t5;
        qtSha += t7 - t6;
    }
    (void)sink.abort();
    const double total = us(scan) + us(decode) + us(sha) + us(write);
    const double general = us(parse) + us(generalDecode) + us(qtSha) + us(write);
    std::printf(
        "receiver per 24576-byte chunk (%d chunks, this process): locate %.1f us (checking every "
        "character as well: %.1f us), Base64 %.1f us, SHA-256 %.1f us, write %.1f us; total %.1f "
        "us = %.0f MB/s of one core  "
        "|  handed over as a QString instead: +%.1f us to UTF-16 (transport thread), +%.1f us "
        "back to UTF-8 (main thread)  |  general path: UTF-8 copy + JSON parse %.1f us, Base64 "
        "%.1f us, Qt SHA-256 %.1f us, write; total %.1f us = %.0f MB/s\n",
        chunks, us(scan), us(fullScan), us(decode), us(sha), us(write), total, kChunk / total,
        us(toQString), us(backToUtf8), us(parse), us(generalDecode), us(qtSha), general,
        kChunk / general);
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("PELLORY_BINARY_DIR", PELLORY_BENCH_BINARY_DIR, 0);
    int mb = 1024;
    int runs = 1;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mb") mb = std::atoi(argv[++i]);
        if (a == "--runs") runs = std::atoi(argv[++i]);
    }
    QGuiApplication app(argc, argv);

    XvfbDisplay display(XvfbDisplay::Options{640, 480, 24, {"-noreset"}});
    SignalServerProcess server;
    QTemporaryDir dirs;
    if (!display.ok() || !server.ok() || !dirs.isValid()) {
        std::fprintf(stderr, "set-up failed: xvfb %s, server %s\n", display.error().c_str(),
                     server.error().c_str());
        return 1;
    }
    costPerChunk(dirs.path(), 2000);

    Desk host = startDesk(dirs.path(), kHostId, true, server.wsUrl(), display.name());
    Desk client = startDesk(dirs.path(), kClientId, false, server.wsUrl(), std::string());
    const auto ready = [](const Event& e) { return e.value("ev", "") == "ready"; };
    if (host.runner->waitFor(ready, 30000) < 0 || client.runner->waitFor(ready, 30000) < 0) {
        std::fprintf(stderr, "desks did not register\n");
        return 1;
    }
    client.runner->send(std::string("connect ") + kHostId + " " + kPassword);
    if (client.runner->waitForPhase("connected", 30000) < 0 ||
        host.runner->waitForPhase("connected", 10000) < 0) {
        std::fprintf(stderr, "no session:\n%s", client.runner->dump().c_str());
        return 1;
    }
    host.runner->send("report-moves");
    QTest::qWait(2000);

    const qint64 bytes = qint64(mb) * 1024 * 1024;
    const QString path = client.outbox + "/large.bin";
    if (!writeRandomFile(path, bytes)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return 1;
    }
    QByteArray sha;
    {
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(&file);
        sha = hash.result().toHex();
    }

    std::printf("file_transfer: %d MiB client -> host, %d run(s), loopback\n", mb, runs);
    std::printf("%-6s %8s %10s %10s %12s %12s %8s\n", "mode", "MB/s", "mouse p50", "mouse p99",
                "RSS+ client", "RSS+ host", "intact");
    int failures = 0;
    std::vector<double> ratios;
    for (int i = 0; i < runs; ++i) {
        const DeskResult d = desksOnce(client, host, path, sha);
        std::printf("%-6s %8.1f %8.1fms %8.1fms %9.1f MiB %9.1f MiB %8s  (%lld of %lld moves)\n",
                    "desks", d.mbps, d.p50, d.p99, d.rssClientMiB, d.rssHostMiB,
                    d.intact ? "yes" : "NO", d.moves, d.movesSent);
        std::fflush(stdout);
        const LinkResult l = linkOnce(bytes);
        std::printf("%-6s %8.1f %8.1fms %8.1fms %12s %12s %8s\n", "link", l.mbps, l.p50, l.p99,
                    "-", "-", l.intact ? "yes" : "NO");
        std::fflush(stdout);
        if (!d.intact || !l.intact) ++failures;
        if (d.mbps > 0 && l.mbps > 0) ratios.push_back(d.mbps / l.mbps);
    }
    std::string each;
    for (double r : ratios)
        each += (each.empty() ? "" : " / ") + QString::number(r, 'f', 2).toStdString();
    std::printf(
        "throughput ratio desks/link median %.2f (%s) (goal >= 0.9); goals: RSS growth <= 64 MiB, "
        "mouse p99 <= 20 ms; failures %d\n",
        median(ratios), each.c_str(), failures);
    client.runner->send("end");
    return failures == 0 ? 0 : 1;
}
