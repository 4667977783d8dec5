// One headless desk for the two-process session tests and the connect
// benchmark: real settings, signaling client, session engine, webrtcbin with
// the link layer, X11 screen capture and (on a host) the real host agent
// plug-in. A test tool, not a second program: it has no screens and keeps
// secrets in memory.
//
//   pellory_desk --id 222222222 --signal ws://127.0.0.1:PORT/ws --dir DIR
//                [--name N] [--unattended PASSWORD] [--host-agent]
//
// Commands on stdin, one per line: "connect ID [PASSWORD]", "password TEXT",
// "cancel", "accept", "reject", "end", "quit".
// Events on stdout, one JSON object per line: "ready", "state" (on every
// change of role, phase, texts or link), "request" (a pending approval),
// "frame" (the first frame of a session and one per second: size and the
// colour at a sample point), "hostcall" (every host-services call), with
// "ms": milliseconds since the last "connect" command and "mono": the
// CLOCK_MONOTONIC time in milliseconds.
//
// File transfer commands: "send PATH" (runs in the background), "accept-file"
// and "reject-file" (the first pending offer), "cancel-file" (the first
// active transfer). Events: "offer" (a new pending offer) and "transfer"
// (a transfer changed; progress at most about four times a second),
// "transfer-removed" (an item left the list, as at the end of a session,
// with the status it had last). Received
// files go to the Downloads folder the process environment names
// (XDG_CONFIG_HOME/user-dirs.dirs or HOME), ".part" files to TMPDIR.
// For the file transfer benchmark: "mouse on" / "mouse off" (a client sends
// a mouse move every 4 ms whose x is its send time, steady-clock
// microseconds modulo 10^9 over 10^9), "report-moves" (a host then notes
// every injected move: its x and its own steady-clock time; both processes
// share the clock) and "moves" (the moves noted since the last "moves", as
// one event "moves" with the lists "x" and "atUs"). The moves are kept in
// memory and reported once, as link_peer does with its latencies: a line per
// move would cost the desk and the benchmark reading it a pipe write and a
// wake-up every 4 ms during the transfer being measured.
//
// Input and clipboard commands: desk_input.h. Event "monitors": the host's
// monitor list and the active one (the client's view of it, or the host's
// own once it captures), on every change.
// Link-recovery commands ("typing", "mark") and events ("typed",
// "marked-frame", "signaling", "session"): see DeskRecovery.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QSocketNotifier>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>

#include <gst/gst.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/system_clock.h"
#include "core/app_settings.h"
#include "core/preference_keys.h"
#include "core/qsettings_preferences_store.h"
#include "desk_input.h"
#include "embedding/embedding_host.h"
#include "embedding_qt/main_thread_dispatcher.h"
#include "embedding_qt/qt_messenger.h"
#include "fake_credential_store.h"
#include "hostagent_plugin/host_agent_plugin_c_api.h"
#include "link/link_peer_connection_factory.h"
#include "remote_input/remote_input.h"
#include "services/files/file_transfer_service.h"
#include "services/session/webrtc_session_manager.h"
#include "services/wire/input_protocol.h"
#include "services/signaling/signaling_service.h"
#include "webrtc/screen_capture_x11.h"

using namespace pellory;
using OrderedJsonT = nlohmann::ordered_json;

namespace {

QElapsedTimer sinceConnect;

void emitEvent(OrderedJsonT event) {
    event["ms"] = sinceConnect.isValid() ? sinceConnect.nsecsElapsed() / 1e6 : -1.0;
    // CLOCK_MONOTONIC, comparable across the processes of one machine.
    event["mono"] = std::chrono::duration<double, std::milli>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    std::cout << event.dump() << std::endl;
}

// Set by "report-moves": the host notes the moves it injects (x, when).
bool reportMoves = false;
std::vector<std::pair<double, qint64>> movesInjected;

qint64 steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string text(const std::optional<QString>& value) {
    return value ? value->toStdString() : std::string();
}

// The file-transfer commands and events, kept apart from the session ones.
class DeskFiles {
public:
    DeskFiles(FileTransferService& files, WebRtcSessionManager& engine)
        : files_(files), engine_(engine) {
        QObject::connect(&files_, &FileTransferService::changed, [this] { onChanged(); });
        mouseTimer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&mouseTimer_, &QTimer::timeout, [this] { sendMove(); });
    }

