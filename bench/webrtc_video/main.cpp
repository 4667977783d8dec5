// Glass-to-glass latency of the host video path through our WebRTC layer
// (webrtcbin, DTLS-SRTP, jitter buffer) against the plain GStreamer RTP/UDP
// pipeline with the same encoder settings, in the same run; and the host
// process's CPU at a moving and a static screen.
#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include <X11/Xlib.h>

#include "barcode.h"
#include "webrtc/gst_peer_connection.h"
#include "webrtc/screen_capture_x11.h"

using namespace pellory::webrtc;
using pellory::bench::BarcodePainter;
using pellory::bench::monotonicMs;
using pellory::bench::readBarcode;

namespace {

// Run settings, replaced by "--name value" pairs in main. Width and height also size the Xvfb
// screen. fps and kbps feed the plain pipeline's capture rate and x264 bitrate, and our sender's
// limits. The three second counts set warm-up, latency measurement and host-CPU measurement.
struct Options {
    int width = 1920, height = 1080, fps = 30, kbps = 6000;
    int warmupS = 5, seconds = 10, cpuSeconds = 10;
    // Plain and ours alternate (ABBA...) over this many rounds, so that a
    // change of machine load lands on both sides instead of in the ratio.
    int rounds = 4;
    // Only our layer, once, printed as one "layer ..." line: the baseline
    // that bench_viewer_latency runs between its rounds.
    bool layerOnly = false;
};

// Filled by add from GStreamer's streaming thread (plain) or from the track's frame signal (ours)
// while the main thread toggles measuring. The vectors and counters that add writes are changed
// under mutex. seen is atomic so that runOurs can poll it for the first video without taking the
// lock.
struct Figures {
    std::mutex mutex;
    std::vector<double> latencies;
    // Frames measured without a readable code, or with a code more than 10 s old.
    int invalid = 0;
    int frames = 0;
    bool measuring = false;
    // Only the first frame showing each code counts (a still screen's
    // refresh frames repeat an old one).
    bool firstOfEachCode = false;
    std::optional<std::uint32_t> lastCode;

    // Counts every decoded frame, measured or not, including warm-up and connection set-up.
    std::atomic<int> seen{0};

