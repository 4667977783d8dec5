// One side of a Pellory WebRTC session in its own process, driven by JSON
// lines on stdin and reporting JSON lines on stdout. Used by the link tests
// and benchmarks to run the two peers in separate network namespaces.
//
//   link_peer --role client|host [--plain] [--no-video] [--window KiB]
//             [--display :N] [--fps F]
//
// --display captures that X display (default: a private 640x360 Xvfb) at
// --fps frames per second (default 15).
// --plain uses webrtcbin without the link layer (the unscheduled baseline);
// --window sets the link's send window (for tuning runs of the benchmark).
// Events include {"ev":"link"} once the peer's link layer said hello (from
// then on its silence is noticed).
// Commands: {"cmd":"start"} (client: channels, transceivers, offer),
// {"cmd":"restart"} (client: ICE restart offer), {"cmd":"sdp",...},
// {"cmd":"candidate",...}, {"cmd":"stream","on":bool}, {"cmd":"ping"},
// {"cmd":"bulk","bytes":N,"mouseEveryMs":4}, {"cmd":"report"},
// {"cmd":"close"}, {"cmd":"leak"} (makes a deliberate GStreamer leak, to show
// the leak tracer works), {"cmd":"quit"}.
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include <unistd.h>
#include <nlohmann/json.hpp>

#include "base/system_clock.h"
#include "core/background.h"
#include "link/link_peer_connection.h"
#include "link/link_peer_connection_factory.h"
#include "webrtc/screen_capture_x11.h"
#include "xvfb_display.h"

using namespace pellory;
using namespace pellory::webrtc;
using Json = nlohmann::ordered_json;