    // True when `verb` was a file command.
    bool command(const std::string& verb, const std::string& rest) {
        if (verb == "send") {
            const QString path = QString::fromStdString(rest);
            auto file = std::make_shared<QFile>(path);
            (void)engine_.sendFileStream(QFileInfo(path).fileName(), QFileInfo(path).size(),
                                         std::move(file));
        } else if (verb == "accept-file" || verb == "reject-file") {
            const auto offers = files_.pendingOffers();
            if (offers.isEmpty()) return true;
            if (verb == "accept-file")
                files_.acceptOffer(offers.first().id);
            else
                files_.rejectOffer(offers.first().id);
        } else if (verb == "mouse") {
            if (rest == "on") {
                mouseTimer_.start(4);
            } else {
                mouseTimer_.stop();
                emitEvent({{"ev", "mouse-done"}, {"sent", movesSent_}});
            }
        } else if (verb == "report-moves") {
            reportMoves = true;
        } else if (verb == "moves") {
            OrderedJsonT xs = OrderedJsonT::array(), at = OrderedJsonT::array();
            for (const auto& [x, atUs] : movesInjected) {
                xs.push_back(x);
                at.push_back(atUs);
            }
            movesInjected.clear();
            emitEvent({{"ev", "moves"}, {"x", std::move(xs)}, {"atUs", std::move(at)}});
        } else if (verb == "cancel-file") {
            const auto items = files_.transfers();
            // Newest first: the first active one in arrival order is the last.
            for (auto it = items.rbegin(); it != items.rend(); ++it) {
                if (it->active()) {
                    files_.cancelTransfer(it->id);
                    break;
                }
            }
        } else {
            return false;
        }
        return true;
    }

private:
    struct Seen {
        TransferStatus status = TransferStatus::Active;
        TransferDirection direction = TransferDirection::Sending;
        qint64 transferred = -1;
        QElapsedTimer sinceEvent;
    };

    void onChanged() {
        for (const auto& offer : files_.pendingOffers()) {
            if (!offersSeen_.insert(offer.id).second) continue;
            emitEvent({{"ev", "offer"},
                       {"id", offer.id.toStdString()},
                       {"name", offer.name.toStdString()},
                       {"size", offer.size}});
        }
        std::set<QString> listed;
        for (const auto& item : files_.transfers()) {
            listed.insert(item.id);
            auto [it, isNew] = seen_.try_emplace(item.id);
            Seen& seen = it->second;
            const bool statusChanged = isNew || seen.status != item.status;
            const bool moved = seen.transferred != item.transferred;
            if (!statusChanged && !(moved && seen.sinceEvent.elapsed() >= 250)) continue;
            seen.status = item.status;
            seen.direction = item.direction;
            seen.transferred = item.transferred;
            seen.sinceEvent.start();
            emitEvent({{"ev", "transfer"},
                       {"id", item.id.toStdString()},
                       {"name", item.name.toStdString()},
                       {"direction", toString(item.direction).toStdString()},
                       {"status", toString(item.status).toStdString()},
                       {"transferred", item.transferred},
                       {"size", item.size},
                       {"savedPath", text(item.savedPath)},
                       {"reason", text(item.reason)}});
        }
        for (auto it = seen_.begin(); it != seen_.end();) {
            if (listed.contains(it->first)) {
                ++it;
                continue;
            }
            emitEvent({{"ev", "transfer-removed"},
                       {"id", it->first.toStdString()},
                       {"direction", toString(it->second.direction).toStdString()},
                       {"status", toString(it->second.status).toStdString()}});
            it = seen_.erase(it);
        }
    }