    // Latency is now minus the painted millisecond value, both from monotonicMs. The subtraction
    // is unsigned 32-bit, so a counter wrap between paint and read still gives a small age, while
    // a code newer than now wraps to a huge one and is counted invalid. Example: code 1000 read at
    // 1042 stores 42 ms.
    void add(const std::uint8_t* luma, int stride, int w, int h) {
        // Taken before decoding, so the time spent reading the barcode is not added to the
        // latency.
        const std::uint32_t now = monotonicMs();
        const auto code = readBarcode(luma, stride, w, h);
        // Counted before the measuring check, so the first-video wait also sees warm-up frames.
        ++seen;
        std::lock_guard lock(mutex);
        if (!measuring) return;
        ++frames;
        // Anything over 10000 ms is taken as a misread rather than a real delay.
        if (!code || std::uint32_t(now - *code) > 10'000) {
            ++invalid;
            return;
        }
        // On a still screen, repeats of the last code are dropped. The very first code always
        // passes, because lastCode starts empty.
        if (firstOfEachCode && code == lastCode) return;
        lastCode = code;
        latencies.push_back(double(std::uint32_t(now - *code)));
    }
};

// Nearest-rank percentile on a sorted copy, with the index rounded half up. Example: with 10
// values, p 0.5 gives index 4.5+0.5 = 5 (the sixth smallest), and p 0.95 gives 8.55+0.5 → 9 (the
// largest). min keeps p = 1 in range. An empty set gives -1, which callers print and average as
// is.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// fps is every frame seen while measuring, invalid ones included, divided by the measured seconds.
void printFigures(const char* name, Figures& f, int seconds) {
    std::printf("%-28s p50 %6.1f ms  p95 %6.1f ms  p99 %6.1f ms  %5.1f fps  invalid %d\n", name,
                percentile(f.latencies, 0.5), percentile(f.latencies, 0.95),
                percentile(f.latencies, 0.99), double(f.frames) / seconds, f.invalid);
}

// Waits by running a nested Qt loop, so queued signals such as track frames and ICE candidates
// keep being delivered. Appsink callbacks run on GStreamer's own thread either way.
void runEventLoop(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Starts Xvfb on a free display; returns ":N".
QString startXvfb(QProcess& xvfb, const Options& o) {
    // -displayfd 1 makes Xvfb pick a free display number and write it to its stdout, where it is
    // read as the first line. After 10 s without output, the empty result makes main exit with 1.
    xvfb.setProgram(QStringLiteral("Xvfb"));
    xvfb.setArguments({QStringLiteral("-screen"), QStringLiteral("0"),
                       QStringLiteral("%1x%2x24").arg(o.width).arg(o.height),
                       QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                       QStringLiteral("-displayfd"), QStringLiteral("1")});
    xvfb.start();
    if (!xvfb.waitForReadyRead(10000)) return {};
    return QStringLiteral(":") + QString::fromLatin1(xvfb.readLine().trimmed());
}

void runPlain(const QString& display, const Options& o, Figures& f) {
    // The port is derived from the pid, in 20000–39999, so concurrent runs differ. Sender and
    // receiver share it because both halves live in one pipeline on loopback.
    const int port = 20000 + int(getpid() % 20000);
    // Single-buffer leaky queues and a dropping two-buffer appsink throw away old frames instead
    // of queueing them. This keeps any backlog out of the measured latency. sync=false passes
    // frames on as soon as they are ready, not at their timestamps.
    const QString desc =
        QStringLiteral(
            "ximagesrc display-name=%1 use-damage=false show-pointer=false ! "
            "video/x-raw,framerate=%2/1 ! "
            "queue leaky=downstream max-size-buffers=1 max-size-bytes=0 max-size-time=0 ! "
            "videoconvert ! "
            "video/x-raw,format=I420 ! queue leaky=downstream max-size-buffers=1 max-size-bytes=0 "
            "max-size-time=0 ! "
            "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=60 bitrate=%3 ! "
            "video/x-h264,profile=constrained-baseline ! rtph264pay aggregate-mode=zero-latency "
            "config-interval=-1 ! "
            "udpsink host=127.0.0.1 port=%4 sync=false async=false "
            "udpsrc port=%4 "
            "caps=\"application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96\" "
            "! "
            "rtph264depay ! h264parse ! avdec_h264 thread-type=slice ! videoconvert ! "
            "video/x-raw,format=I420 ! "
            "appsink name=sink sync=false max-buffers=2 drop=true")
            .arg(display)
            .arg(o.fps)
            .arg(o.kbps)
            .arg(port);
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(desc.toUtf8().constData(), &error);
    // On a parse failure the round's Figures stay empty, so its percentiles print as -1.
    if (!pipeline) {
        std::fprintf(stderr, "plain pipeline: %s\n", error ? error->message : "?");
        return;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstAppSinkCallbacks callbacks{};
    // Has no captures, so it converts to the C callback pointer; the Figures come through the
    // user-data pointer. Plane 0 is the Y plane of the I420 caps, read with its own stride.
    callbacks.new_sample = [](GstAppSink* s, gpointer data) -> GstFlowReturn {
        GstSample* sample = gst_app_sink_pull_sample(s);
        GstVideoInfo info;
        GstMapInfo map;
        if (sample && gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
            gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ)) {
            static_cast<Figures*>(data)->add(map.data, GST_VIDEO_INFO_PLANE_STRIDE(&info, 0),
                                             info.width, info.height);
            gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
        }
        // The sample is released in every case, and OK is returned even when mapping failed, so
        // one bad sample does not stop the pipeline.
        if (sample) gst_sample_unref(sample);
        return GST_FLOW_OK;
    };
    // f must outlive the callbacks. Setting the pipeline to NULL below stops them before f can go
    // out of scope.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &f, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    runEventLoop(o.warmupS * 1000);
    // Frames during warm-up count only toward seen, not toward the figures.
    f.measuring = true;
    runEventLoop(o.seconds * 1000);
    f.measuring = false;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

// Runs a QCoro task to completion from ordinary code. It wraps the task in a coroutine that stores
// the result and sets done, then processes Qt events in 10 ms slices until done. Called from
// inside signal handlers too, so events may be handled re-entrantly. runner holds the wrapper task
// for the whole wait.
template <typename T>
T await(QCoro::Task<T> task) {
    std::optional<T> out;
    bool done = false;
    [[maybe_unused]] auto runner = [](QCoro::Task<T> t, std::optional<T>* o,
                                      bool* d) -> QCoro::Task<> {
        o->emplace(co_await std::move(t));
        *d = true;
    }(std::move(task), &out, &done);
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return std::move(*out);
}
void await(QCoro::Task<> task) {
    bool done = false;
    [[maybe_unused]] auto runner = [](QCoro::Task<> t, bool* d) -> QCoro::Task<> {
        co_await std::move(t);
        *d = true;
    }(std::move(task), &done);
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Both peers run in this process and exchange descriptions and candidates directly. The
// receive-only client makes the offer, and the host answers with the X11 capture track, so the
// measured path runs from capture through webrtcbin to the client's decoded frames.
void runOurs(const QString& display, const Options& o, Figures& f) {
    GstPeerConnectionFactory factory;
    auto client = await(factory.createPeerConnection({}));
    auto host = await(factory.createPeerConnection({}));
    std::deque<IceCandidate> toHost, toClient;
    // Forwards one peer's candidates to the other. A candidate arriving before the receiver has a
    // remote description waits in q. The first one after it drains the queue in arrival order.
    // Whatever is still queued when the answer is set is drained after the signalling.
    auto wire = [](PeerConnectionPtr from, PeerConnectionPtr to, std::deque<IceCandidate>* q) {
        QObject::connect(from.get(), &PeerConnection::iceCandidate, to.get(),
                         [to = to.get(), q](const IceCandidate& c) {
                             q->push_back(c);
                             if (!to->remoteDescription()) return;
                             while (!q->empty()) {
                                 auto next = q->front();
                                 q->pop_front();
                                 await(to->addIceCandidate(next));
                             }
                         });
    };
    wire(client, host, &toHost);
    wire(host, client, &toClient);
    client->addTransceiver(MediaKind::Video, TransceiverDirection::RecvOnly);
    client->addTransceiver(MediaKind::Audio, TransceiverDirection::RecvOnly);
    client->createDataChannel(QStringLiteral("pel-control"), {});
    QObject::connect(client.get(), &PeerConnection::track, [&f](const TrackEvent& e) {
        if (e.track->kind() != MediaKind::Video) return;
        // Each frame is mapped read-only on a copy of the handle, and its plane 0 is read with
        // bytesPerLine as the stride.
        QObject::connect(e.track.get(), &MediaStreamTrack::frame, [&f](const QVideoFrame& frame) {
            QVideoFrame copy = frame;
            if (!copy.map(QVideoFrame::ReadOnly)) return;
            f.add(copy.bits(0), copy.bytesPerLine(0), copy.width(), copy.height());
            copy.unmap();
        });
    });
    // Uses the first listed source; CursorMode::Never matches show-pointer=false in the plain
    // pipeline.
    ScreenCaptureX11 capture(display);
    const auto sources = await(capture.getSources());
    DisplayMediaConstraints constraints{
        VideoCaptureConstraints{sources.at(0).id, CursorMode::Never, double(o.fps)}, false};
    auto stream = await(capture.getDisplayMedia(constraints));
    auto sender = host->addTrack(stream->getVideoTracks().front(), stream);
    auto offer = await(client->createOffer());
    await(client->setLocalDescription(offer));
    await(host->setRemoteDescription(offer));
    auto answer = await(host->createAnswer());
    await(host->setLocalDescription(answer));
    await(client->setRemoteDescription(answer));
    // Flushes candidates that came while their receiver still had no remote description, each to
    // the peer its queue belongs to.
    for (auto* q : {&toHost, &toClient}) {
        auto& to = q == &toHost ? host : client;
        while (!q->empty()) {
            auto c = q->front();
            q->pop_front();
            await(to->addIceCandidate(c));
        }
    }
    RtpSendParameters p = sender->getParameters();
    // kbps to bit/s: 6000 gives 6,000,000.
    p.encodings.at(0).maxBitrate = o.kbps * 1000;
    p.encodings.at(0).maxFramerate = o.fps;
    await(sender->setParameters(p));
    // Connection set-up is not part of the measurement: wait for video first.
    for (int i = 0; i < 200 && f.seen == 0; ++i) runEventLoop(100);
    runEventLoop(o.warmupS * 1000);
    f.measuring = true;
    runEventLoop(o.seconds * 1000);
    f.measuring = false;
    // Closes both peers, then runs events for 300 ms so that teardown work queued by close is
    // processed before the peers and the factory are destroyed at scope end.
    client->close();
    host->close();
    runEventLoop(300);
}

// CPU of a separate host process (the webrtc_peer test program) serving a
// client in this process, over `seconds`.
double hostCpuCores(const QString& peer, const QString& display, const Options& o) {
    // Signalling is newline-delimited JSON over the child's stdin and stdout. The child reports
    // "ready", this side sends its offer, and answer and candidate lines come back through inbox.
    // The child's CPU time is sampled around cpuSeconds of pumping.
    QProcess hostProcess;
    hostProcess.setProgram(peer);
    hostProcess.setArguments({display});
    hostProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    GstPeerConnectionFactory factory;
    auto client = await(factory.createPeerConnection({}));
    client->addTransceiver(MediaKind::Video, TransceiverDirection::RecvOnly);
    client->addTransceiver(MediaKind::Audio, TransceiverDirection::RecvOnly);
    client->createDataChannel(QStringLiteral("pel-control"), {});
    // Counts every frame arriving on any track, readable or not; used only for the first-frame
    // wait and the printed fps.
    qint64 frames = 0;
    QObject::connect(client.get(), &PeerConnection::track, [&frames](const TrackEvent& e) {
        QObject::connect(e.track.get(), &MediaStreamTrack::frame,
                         [&frames](const QVideoFrame&) { ++frames; });
    });
    auto send = [&](const QJsonObject& j) {
        hostProcess.write(QJsonDocument(j).toJson(QJsonDocument::Compact) + '\n');
    };
    // Host candidates that arrive before the answer is applied; added right after it.
    std::vector<IceCandidate> early;
    bool ready = false;
    QObject::connect(client.get(), &PeerConnection::iceCandidate, [&](const IceCandidate& c) {
        send({{"type", "candidate"},
              {"candidate", c.candidate},
              {"sdpMid", c.sdpMid.value_or(QString())},
              {"sdpMLineIndex", c.sdpMLineIndex.value_or(0)}});
    });
    // Lines from the host are handled here, outside any signal handler.
    std::deque<QJsonObject> inbox;
    QObject::connect(&hostProcess, &QProcess::readyReadStandardOutput, [&] {
        while (hostProcess.canReadLine())
            inbox.push_back(QJsonDocument::fromJson(hostProcess.readLine()).object());
    });
    // Processes events in 10 ms slices until ms have passed, and handles queued host lines between
    // slices. The awaits it makes then run outside the readyRead handler.
    auto pump = [&](int ms) {
        const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + ms;
        while (QDateTime::currentMSecsSinceEpoch() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            while (!inbox.empty()) {
                const auto j = inbox.front();
                inbox.pop_front();
                const auto type = j.value("type").toString();
                if (type == "ready") ready = true;
                if (type == "answer") {
                    // Applies the answer, then the candidates held back for it, in arrival order.
                    SessionDescription answer{SdpType::Answer, j.value("sdp").toString()};
                    await(client->setRemoteDescription(answer));
                    for (auto& c : early) await(client->addIceCandidate(c));
                    early.clear();
                } else if (type == "candidate") {
                    // A missing sdpMid becomes an empty string and a missing index becomes 0.
                    IceCandidate c{j.value("candidate").toString(), j.value("sdpMid").toString(),
                                   j.value("sdpMLineIndex").toInt()};
                    if (client->remoteDescription()) {
                        await(client->addIceCandidate(c));
                    } else {
                        early.push_back(c);
                    }
                }
            }
            if (ms == 0 && ready) return;
        }
    };
    // Pumps in 50 ms steps until the child says ready or exits. If it exits, the offer is still
    // sent and the later waits run to their limits.
    hostProcess.start();
    while (!ready && hostProcess.state() != QProcess::NotRunning) pump(50);
    auto offer = await(client->createOffer());
    await(client->setLocalDescription(offer));
    send({{"type", "offer"}, {"sdp", offer.sdp}});
    for (int i = 0; i < 200 && frames == 0; ++i) pump(100);
    pump(o.warmupS * 1000);
    // Sums utime and stime, fields 14 and 15 of /proc/<pid>/stat, in clock ticks. Parsing starts
    // two characters after the last ')', so a command name with spaces or parentheses cannot shift
    // the fields. The first token read there is field 3.
    auto ticks = [&] {
        std::ifstream stat("/proc/" + std::to_string(hostProcess.processId()) + "/stat");
        std::string s((std::istreambuf_iterator<char>(stat)), {});
        std::istringstream in(s.substr(s.rfind(')') + 2));
        std::string field;
        long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && in >> field; ++i) {
            if (i == 14) utime = std::stoll(field);
            if (i == 15) stime = std::stoll(field);
        }
        return utime + stime;
    };
    const long long t0 = ticks();
    const qint64 f0 = frames;
    pump(o.cpuSeconds * 1000);
    // Ticks to cores: a delta of 70 ticks at 100 ticks/s over 10 s gives 0.07 cores.
    const double cores = double(ticks() - t0) / double(sysconf(_SC_CLK_TCK)) / o.cpuSeconds;
    std::printf("    (client received %.1f fps)\n", double(frames - f0) / o.cpuSeconds);
    client->close();
    // The process object outlives `inbox`: no more lines once it is killed.
    QObject::disconnect(&hostProcess, nullptr, nullptr, nullptr);
    hostProcess.kill();
    hostProcess.waitForFinished(3000);
    return cores;
}

// First field of /proc/loadavg (the one-minute average); 0 if the file cannot be read.
double loadAverage() {
    double l = 0;
    std::ifstream("/proc/loadavg") >> l;
    return l;
}

}  // namespace

int main(int argc, char** argv) {
    // Line-buffered, so each result line shows up at once even when stdout is a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The painter thread and GStreamer's capture both use Xlib.
    XInitThreads();
    QCoreApplication app(argc, argv);
    gst_init(&argc, &argv);
    Options o;
    QStringList args = app.arguments();
    // --layer-only is removed first so that the remaining arguments pair as flag and value; i--
    // rechecks the element that moved into its place.
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--layer-only") {
            o.layerOnly = true;
            args.removeAt(i--);
        }
    }
    // An unknown flag still consumes the next argument, and a non-numeric value reads as 0.
    // --height sets a 16:9 width by integer division: 720 gives 1280, 1000 gives 1777.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const auto& k = args[i];
        const int v = args[i + 1].toInt();
        if (k == "--fps") o.fps = v;
        if (k == "--kbps") o.kbps = v;
        if (k == "--seconds") o.seconds = v;
        if (k == "--warmup") o.warmupS = v;
        if (k == "--cpu-seconds") o.cpuSeconds = v;
        if (k == "--rounds") o.rounds = std::max(1, v);
        if (k == "--height") o.height = v, o.width = v * 16 / 9;
    }
    QProcess xvfb;
    const QString display = startXvfb(xvfb, o);
    if (display.isEmpty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    // The painter's scope closes before printing. The exit status is 1 when no valid latency was
    // measured.
    if (o.layerOnly) {
        Figures ours;
        {
            BarcodePainter painter(display.toUtf8().constData(), true);
            runOurs(display, o, ours);
        }
        std::printf("layer p50 %.1f p95 %.1f p99 %.1f fps %.1f invalid %d\n",
                    percentile(ours.latencies, 0.5), percentile(ours.latencies, 0.95),
                    percentile(ours.latencies, 0.99), double(ours.frames) / o.seconds, ours.invalid);
        xvfb.terminate();
        xvfb.waitForFinished(3000);
        return ours.latencies.empty() ? 1 : 0;
    }
    std::printf(
        "webrtc_video: %dx%d@%d, %d kbit/s, warm-up %d s, measure %d s x %d rounds, load %.1f\n",
        o.width, o.height, o.fps, o.kbps, o.warmupS, o.seconds, o.rounds, loadAverage());
    {
        // One painter runs through every round, so both sides see the same kind of content.
        BarcodePainter painter(display.toUtf8().constData(), true);
        std::vector<double> plainP50, oursP50, oursP95, ratios;
        // Round 0 runs plain then ours, round 1 ours then plain. Four rounds give the order P O O
        // P P O O P.
        for (int round = 0; round < o.rounds; ++round) {
            Figures plain, ours;
            // ABBA: each side goes first in half of the rounds.
            if (round % 2 == 0) {
                runPlain(display, o, plain);
                runOurs(display, o, ours);
            } else {
                runOurs(display, o, ours);
                runPlain(display, o, plain);
            }
            std::printf("round %d (%s first, load %.1f)\n", round + 1,
                        round % 2 == 0 ? "plain" : "ours", loadAverage());
            printFigures("  plain RTP/UDP pipeline", plain, o.seconds);
            printFigures("  our layer (webrtcbin)", ours, o.seconds);
            plainP50.push_back(percentile(plain.latencies, 0.5));
            oursP50.push_back(percentile(ours.latencies, 0.5));
            oursP95.push_back(percentile(ours.latencies, 0.95));
            // One ratio per round, summarized below as the median of the ratios, not the ratio of
            // the medians. A round with no data (-1) yields a negative ratio.
            ratios.push_back(oursP50.back() / plainP50.back());
        }
        // With four rounds the median index is 1.5+0.5 = 2, the third smallest value.
        std::printf(
            "median of %d rounds: plain p50 %.1f ms, ours p50 %.1f ms, "
            "ratio ours/plain p50 %.2f (goal <= 1.15), ours p95 %.1f ms (goal <= 50)\n",
            o.rounds, percentile(plainP50, 0.5), percentile(oursP50, 0.5), percentile(ratios, 0.5),
            percentile(oursP95, 0.5));
    }
    {
        // A change after the screen stood still for half a second: the
        // capture grabs only on change, and the change must not wait.
        BarcodePainter changes(display.toUtf8().constData(), false, 500);
        // Each painted code counts once, so the number of latencies is the number of changes
        // measured.
        Figures still;
        still.firstOfEachCode = true;
        runOurs(display, o, still);
        std::printf("%-28s p50 %6.1f ms  p95 %6.1f ms  p99 %6.1f ms  %zu changes\n",
                    "ours, change after 0.5 s still", percentile(still.latencies, 0.5),
                    percentile(still.latencies, 0.95), percentile(still.latencies, 0.99),
                    still.latencies.size());
    }
#ifdef PELLORY_WEBRTC_PEER
    // Needs the peer program's path at build time. A cpuSeconds of 0 skips both runs. The moving
    // painter is destroyed before the static-screen measurement starts.
    if (o.cpuSeconds > 0) {
        {
            BarcodePainter moving(display.toUtf8().constData(), true);
            std::printf("host CPU, moving content: %.2f cores (goal <= 0.7)\n",
                        hostCpuCores(QStringLiteral(PELLORY_WEBRTC_PEER), display, o));
        }
        std::printf("host CPU, static screen:  %.3f cores (goal <= 0.03)\n",
                    hostCpuCores(QStringLiteral(PELLORY_WEBRTC_PEER), display, o));
    }
#endif
    // Stops Xvfb and waits up to 3 s for it to exit.
    xvfb.terminate();
    xvfb.waitForFinished(3000);
    return 0;
}