namespace {

// Milliseconds on std::chrono::steady_clock. The mouse and ping timestamps carried in messages
// come from this clock, and mouse latency subtracts a value taken in the other process, so both
// processes must share the same monotonic clock.
double monotonicMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Every event gets an "at" stamp and goes out as one flushed line.
void emitEvent(Json event) {
    event["at"] = monotonicMs();
    const std::string line = event.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Options for one channel the client creates: whether it is ordered, and an optional retransmit
// limit, where none means reliable.
struct ChannelSpec {
    const char* label;
    bool ordered;
    std::optional<int> maxRetransmits;
};
// pel-input and pel-audio are unordered with zero retransmits; pel-events and pel-control are
// ordered with no limit, the two that isReliable names.
const ChannelSpec kChannels[] = {{"pel-input", false, 0},
                                 {"pel-events", true, {}},
                                 {"pel-control", true, {}},
                                 {"pel-audio", false, 0}};

bool isReliable(const QString& label) {
    return label == QLatin1String("pel-events") || label == QLatin1String("pel-control");
}

// What arrived on one channel of numbered messages.
struct SequenceCheck {
    // Next number expected; see() compares each arriving number against it.
    qint64 expected = 0;
    qint64 received = 0;
    qint64 duplicates = 0;
    qint64 gaps = 0;
    // For example, with expected at 3: receiving 3 moves expected to 4; receiving 2 counts a
    // duplicate; receiving 7 counts one gap, however many numbers were skipped, and sets expected
    // to 8. received counts every call.
    void see(qint64 n) {
        ++received;
        if (n == expected) {
            ++expected;
        } else if (n < expected) {
            ++duplicates;
        } else {
            ++gaps;
            expected = n + 1;
        }
    }
};

// Nearest-rank on a sorted copy, with the index rounded: for 10 values p = 0.5 gives index 0.5 * 9
// + 0.5 = 5, the sixth value. An empty input gives -1 for each p requested.
std::vector<double> percentiles(std::vector<double> v, std::initializer_list<double> ps) {
    std::vector<double> out;
    if (v.empty()) return std::vector<double>(ps.size(), -1);
    std::sort(v.begin(), v.end());
    for (double p : ps) out.push_back(v[std::min(v.size() - 1, size_t(p * (v.size() - 1) + 0.5))]);
    return out;
}

class Peer : public QObject {
public:
    // --plain selects the bare GStreamer factory; otherwise the link factory gets clock_, which is
    // declared before factory_ and so is built first.
    Peer(bool client, bool plain, bool video, link::LinkOptions options)
        : client_(client), plain_(plain), video_(video) {
        if (plain) {
            factory_ = std::make_unique<GstPeerConnectionFactory>();
        } else {
            factory_ = link::createLinkedGstFactory(clock_, {}, options);
        }
        stdin_ = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(stdin_, &QSocketNotifier::activated, this, [this] { readInput(); });
        connect(&streamTimer_, &QTimer::timeout, this, [this] { streamTick(); });
        connect(&framesTimer_, &QTimer::timeout, this, [this] {
            if (frames_ != reportedFrames_) {
                reportedFrames_ = frames_;
                emitEvent({{"ev", "frames"}, {"n", frames_}});
            }
        });
        // Every 200 ms a "frames" event is sent, but only when the count has changed since the
        // last one.
        framesTimer_.start(200);
    }

private:
    void readInput() {
        char buffer[65536];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // EOF or an error on stdin shuts the peer down the same way the quit command does.
        if (n <= 0) {
            stdin_->setEnabled(false);
            quit();
            return;
        }
        pending_.append(buffer, n);
        for (;;) {
            const int nl = pending_.indexOf('\n');
            if (nl < 0) break;
            const QByteArray line = pending_.left(nl);
            pending_.remove(0, nl + 1);
            // Parsing does not throw: a bad line gives a discarded value, which is not an object,
            // so it is skipped. Each command runs as its own background task, so commands can
            // overlap while one of them is suspended.
            const Json cmd = Json::parse(line.toStdString(), nullptr, false);
            if (cmd.is_object()) runInBackground("command", handle(cmd));
        }
    }

    QCoro::Task<> ensurePc() {
        // Returns at once when a connection already exists.
        if (pc_) co_return;
        // Named tasks throughout: GCC 12 can destroy a by-value argument that
        // lives inside a co_await expression twice.
        QCoro::Task<PeerConnectionPtr> create = factory_->createPeerConnection({});
        pc_ = co_await std::move(create);
        connect(pc_.get(), &PeerConnection::iceCandidate, this, [](const IceCandidate& c) {
            emitEvent({{"ev", "candidate"},
                       {"candidate", c.candidate.toStdString()},
                       {"mid", c.sdpMid.value_or(QString()).toStdString()},
                       {"mline", c.sdpMLineIndex.value_or(0)}});
        });
        auto states = [this] {
            emitEvent({{"ev", "state"},
                       {"ice", toString(pc_->iceConnectionState()).toStdString()},
                       {"pc", toString(pc_->connectionState()).toStdString()}});
        };
        connect(pc_.get(), &PeerConnection::iceConnectionStateChanged, this, states);
        connect(pc_.get(), &PeerConnection::connectionStateChanged, this, states);
        connect(pc_.get(), &PeerConnection::dataChannel, this,
                [this](const DataChannelPtr& ch) { bind(ch); });
        // Only a connection from the link factory has this signal, so with --plain no "link" event
        // is ever sent.
        if (auto* link = dynamic_cast<link::LinkPeerConnection*>(pc_.get())) {
            connect(link, &link::LinkPeerConnection::peerSpeaksLinkChanged, this, [] {
                emitEvent({{"ev", "link"}});
            });
        }
        connect(pc_.get(), &PeerConnection::track, this, [this](const TrackEvent& e) {
            if (e.track->kind() != MediaKind::Video) return;
            // The remote video tracks are kept in tracks_, so their frame signals keep arriving.
            tracks_.push_back(e.track);
            connect(e.track.get(), &MediaStreamTrack::frame, this, [this] {
                // The first frame is reported at once (connect benchmarks
                // time it); the rest in 200 ms batches.
                if (++frames_ == 1) emitEvent({{"ev", "first-frame"}});
            });
        });
    }

    void bind(const DataChannelPtr& ch) {
        const QString label = ch->label();
        // Channels are keyed by label, so a second channel with the same label replaces the first.
        channels_[label] = ch;
        connect(ch.get(), &DataChannel::stateChanged, this, [label](DataChannelState s) {
            emitEvent({{"ev", "channel"},
                       {"label", label.toStdString()},
                       {"state", toString(s).toStdString()}});
        });
        connect(ch.get(), &DataChannel::message, this,
                [this, label](const DataChannelMessage& m) { onMessage(label, m); });
        // Reports a channel that is already open when it is bound, so its "open" is not missed if
        // the change happened before the connect above.
        if (ch->readyState() == DataChannelState::Open) {
            emitEvent({{"ev", "channel"}, {"label", label.toStdString()}, {"state", "open"}});
        }
    }

    void onMessage(const QString& label, const DataChannelMessage& m) {
        // Binary messages are ignored.
        if (m.binary) return;
        // Bulk chunks are counted without parsing, as a file receiver would
        // only look at them once.
        if (m.data.startsWith("{\"t\":\"fc\"")) {
            bulkReceived_ += m.data.size();
            ++bulkChunks_;
            return;
        }
        const Json msg = Json::parse(m.data.toStdString(), nullptr, false);
        if (!msg.is_object()) return;
        const std::string t = msg.value("t", "");
        if (t == "seq") {
            // A message without "n" counts as -1, which is below any expected value and so is
            // recorded as a duplicate.
            sequences_[label].see(msg.value("n", qint64(-1)));
        } else if (t == "mm") {
            // Latency is the receive time minus the send time the sender put in "ts".
            mouseLatencies_.push_back(monotonicMs() - msg.value("ts", 0.0));
        } else if (t == "ping") {
            // The pong carries the original ts back, so the pinger works out the round trip from
            // its own clock alone.
            send("pel-control",
                 QString::fromStdString(Json{{"t", "pong"}, {"ts", msg.value("ts", 0.0)}}.dump()));
        } else if (t == "pong") {
            emitEvent({{"ev", "pong"}, {"rtt", monotonicMs() - msg.value("ts", 0.0)}});
        } else if (t == "fd") {
            // "fd" travels on pel-control after the chunks, and that channel is ordered and
            // reliable, so the counts reported here include every chunk the sender sent before it.
            emitEvent({{"ev", "bulk-received"},
                       {"bytes", bulkReceived_},
                       {"chunks", bulkChunks_},
                       {"expectedChunks", msg.value("chunks", qint64(0))}});
        }
    }

    // Returns false without sending when the label is unknown or the channel is not open; a send
    // that throws is reported as a "send-failed" event and also returns false.
    bool send(const QString& label, const QString& text) {
        auto it = channels_.find(label);
        if (it == channels_.end() || it->second->readyState() != DataChannelState::Open)
            return false;
        try {
            it->second->send(text);
            return true;
        } catch (const std::exception& e) {
            emitEvent({{"ev", "send-failed"}, {"label", label.toStdString()}, {"error", e.what()}});
            return false;
        }
    }

    // Runs every 20 ms while streaming. A channel's number only advances when the send went out,
    // so any gaps the receiver sees come from the channel, not from sends that were refused here.
    void streamTick() {
        for (const char* label : {"pel-control", "pel-events", "pel-input"}) {
            const QString l = QString::fromLatin1(label);
            if (send(l, QString::fromStdString(Json{{"t", "seq"}, {"n", sent_[l]}}.dump())))
                ++sent_[l];
        }
    }

    QCoro::Task<> startCapture() {
        // Runs at most once and only with video enabled; captured_ is set before the first
        // suspension, so an overlapping call returns at once.
        if (!video_ || captured_) co_return;
        captured_ = true;
        QString displayName = QString::fromStdString(display_);
        // Without --display a private 640x360 Xvfb is started and kept in xvfb_; if it fails, an
        // error event is sent and no track is added.
        if (displayName.isEmpty()) {
            xvfb_ = std::make_unique<test::XvfbDisplay>(test::XvfbDisplay::Options{640, 360, 24, {}});
            if (!xvfb_->ok()) {
                emitEvent({{"ev", "error"}, {"what", "xvfb: " + xvfb_->error()}});
                co_return;
            }
            displayName = QString::fromStdString(xvfb_->name());
        }
        // Every frame, also of the still screen: the tests watch video resume.
        capture_ = std::make_unique<ScreenCaptureX11>(displayName, ScreenCaptureX11::Options{false, {}});
        DisplayMediaConstraints constraints;
        // The cursor is shown, and the rate comes from --fps.
        constraints.video = VideoCaptureConstraints{{}, CursorMode::Always, fps_};
        QCoro::Task<StreamPtr> capture = capture_->getDisplayMedia(constraints);
        auto stream = co_await std::move(capture);
        pc_->addTrack(stream->getVideoTracks().front(), stream);
    }

    QCoro::Task<> handle(Json cmd) {
        const std::string what = cmd.value("cmd", "");
        if (what == "start") {
            co_await ensurePc();
            // The client asks for video receive-only (unless --no-video) and creates all four
            // channels before offering, so they are in the first offer.
            if (video_) pc_->addTransceiver(MediaKind::Video, TransceiverDirection::RecvOnly);
            for (const auto& spec : kChannels) {
                bind(
                    pc_->createDataChannel(QString::fromLatin1(spec.label),
                                           DataChannelInit{spec.ordered, spec.maxRetransmits, {}}));
            }
            co_await offer(false);
        } else if (what == "restart") {
            co_await offer(true);
        } else if (what == "sdp") {
            co_await ensurePc();
            const bool isOffer = cmd.value("type", "") == "offer";
            // The host starts capturing before it applies the offer, so the video track exists
            // when the answer is created.
            if (isOffer && !client_) co_await startCapture();
            SessionDescription remote{isOffer ? SdpType::Offer : SdpType::Answer,
                                      QString::fromStdString(cmd.value("sdp", ""))};
            QCoro::Task<> set = pc_->setRemoteDescription(remote);
            co_await std::move(set);
            // Candidates that came while the description was being applied.
            while (!heldCandidates_.empty()) {
                std::vector<IceCandidate> held;
                held.swap(heldCandidates_);
                for (size_t i = 0; i < held.size(); ++i) {
                    QCoro::Task<> add = pc_->addIceCandidate(held[i]);
                    co_await std::move(add);
                }
            }
            if (isOffer) {
                auto answer = co_await pc_->createAnswer();
                QCoro::Task<> setLocal = pc_->setLocalDescription(answer);
                co_await std::move(setLocal);
                emitEvent({{"ev", "sdp"}, {"type", "answer"}, {"sdp", answer.sdp.toStdString()}});
            }
        } else if (what == "candidate") {
            IceCandidate c{QString::fromStdString(cmd.value("candidate", "")),
                           QString::fromStdString(cmd.value("mid", "")), cmd.value("mline", 0)};
            // Held while there is no connection or no remote description yet; the sdp command
            // applies them.
            if (!pc_ || !pc_->remoteDescription()) {
                heldCandidates_.push_back(c);
            } else {
                QCoro::Task<> add = pc_->addIceCandidate(c);
                co_await std::move(add);
            }
        } else if (what == "stream") {
            if (cmd.value("on", false)) {
                // A 20 ms interval sends 50 numbered messages a second on each of the three
                // channels.
                streamTimer_.start(20);
            } else {
                streamTimer_.stop();
            }
        } else if (what == "ping") {
            send("pel-control",
                 QString::fromStdString(Json{{"t", "ping"}, {"ts", monotonicMs()}}.dump()));
        } else if (what == "bulk") {
            // Defaults: 100,000,000 bytes, with a mouse move every 4 ms.
            co_await bulk(cmd.value("bytes", qint64(100'000'000)), cmd.value("mouseEveryMs", 4));
        } else if (what == "mouse") {
            co_await mouseOnly(cmd.value("ms", 5000), cmd.value("mouseEveryMs", 4));
        } else if (what == "report") {
            report();
        } else if (what == "close") {
            streamTimer_.stop();
            if (pc_) pc_->close();
            emitEvent({{"ev", "closed"}});
        } else if (what == "leak") {
            GstElement* leaked = gst_element_factory_make("identity", "deliberate-leak");
            (void)leaked;
        } else if (what == "quit") {
            quit();
        }
    }

    QCoro::Task<> offer(bool restart) {
        // With restart set, the offer asks for an ICE restart; it is sent out only after it has
        // been set as the local description.
        auto description = co_await pc_->createOffer(OfferOptions{restart});
        QCoro::Task<> set = pc_->setLocalDescription(description);
        co_await std::move(set);
        emitEvent({{"ev", "sdp"}, {"type", "offer"}, {"sdp", description.sdp.toStdString()}});
    }

    // File-transfer-like bulk on "pel-control": 24576-byte chunks as Base64 in
    // JSON, waiting while more than 1 MiB is buffered (polled every 15 ms),
    // with a mouse move on "pel-input" every few ms carrying its send time.
    QCoro::Task<> bulk(qint64 bytes, int mouseEveryMs) {
        // The timer lives in the coroutine frame, so mouse moves go on for exactly as long as the
        // transfer, and the timer is destroyed when the coroutine returns.
        QTimer mouse;
        connect(&mouse, &QTimer::timeout, this, [this] { sendMouse(); });
        mouse.setTimerType(Qt::PreciseTimer);
        mouse.start(mouseEveryMs);
        // sentBytes counts raw bytes, not the Base64 sent on the wire: 100,000,000 bytes takes
        // 4070 chunks and ends at 100,024,320, because 4069 chunks make only 99,999,744.
        const QByteArray raw(24576, 'z');
        // Ready-made UTF-8, as a file sender holds its chunks.
        const QByteArray chunk =
            "{\"t\":\"fc\",\"id\":\"bench\",\"data\":\"" + raw.toBase64() + "\"}";
        // std::map::at throws when pel-control was never bound, for example on a peer without
        // channels.
        auto control = channels_.at(QStringLiteral("pel-control"));
        const double start = monotonicMs();
        qint64 sentBytes = 0;
        qint64 chunks = 0;
        while (sentBytes < bytes) {
            while (control->bufferedAmount() > 1048576) co_await clock_.sleep(Millis(15));
            control->sendText(chunk);
            sentBytes += raw.size();
            ++chunks;
        }
        // The finishing "fd" tells the receiver how many chunks to expect.
        send("pel-control", QString::fromStdString(Json{{"t", "fd"}, {"chunks", chunks}}.dump()));
        emitEvent({{"ev", "bulk-sent"},
                   {"bytes", sentBytes},
                   {"chunks", chunks},
                   {"ms", monotonicMs() - start}});
    }

    // Sends mouse moves alone for ms milliseconds, at the same rate as during bulk, with no
    // transfer alongside.
    QCoro::Task<> mouseOnly(int ms, int mouseEveryMs) {
        QTimer mouse;
        connect(&mouse, &QTimer::timeout, this, [this] { sendMouse(); });
        mouse.setTimerType(Qt::PreciseTimer);
        mouse.start(mouseEveryMs);
        co_await clock_.sleep(Millis(ms));
        emitEvent({{"ev", "mouse-done"}});
    }

    // q numbers the moves and ts stamps their send time; the receiver uses ts for latency.
    void sendMouse() {
        send("pel-input",
             QString::fromStdString(Json{
                 {"t", "mm"}, {"x", 0.5}, {"y", 0.5}, {"q", mouseSeq_++}, {"ts", monotonicMs()}}
                                        .dump()));
    }

    // The channel, sent, frame and bulk counts add up over the whole run, while the mouse
    // latencies are cleared, so each report's percentiles cover only the time since the previous
    // report.
    void report() {
        Json channels = Json::object();
        for (const auto& [label, check] : sequences_) {
            channels[label.toStdString()] = {{"received", check.received},
                                             {"next", check.expected},
                                             {"duplicates", check.duplicates},
                                             {"gaps", check.gaps},
                                             {"reliable", isReliable(label)}};
        }
        Json sent = Json::object();
        for (const auto& [label, n] : sent_) sent[label.toStdString()] = n;
        const auto p = percentiles(mouseLatencies_, {0.5, 0.99});
        emitEvent({{"ev", "report"},
                   {"channels", channels},
                   {"sent", sent},
                   {"frames", frames_},
                   {"bulkBytes", bulkReceived_},
                   {"mouseSent", mouseSeq_},
                   {"mouse", {{"n", mouseLatencies_.size()}, {"p50", p[0]}, {"p99", p[1]}}}});
        mouseLatencies_.clear();
    }

    // Shutdown happens in three steps: close now; 600 ms later drop every reference to channels,
    // tracks, the connection and capture; 300 ms after that quit the application.
    void quit() {
        streamTimer_.stop();
        framesTimer_.stop();
        if (pc_) pc_->close();
        // Closing lingers a moment so that stream resets reach the peer; then
        // everything must be gone before GStreamer shuts down.
        QTimer::singleShot(600, this, [this] {
            channels_.clear();
            tracks_.clear();
            pc_.reset();
            capture_.reset();
            QTimer::singleShot(300, qApp, &QCoreApplication::quit);
        });
    }

    bool client_;
    bool plain_;
    bool video_;
    SystemClock clock_;
    std::unique_ptr<PeerConnectionFactory> factory_;
    PeerConnectionPtr pc_;
    std::map<QString, DataChannelPtr> channels_;
    std::vector<TrackPtr> tracks_;
    std::vector<IceCandidate> heldCandidates_;
    QSocketNotifier* stdin_ = nullptr;
    QByteArray pending_;
    QTimer streamTimer_;
    QTimer framesTimer_;
    std::map<QString, qint64> sent_;
    std::map<QString, SequenceCheck> sequences_;
    qint64 frames_ = 0;

public:
    // Capture an existing display at this rate instead of a private one.
    std::string display_;
    double fps_ = 15.0;

private:
    qint64 reportedFrames_ = 0;
    qint64 bulkReceived_ = 0;
    qint64 bulkChunks_ = 0;
    qint64 mouseSeq_ = 0;
    std::vector<double> mouseLatencies_;
    bool captured_ = false;
    std::unique_ptr<test::XvfbDisplay> xvfb_;
    std::unique_ptr<ScreenCaptureX11> capture_;
};

}  // namespace

int main(int argc, char** argv) {
    // Defaults to the offscreen platform so that QGuiApplication can start with no screen; an
    // existing setting is left alone.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    bool client = false, plain = false, video = true;
    std::string display;
    double fps = 15.0;
    link::LinkOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Any --role value other than "client" means host, and a flag at the end with no value is
        // ignored. --window is given in KiB and stored in bytes.
        if (a == "--role" && i + 1 < argc) client = std::string(argv[++i]) == "client";
        if (a == "--window" && i + 1 < argc)
            options.scheduler.window = std::stoull(argv[++i]) * 1024;
        if (a == "--plain") plain = true;
        if (a == "--display" && i + 1 < argc) display = argv[++i];
        if (a == "--fps" && i + 1 < argc) fps = std::stod(argv[++i]);
        if (a == "--no-video") video = false;
    }
    int rc = 0;
    {
        // The scope makes the application and the Peer, with all its GStreamer objects, be
        // destroyed before gst_deinit runs.
        QGuiApplication app(argc, argv);
        gst_init(&argc, &argv);
        Peer peer(client, plain, video, options);
        peer.display_ = display;
        peer.fps_ = fps;
        // Announces the process id as soon as the event loop is about to start.
        emitEvent({{"ev", "ready"}, {"pid", getpid()}});
        rc = app.exec();
    }
    gst_deinit();
    return rc;
}