    void sendMove() {
        const double x = double(steadyMicros() % 1'000'000'000) / 1e9;
        OrderedJsonT move{{"t", "mm"}, {"d", 0}, {"q", ++moveSeq_}, {"x", x}, {"y", 0.5}};
        if (engine_.sendInputMessage(QString::fromStdString(move.dump()))) ++movesSent_;
    }

    FileTransferService& files_;
    WebRtcSessionManager& engine_;
    QTimer mouseTimer_;
    qint64 moveSeq_ = 0;
    qint64 movesSent_ = 0;
    std::set<QString> offersSeen_;
    std::map<QString, Seen> seen_;
};

// The link-recovery commands and events, kept apart from the session ones.
//
// "typing PERIOD_MS" (client): from now on, every PERIOD_MS a numbered typed
// text "<n> " on the reliable input channel and a mouse move on the lossy
// one; "typing 0" stops. Each typed text is reported as "typed" with its
// number and whether the engine took it.
// "mark": the next rendered frame after it is reported as "marked-frame".
// Events: "signaling" (the signaling connection came or went) and "session"
// (the session id changed).
class DeskRecovery {
public:
    DeskRecovery(WebRtcSessionManager& engine, SignalingService& signaling)
        : engine_(engine), signaling_(signaling) {
        QObject::connect(&typing_, &QTimer::timeout, [this] { typeNext(); });
        QObject::connect(&signaling_, &SignalingService::changed, [this] {
            const bool connected = signaling_.isConnected();
            if (connected == signalingConnected_) return;
            signalingConnected_ = connected;
            emitEvent({{"ev", "signaling"}, {"connected", connected}});
        });
        QObject::connect(&engine_, &WebRtcSessionManager::changed, [this] {
            const QString id = engine_.sessionId().value_or(QString());
            if (id == sessionId_) return;
            sessionId_ = id;
            emitEvent({{"ev", "session"}, {"id", id.toStdString()}});
        });
        QObject::connect(engine_.renderer(), &webrtc::VideoRenderer::frameRendered, [this] {
            if (!marked_) return;
            marked_ = false;
            emitEvent({{"ev", "marked-frame"}});
        });
    }

    // True when `verb` was a recovery command.
    bool command(const std::string& verb, const std::string& rest) {
        if (verb == "typing") {
            const int period = std::atoi(rest.c_str());
            if (period > 0) {
                typing_.start(period);
            } else {
                typing_.stop();
            }
        } else if (verb == "mark") {
            marked_ = true;
        } else {
            return false;
        }
        return true;
    }

private:
    void typeNext() {
        const auto n = next_++;
        const std::string text = std::to_string(n) + " ";
        const bool ok =
            engine_.sendReliableInputMessage(QString::fromStdString(InputProtocol::encodeTypeText(text)));
        emitEvent({{"ev", "typed"}, {"n", n}, {"ok", ok}});
        // A small circle on the first display, so that moves keep coming.
        const double angle = double(n % 64) * 3.14159265 / 32;
        engine_.sendInputMessage(QString::fromStdString(InputProtocol::encodeMouseMove(
            0, n, 0.5 + 0.2 * std::cos(angle), 0.5 + 0.2 * std::sin(angle))));
    }

