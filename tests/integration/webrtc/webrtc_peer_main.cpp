// A peer in its own process for the two-process tests: the host side of a
// session. Signaling travels as one JSON object per line on stdin/stdout.
// Every text message is echoed as "echo:<text>", binary ones unchanged.
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>
#include <csignal>
#include <cstdio>

#include <qcoro/qcorotask.h>

#include "webrtc/gst_peer_connection.h"
#include "webrtc/screen_capture_x11.h"

using namespace pellory::webrtc;

namespace {

// Writes one compact JSON object per line and flushes at once, so the process reading the pipe
// sees each message as soon as it is emitted.
void emitLine(const QJsonObject& o) {
    const QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
    fwrite(line.constData(), 1, size_t(line.size()), stdout);
    fflush(stdout);
}

// Self-pipe for SIGTERM: the handler only writes a byte to it, and a notifier on the read end does
// the shutdown work on the event loop.
int termPipe[2];

}  // namespace

class HostPeer : public QObject {
public:
    explicit HostPeer(QString display) : capture_(std::move(display)) {}

    // Creates the connection, routes its signals to stdout lines, then captures the first X source
    // with the cursor at 30 fps and adds the video track; "ready" is emitted only after the track
    // is added, so the other side should wait for it before sending an offer.
    QCoro::Task<> start() {
        Configuration configuration;
        pc_ = co_await factory_.createPeerConnection(configuration);
        connect(pc_.get(), &PeerConnection::iceCandidate, this, [](const IceCandidate& c) {
            // sdpMid and sdpMLineIndex are optional; when they are missing they go out as an empty
            // string and 0.
            emitLine({{"type", "candidate"},
                      {"candidate", c.candidate},
                      {"sdpMid", c.sdpMid.value_or(QString())},
                      {"sdpMLineIndex", c.sdpMLineIndex.value_or(0)}});
        });
        connect(pc_.get(), &PeerConnection::connectionStateChanged, this,
                [](PeerConnectionState s) {
                    emitLine({{"type", "state"}, {"state", toString(s)}});
                });
        connect(pc_.get(), &PeerConnection::dataChannel, this, [this](const DataChannelPtr& ch) {
            // Channels opened by the remote side are kept here, so they stay alive as long as the
            // peer does.
            channels_.push_back(ch);
            connect(ch.get(), &DataChannel::stateChanged, this, [ch](DataChannelState s) {
                emitLine({{"type", "channel"}, {"label", ch->label()}, {"state", toString(s)}});
            });
            // Binary messages are sent back unchanged, and text comes back with an "echo:" prefix
            // on the same channel.
            connect(ch.get(), &DataChannel::message, this, [ch](const DataChannelMessage& m) {
                if (m.binary) {
                    ch->send(m.data);
                } else {
                    ch->send(QStringLiteral("echo:") + m.text());
                }
            });
        });
        const auto sources = co_await capture_.getSources();
        // Arguments are built before co_await: GCC 12 mishandles temporaries
        // inside a co_await expression.
        DisplayMediaConstraints constraints{
            VideoCaptureConstraints{sources.front().id, CursorMode::Always, 30}, false};
        auto stream = co_await capture_.getDisplayMedia(constraints);
        pc_->addTrack(stream->getVideoTracks().front(), stream);
        emitLine({{"type", "ready"}});
    }

    QCoro::Task<> onLine(QJsonObject o) {
        const QString type = o.value("type").toString();
        if (type == "offer") {
            SessionDescription offer{SdpType::Offer, o.value("sdp").toString()};
            co_await pc_->setRemoteDescription(offer);
            haveRemote_ = true;
            // Candidates that arrived before the offer are applied only after the remote
            // description is set, in arrival order, and then dropped.
            for (auto& c : early_) co_await pc_->addIceCandidate(c);
            early_.clear();
            auto answer = co_await pc_->createAnswer();
            co_await pc_->setLocalDescription(answer);
            emitLine({{"type", "answer"}, {"sdp", answer.sdp}});
        } else if (type == "candidate") {
            IceCandidate c{o.value("candidate").toString(), o.value("sdpMid").toString(),
                           o.value("sdpMLineIndex").toInt()};
            // haveRemote_ turns true only once an offer has been applied; until then candidates
            // wait in early_.
            if (haveRemote_) {
                co_await pc_->addIceCandidate(c);
            } else {
                early_.push_back(c);
            }
        }
    }

    void close() {
        // Does nothing when start has not yet created a connection.
        if (pc_) pc_->close();
    }

private:
    GstPeerConnectionFactory factory_;
    ScreenCaptureX11 capture_;
    PeerConnectionPtr pc_;
    std::vector<DataChannelPtr> channels_;
    std::vector<IceCandidate> early_;
    bool haveRemote_ = false;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString display = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    HostPeer peer(display);

    // SIGTERM: close the connection the way the program would on exit.
    if (pipe(termPipe) != 0) return 1;
    // The handler does nothing but write one byte to the pipe; the notifier below turns that byte
    // into work on the event loop.
    std::signal(SIGTERM, [](int) {
        const char c = 1;
        [[maybe_unused]] auto n = write(termPipe[1], &c, 1);
    });
    QSocketNotifier term(termPipe[0], QSocketNotifier::Read);
    QObject::connect(&term, &QSocketNotifier::activated, [&] {
        peer.close();
        emitLine({{"type", "closed"}});
        // Quits 500 ms later rather than at once, so the event loop keeps running while the close
        // goes on.
        QTimer::singleShot(500, &app, &QCoreApplication::quit);
    });

    QByteArray buffer;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char chunk[65536];
        const auto n = read(STDIN_FILENO, chunk, sizeof chunk);
        // On EOF or a read error the notifier is disabled so it stops firing; the process then
        // runs on until SIGTERM.
        if (n <= 0) {
            input.setEnabled(false);
            return;
        }
        buffer.append(chunk, n);
        int at;
        // Handles each complete line and leaves a partial line in buffer for the next read; a line
        // that is not a JSON object parses to an empty object, whose empty type matches no branch
        // in onLine.
        while ((at = buffer.indexOf('\n')) >= 0) {
            const auto line = buffer.left(at);
            buffer.remove(0, at + 1);
            // Each line starts its own coroutine, which is not awaited, so handlers interleave
            // whenever one suspends; exceptions come back as "error" lines instead of escaping.
            [[maybe_unused]] auto task = [](HostPeer& p, QJsonObject o) -> QCoro::Task<> {
                try {
                    co_await p.onLine(std::move(o));
                } catch (const std::exception& e) {
                    emitLine({{"type", "error"}, {"message", QString::fromUtf8(e.what())}});
                }
            }(peer, QJsonDocument::fromJson(line).object());
        }
    });
    // start runs the same way, as a detached coroutine whose failures are reported as an "error"
    // line.
    [[maybe_unused]] auto started = [](HostPeer& p) -> QCoro::Task<> {
        try {
            co_await p.start();
        } catch (const std::exception& e) {
            emitLine({{"type", "error"}, {"message", QString::fromUtf8(e.what())}});
        }
    }(peer);
    return app.exec();
}