    WebRtcSessionManager& engine_;
    SignalingService& signaling_;
    QTimer typing_;
    std::int64_t next_ = 0;
    bool marked_ = false;
    bool signalingConnected_ = false;
    QString sessionId_;
};

// Host services that report each call before handing it to the plug-in.
class ReportingHostServices final : public HostServices {
public:
    QCoro::Task<> mouseMove(int d, double x, double y) override {
        if (reportMoves) movesInjected.emplace_back(x, steadyMicros());
        return inner_.mouseMove(d, x, y);
    }
    QCoro::Task<> mouseDown(int b, int d, double x, double y) override {
        report("mouseDown");
        return inner_.mouseDown(b, d, x, y);
    }
    QCoro::Task<> mouseUp(int b, int d, double x, double y) override {
        report("mouseUp");
        return inner_.mouseUp(b, d, x, y);
    }
    QCoro::Task<> mouseScroll(double dx, double dy) override { return inner_.mouseScroll(dx, dy); }
    QCoro::Task<> keyEvent(RemoteKeyEventArgs a) override { return inner_.keyEvent(std::move(a)); }
    QCoro::Task<> typeText(QString t) override {
        emitEvent({{"ev", "hostcall"}, {"method", "typeText"}, {"text", t.toStdString()}});
        return inner_.typeText(std::move(t));
    }
    QCoro::Task<> releaseAll() override {
        report("releaseAll");
        return inner_.releaseAll();
    }
    QCoro::Task<> setCursorVisible(bool v) override {
        report(v ? "setCursorVisible(true)" : "setCursorVisible(false)");
        return inner_.setCursorVisible(v);
    }
    QCoro::Task<bool> setDisplayResolution(int d, int w, int h) override {
        report("setDisplayResolution");
        return inner_.setDisplayResolution(d, w, h);
    }
    QCoro::Task<> restoreDisplayResolution() override {
        report("restoreDisplayResolution");
        return inner_.restoreDisplayResolution();
    }
    QCoro::Task<bool> startAudioCapture() override {
        report("startAudioCapture");
        return inner_.startAudioCapture();
    }
    QCoro::Task<> stopAudioCapture() override {
        report("stopAudioCapture");
        return inner_.stopAudioCapture();
    }
    QCoro::Task<> feedAudioPcm(QByteArray p, int c, int r) override {
        return inner_.feedAudioPcm(std::move(p), c, r);
    }
    QCoro::Task<> stopAudioPlayback() override { return inner_.stopAudioPlayback(); }
    void setAudioPacketListener(AudioPacketListener l) override {
        inner_.setAudioPacketListener(std::move(l));
    }
    void setSystemResumeListener(SystemResumeListener l) override {
        inner_.setSystemResumeListener(std::move(l));
    }

private:
    static void report(const char* method) { emitEvent({{"ev", "hostcall"}, {"method", method}}); }
    RemoteInputHostServices inner_;
};

struct Options {
    QString id;
    QString name = QStringLiteral("Desk");
    QString signal;
    QString dir;
    QString unattended;
    bool hostAgent = false;
};

class Desk {
public:
    explicit Desk(const Options& options)
        : options_(options),
          embeddingHost_(nullptr, embedding::mainThreadDispatcher(QCoreApplication::instance())) {
        if (options.hostAgent) {
            HostAgentPluginCApiRegisterWithRegistrar(
                embeddingHost_.registrarForPlugin("HostAgentPluginCApi"));
            messenger_ = std::make_unique<embedding::QtMessenger>(embeddingHost_.appMessenger());
            RemoteInput::setMessenger(messenger_.get());
        }
        auto prefs = std::make_unique<QSettingsPreferencesStore>(options.dir + "/preferences.ini");
        prefs->setString(keys::kDeviceId, options.id);
        prefs->setString(keys::kDeviceName, options.name);
        prefs->setString(keys::kSignalingUrl, options.signal);
        // Loopback only: no outside STUN or TURN server to resolve.
        prefs->setString(keys::kStunUrl, QString());
        prefs->setString(keys::kTurnUrl, QString());
        settings_ = std::make_unique<AppSettings>(std::move(prefs),
                                                  std::make_unique<test::FakeCredentialStore>(), clock_);
        factory_ = webrtc::link::createLinkedGstFactory(clock_);
        signaling_ = std::make_unique<SignalingService>(*settings_, clock_);
        engine_ = std::make_unique<WebRtcSessionManager>(
            *settings_, *signaling_, files_,
            WebRtcSessionManager::Platform{clock_, *factory_, capture_, hostServices_});
        QObject::connect(engine_.get(), &WebRtcSessionManager::changed, [this] { onChanged(); });
        deskFiles_ = std::make_unique<DeskFiles>(files_, *engine_);
        deskInput_ = std::make_unique<test::DeskInput>(*engine_, applicationClipboard(), emitEvent);
        deskRecovery_ = std::make_unique<DeskRecovery>(*engine_, *signaling_);
        QObject::connect(engine_->renderer(), &webrtc::VideoRenderer::frameRendered,
                         [this] { onFrame(); });
        QObject::connect(signaling_.get(), &SignalingService::changed, [this] {
            if (signaling_->isConnected() && !readyReported_) {
                readyReported_ = true;
                emitEvent({{"ev", "ready"}, {"id", options_.id.toStdString()}});
            }
        });
    }
    ~Desk() { RemoteInput::setMessenger(nullptr); }

    QCoro::Task<> start() {
        co_await settings_->load();
        if (!options_.unattended.isEmpty()) {
            co_await settings_->setUnattendedPassword(options_.unattended, true);
        }
        co_await engine_->initRenderer();
        signaling_->connect();
    }

    void command(const std::string& line) {
        const auto space = line.find(' ');
        const std::string verb = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (deskFiles_->command(verb, rest)) return;
        if (deskInput_->command(verb, rest)) return;
        if (deskRecovery_->command(verb, rest)) return;
        if (verb == "connect") {
            const auto sep = rest.find(' ');
            const QString id = QString::fromStdString(rest.substr(0, sep));
            std::optional<QString> password;
            if (sep != std::string::npos) password = QString::fromStdString(rest.substr(sep + 1));
            sinceConnect.start();
            framesThisSession_ = 0;
            (void)engine_->connectToDesk(std::nullopt, id, password);
        } else if (verb == "password") {
            engine_->submitPassword(QString::fromStdString(rest));
        } else if (verb == "cancel") {
            engine_->submitPassword(std::nullopt);
        } else if (verb == "accept") {
            engine_->acceptPendingRequest();
        } else if (verb == "reject") {
            engine_->rejectPendingRequest();
        } else if (verb == "end") {
            engine_->end();
        } else if (verb == "quit") {
            QCoreApplication::quit();
        }
    }

private:
    void onChanged() {
        const auto& e = *engine_;
        OrderedJsonT state{{"ev", "state"},
                           {"role", e.roleName().toStdString()},
                           {"phase", e.phaseName().toStdString()},
                           {"status", text(e.statusText())},
                           {"error", text(e.errorText())},
                           {"linkUp", e.linkUp()},
                           {"awaitingPassword", e.awaitingPassword()}};
        const std::string key = state.dump();
        if (key != lastState_) {
            lastState_ = key;
            emitEvent(state);
        }
        if (e.pendingRequest() && !requestReported_) {
            emitEvent({{"ev", "request"}, {"from", e.pendingRequest()->fromId.toStdString()}});
        }
        requestReported_ = e.pendingRequest().has_value();
        if (e.role() != SessionRole::none) {
            OrderedJsonT names = OrderedJsonT::array();
            for (const auto& m : e.remoteMonitors()) names.push_back(m.name);
            OrderedJsonT monitors{{"ev", "monitors"}, {"list", names}, {"active", e.activeMonitor()}};
            if (monitors.dump() != lastMonitors_) {
                lastMonitors_ = monitors.dump();
                emitEvent(monitors);
            }
        }
        if (e.phase() == SessionPhase::idle) framesThisSession_ = 0;
    }

    void onFrame() {
        ++framesThisSession_;
        if (framesThisSession_ != 1 && sampleTimer_.isValid() && sampleTimer_.elapsed() < 1000) return;
        sampleTimer_.start();
        auto* sink = engine_->renderer()->videoSink();
        if (!sink) return;
        const QImage image = sink->videoFrame().toImage();
        if (image.isNull()) return;
        // A point well inside the top-left quarter, where the tests paint.
        const QColor colour = image.pixelColor(image.width() / 8, image.height() / 8);
        emitEvent({{"ev", "frame"},
                   {"n", framesThisSession_},
                   {"w", image.width()},
                   {"h", image.height()},
                   {"r", colour.red()},
                   {"g", colour.green()},
                   {"b", colour.blue()}});
    }

    Options options_;
    SystemClock clock_;
    embedding::EmbeddingHost embeddingHost_;
    std::unique_ptr<embedding::QtMessenger> messenger_;
    ReportingHostServices hostServices_;
    webrtc::ScreenCaptureX11 capture_;
    FileTransferService files_;
    std::unique_ptr<AppSettings> settings_;
    std::unique_ptr<webrtc::PeerConnectionFactory> factory_;
    std::unique_ptr<SignalingService> signaling_;
    std::unique_ptr<WebRtcSessionManager> engine_;
    std::unique_ptr<DeskFiles> deskFiles_;
    std::unique_ptr<test::DeskInput> deskInput_;
    std::string lastMonitors_;
    std::unique_ptr<DeskRecovery> deskRecovery_;
    std::string lastState_;
    bool requestReported_ = false;
    bool readyReported_ = false;
    qint64 framesThisSession_ = 0;
    QElapsedTimer sampleTimer_;
};

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    Options options;
    for (int i = 1; i + 1 < argc || (i < argc && std::string(argv[i]) == "--host-agent"); ++i) {
        const std::string a = argv[i];
        if (a == "--host-agent") {
            options.hostAgent = true;
            continue;
        }
        const QString value = QString::fromLocal8Bit(argv[++i]);
        if (a == "--id") options.id = value;
        else if (a == "--name") options.name = value;
        else if (a == "--signal") options.signal = value;
        else if (a == "--dir") options.dir = value;
        else if (a == "--unattended") options.unattended = value;
    }
    if (options.id.isEmpty() || options.signal.isEmpty() || options.dir.isEmpty()) {
        std::cerr << "usage: pellory_desk --id ID --signal URL --dir DIR [--name N] "
                     "[--unattended PASSWORD] [--host-agent]\n";
        return 2;
    }
    int rc = 0;
    {
        QGuiApplication app(argc, argv);
        gst_init(&argc, &argv);
        Desk desk(options);
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        std::string buffer;
        QObject::connect(&input, &QSocketNotifier::activated, [&] {
            char chunk[4096];
            const auto n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n <= 0) {
                QCoreApplication::quit();
                return;
            }
            buffer.append(chunk, std::size_t(n));
            for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
                const std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                if (!line.empty()) desk.command(line);
            }
        });
        auto started = desk.start();
        rc = app.exec();
    }
    gst_deinit();
    return rc;
}
