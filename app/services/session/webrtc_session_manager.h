#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QIODevice>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "base/clock.h"
#include "core/auth_lockout.h"
#include "core/settings_enums.h"
#include "services/audio/desktop_audio_service.h"
#include "services/session/clipboard_sync.h"
#include "services/session/host_services.h"
#include "services/session/latest_request_runner.h"
#include "services/session/serial_queue.h"
#include "services/session/session_stats.h"
#include "services/session/session_types.h"
#include "services/session/text_clipboard.h"
#include "services/signaling/completion.h"
#include "services/signaling/signaling_message.h"
#include "services/wire/input_protocol.h"
#include "services/wire/quality_preset.h"
#include "services/wire/remote_monitor_info.h"
#include "webrtc/peer_connection.h"
#include "webrtc/screen_capture.h"
#include "webrtc/video_renderer.h"

namespace pellory {

class AppSettings;
class FileTransferService;
class SignalingService;
enum class SignalingState;

// The session engine: one long-lived object that runs at most one remote
// session at a time, as the client (this desk views another) or as the host
// (another desk views this one). It owns the peer connection, its data
// channels, the captured or received media, the session's timers and the
// status and error texts the screens show.
//
// Everything runs on the UI thread. Every asynchronous flow notes `epoch`
// before it waits and gives up silently when it changed meanwhile; teardown
// increments it first, so no continuation of an ended session touches the
// next one. Callbacks of a peer connection check that it is still the
// current one.
class WebRtcSessionManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString role READ roleName NOTIFY changed)
    Q_PROPERTY(QString phase READ phaseName NOTIFY changed)
    Q_PROPERTY(bool linkUp READ linkUp NOTIFY changed)
    Q_PROPERTY(bool awaitingPassword READ awaitingPassword NOTIFY changed)
    Q_PROPERTY(QString peerId READ peerIdText NOTIFY changed)
    Q_PROPERTY(QString peerLabel READ peerLabelText NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusTextValue NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorTextValue NOTIFY changed)
    Q_PROPERTY(QString remotePlatform READ remotePlatformText NOTIFY changed)
    Q_PROPERTY(QDateTime connectedAt READ connectedAtValue NOTIFY changed)
    Q_PROPERTY(QString quality READ qualityName NOTIFY changed)
    Q_PROPERTY(QVariantList remoteMonitors READ remoteMonitorList NOTIFY changed)
    Q_PROPERTY(int activeMonitor READ activeMonitor NOTIFY changed)
    Q_PROPERTY(bool showRemoteCursor READ showRemoteCursor NOTIFY changed)
    Q_PROPERTY(bool audioMuted READ audioMuted NOTIFY changed)
    Q_PROPERTY(bool allowControl READ allowControl NOTIFY changed)
    Q_PROPERTY(bool allowFileTransfer READ allowFileTransfer NOTIFY changed)
    Q_PROPERTY(bool hasPendingRequest READ hasPendingRequest NOTIFY changed)
    Q_PROPERTY(QString pendingRequestName READ pendingRequestName NOTIFY changed)
    Q_PROPERTY(QString pendingRequestFromId READ pendingRequestFromId NOTIFY changed)
    Q_PROPERTY(QString pendingRequestPlatform READ pendingRequestPlatform NOTIFY changed)
    Q_PROPERTY(pellory::webrtc::VideoRenderer* renderer READ renderer CONSTANT)
    Q_PROPERTY(int statsFps READ statsFps NOTIFY changed)
    Q_PROPERTY(int statsRttMs READ statsRttMs NOTIFY changed)
    Q_PROPERTY(int statsKbps READ statsKbps NOTIFY changed)
    Q_PROPERTY(int statsFrameWidth READ statsFrameWidth NOTIFY changed)
    Q_PROPERTY(int statsFrameHeight READ statsFrameHeight NOTIFY changed)

public:
    static constexpr Millis kHandshakeTimeout{30'000};
    static constexpr Millis kApprovalTimeout{60'000};
    static constexpr Millis kStatsInterval{2'000};
    // The host reads its sender's figures this often and reports them to the
    // viewer; a viewer drops a report that has not been renewed within
    // kBandwidthReportMaxAge (a host that stopped sending, or never did).
    static constexpr Millis kBandwidthReportInterval{1'000};
    static constexpr Millis kBandwidthReportMaxAge{5'000};
    static constexpr Millis kQualityReapplyDelay{1'200};
    static constexpr int kMaxSessionIdLength = 128;
    // Remote candidates kept while the remote description is not set yet;
    // a real peer gathers a handful (host, reflexive and relay addresses).
    static constexpr std::size_t kMaxPendingCandidates = 100;
    // The viewer's requests that reopen the capture or change the display
    // ("sm", "cur", "qm", "ra") run at most once per this interval and kind;
    // the latest request of a burst is the one applied.
    static constexpr Millis kControlRequestInterval{250};
    // Typed text reaches the host's input in slices of this many UTF-16
    // units, with this pause between them, so that switching control off or
    // ending the session stops a long text within a slice.
    static constexpr qsizetype kTypedTextSlice = 32;
    static constexpr Millis kTypedTextSlicePause{2};
    // Input that arrives while a text is typed waits behind it, up to this
    // many messages (mouse moves coalesce); more is dropped.
    static constexpr std::size_t kMaxPendingHostInput = 256;

    // The platform pieces the engine drives; all outlive it.
    struct Platform {
        Clock& clock;
        webrtc::PeerConnectionFactory& peerConnections;
        webrtc::ScreenCaptureService& screenCapture;
        HostServices& hostServices;
        // Plain-text clipboard; null uses the application's clipboard.
        TextClipboard* clipboard = nullptr;
    };

    WebRtcSessionManager(AppSettings& settings, SignalingService& signaling,
                         FileTransferService& fileTransfer, Platform platform,
                         QObject* parent = nullptr);
    ~WebRtcSessionManager() override;

    // --- what the screens read ---
    SessionRole role() const { return role_; }
    SessionPhase phase() const { return phase_; }
    QString roleName() const { return sessionRoleName(role_); }
    QString phaseName() const { return sessionPhaseName(phase_); }
    bool linkUp() const { return linkUp_; }
    bool awaitingPassword() const { return awaitingPassword_; }
    const std::optional<QString>& sessionId() const { return sessionId_; }
    const std::optional<QString>& peerId() const { return peerId_; }
    const std::optional<QString>& peerLabel() const { return peerLabel_; }
    const std::optional<QString>& statusText() const { return statusText_; }
    const std::optional<QString>& errorText() const { return errorText_; }
    const std::optional<QString>& remotePlatform() const { return remotePlatform_; }
    // Texts for QML: empty when none.
    QString peerIdText() const { return peerId_.value_or(QString()); }
    QString peerLabelText() const { return peerLabel_.value_or(QString()); }
    QString statusTextValue() const { return statusText_.value_or(QString()); }
    QString errorTextValue() const { return errorText_.value_or(QString()); }
    QString remotePlatformText() const { return remotePlatform_.value_or(QString()); }
    QDateTime connectedAtValue() const;
    std::optional<WallTime> connectedAt() const { return connectedAt_; }
    QualityPreset quality() const { return quality_; }
    QString qualityName() const;
    const std::vector<RemoteMonitorInfo>& remoteMonitors() const { return remoteMonitors_; }
    QVariantList remoteMonitorList() const;
    int activeMonitor() const { return activeMonitor_; }
    bool showRemoteCursor() const { return showRemoteCursor_; }
    bool hostCursorVisible() const { return hostCursorVisible_; }
    bool audioMuted() const { return audioMuted_; }
    bool allowControl() const { return allowControl_; }
    bool allowFileTransfer() const { return allowFileTransfer_; }
    const std::optional<IncomingConnectionRequest>& pendingRequest() const {
        return pendingRequest_;
    }
    bool hasPendingRequest() const { return pendingRequest_.has_value(); }
    QString pendingRequestName() const {
        return pendingRequest_ ? pendingRequest_->name : QString();
    }
    QString pendingRequestFromId() const {
        return pendingRequest_ ? pendingRequest_->fromId : QString();
    }
    QString pendingRequestPlatform() const {
        return pendingRequest_ ? pendingRequest_->platform : QString();
    }
    webrtc::VideoRenderer* renderer() const { return renderer_.get(); }
    bool rendererReady() const { return rendererReady_; }
    bool rendererFailed() const { return rendererFailed_; }
    std::optional<int> captureFrameRate() const { return captureFrameRate_; }
    int statsFps() const { return statsFps_; }
    int statsRttMs() const { return statsRttMs_; }
    int statsKbps() const { return statsKbps_; }
    int statsFrameWidth() const { return statsFrameWidth_; }
    int statsFrameHeight() const { return statsFrameHeight_; }
    std::int64_t statsBytesReceived() const { return statsBytesReceived_; }
    // The figures of the latest statistics tick (see statsSampled).
    const SessionStatsSample& statsSample() const { return statsSample_; }
    std::uint64_t epoch() const { return epoch_; }
    bool ending() const { return endingOperation_ != nullptr; }
    const webrtc::PeerConnectionPtr& peerConnection() const { return peerConnection_; }
    const webrtc::StreamPtr& hostStream() const { return hostStream_; }
    const webrtc::DataChannelPtr& controlChannel() const { return controlChannel_; }
    const webrtc::DataChannelPtr& inputChannel() const { return inputChannel_; }
    const webrtc::DataChannelPtr& eventsChannel() const { return eventsChannel_; }
    const webrtc::DataChannelPtr& audioChannel() const { return audioChannel_; }
    const DesktopAudioPlayer& audioPlayer() const { return audioPlayer_; }

    // --- client operations ---
    QCoro::Task<> connectToDesk(std::optional<QString> label, QString deskId,
                                std::optional<QString> password = std::nullopt,
                                bool isAutoReconnect = false);
    void submitPassword(std::optional<QString> password, bool remember = false);

    // --- both roles ---
    QCoro::Task<> endSession(bool keepError = false, bool notifyPeer = true,
                             bool preserveAutoReconnect = false);
    Q_INVOKABLE void clearError();
    QCoro::Task<> initRenderer();
    QCoro::Task<> setQualityMode(QualityPreset preset);

    // --- host operations ---
    QCoro::Task<> acceptIncomingRequest(IncomingConnectionRequest request);
    QCoro::Task<> rejectIncomingRequest(IncomingConnectionRequest request);
    void setHostAllowControl(bool value);
    void setHostAllowFileTransfer(bool value);

    // --- data channels (immediate; false when the channel is not open) ---
    bool sendInputMessage(const QString& text);
    bool sendReliableInputMessage(const QString& text);
    bool sendControlMessage(const QString& text);
    // The same for a text already in UTF-8 (file chunks: no conversion).
    bool sendControlText(const QByteArray& utf8);
    // Returns once the control channel holds at most kControlBufferLimit
    // bytes (polling every 15 ms); fails after 60 s without draining.
    QCoro::Task<> waitForControlBufferLow();
    // Returns true once the control channel is open (polling every 15 ms);
    // false at once without a session, and when the session ends or the
    // channel has not opened within kControlOpenLimit.
    QCoro::Task<bool> waitForControlOpen();

    // Bytes the control channel may hold before senders of bulk data wait.
    static constexpr std::uint64_t kControlBufferLimit = 1024 * 1024;
    // How long a file send waits for the control channel of a session that
    // is connecting or has just connected.
    static constexpr Millis kControlOpenLimit{30'000};

    // --- viewer options and actions (client) ---
    ClipboardSync syncLocalClipboardToRemote();
    // The largest clipboard text (UTF-8 bytes) that one control message
    // carries: the channel's message limit less the message's own members.
    static qsizetype maxClipboardBytes();
    void switchRemoteMonitor(int index);
    QCoro::Task<> setShowRemoteCursor(bool value);
    QCoro::Task<> setAdaptMobileResolution(bool enable, int width = 0, int height = 0);
    bool sendResolutionAdaptRequest(bool enable, int width = 0, int height = 0);
    QCoro::Task<> sendFileBytes(QString name, QByteArray bytes);
    QCoro::Task<> sendFileStream(QString name, qint64 size, std::shared_ptr<QIODevice> stream);
    Q_INVOKABLE void toggleMuteAudio();
    Q_INVOKABLE void unlockAudio();
    QCoro::Task<> setTouchInputMode(TouchInputMode mode);
    QCoro::Task<> setShowTopBar(bool value);
    QCoro::Task<> setShowBottomBar(bool value);
    QCoro::Task<> setShowScrollBar(bool value);
    QCoro::Task<> setScrollBarPosition(double x, double y);
    QCoro::Task<> resetScrollBarPosition();

    // --- link recovery ---
    QCoro::Task<> forceReconnectCurrentSession();
    void onAppResumed();
    int iceRestartAttempts() const { return iceRestartAttempts_; }
    int seamlessReconnects() const { return seamlessReconnects_; }
    bool reconnectArmed() const { return reconnectArmed_; }
    int pongCount() const { return pongCount_; }
    static constexpr Millis kLinkRetryFirst{4'000};
    static constexpr Millis kLinkRetryNext{6'000};
    static constexpr Millis kHostLinkLossLimit{120'000};
    static constexpr Millis kResumeProbe{2'200};
    static constexpr int kMaxIceRestarts = 6;
    static constexpr int kMaxSeamlessReconnects = 2;

    // QML-friendly forms of the operations above.
    Q_INVOKABLE void connectTo(const QString& deskId, const QString& label = {},
                               const QString& password = {});
    Q_INVOKABLE void submitPasswordText(const QString& password, bool remember);
    Q_INVOKABLE void cancelPassword();
    Q_INVOKABLE void end();
    Q_INVOKABLE void acceptPendingRequest();
    Q_INVOKABLE void rejectPendingRequest();
    Q_INVOKABLE void setQuality(const QString& presetName);

signals:
    void changed();
    // A statistics tick finished: statsSample holds its figures.
    void statsSampled();

private:
    // lifecycle and dispatch
    void notify() { emit changed(); }
    void onSignalingMessage(const SignalingEnvelope& envelope);
    void dispatchSignaling(const SignalingEnvelope& envelope);
    bool fromPeer(const SignalingEnvelope& envelope) const;
    void handleSessionEnd(const SignalingEnvelope& envelope);
    void handleIceCandidate(const SignalingEnvelope& envelope);
    void onSignalingStateChanged();
    void startHandshakeTimeout(const QString& message, Millis duration = kHandshakeTimeout);
    void markConnected();
    QCoro::Task<> endSessionImpl(bool notifyPeer);
    void relay(const QString& type, const std::optional<OrderedJson>& payload = std::nullopt);
    void relayTo(const QString& sessionId, const QString& targetId, const QString& type,
                 const std::optional<OrderedJson>& payload);
    void clearAutoReconnectCredentials();
    // Starts a coroutine nobody waits for; its failure is logged as
    // "Pellory: {what} failed: {error}".
    void detach(QCoro::Task<> task, const char* what);

    // client flow
    QCoro::Task<> handleAuthChallenge(SignalingEnvelope envelope);
    QCoro::Task<> handleClientAccepted(SignalingEnvelope envelope);
    QCoro::Task<> handleClientRejected(SignalingEnvelope envelope);
    QCoro::Task<> handleClientAnswer(SignalingEnvelope envelope);
    QCoro::Task<> createPeerConnection();
    QCoro::Task<> createClientOffer();
    void onTrack(const webrtc::PeerConnection* source, const webrtc::TrackEvent& event);
    QCoro::Task<> flushPendingCandidates();

    // host flow
    void handleIncomingConnectRequest(const SignalingEnvelope& envelope);
    QCoro::Task<> replaceSessionFromSamePeer(SignalingEnvelope envelope);
    QCoro::Task<> handleAuthResponse(SignalingEnvelope envelope);
    QCoro::Task<> startHostSession(QString peerId, QString label, QString sessionId);
    QCoro::Task<> captureHostScreenImpl(int monitorIndex, std::uint64_t epoch);
    void recaptureHost(int monitorIndex);
    QCoro::Task<> recaptureHostNow(int monitorIndex, std::uint64_t epoch);
    // The viewer's capture and display requests, each through its runner.
    void requestMonitorSwitch(int index);
    void requestCursorOption(bool show);
    void requestQualityMode(QualityPreset preset);
    void requestResolutionAdapt(bool enable, int width, int height);
    void clearControlRequests();
    QCoro::Task<> handleHostOffer(SignalingEnvelope envelope);
    void sendMonitorListToClient();
    void sendHostPermissions();
    void onDataChannel(const webrtc::PeerConnection* source, const webrtc::DataChannelPtr& channel);

    // media tuning
    QCoro::Task<QString> setLocalDescriptionEnhanced(webrtc::SessionDescription description,
                                                     QualityPreset preset);
    QCoro::Task<> applyHostVideoQuality(QualityPreset preset);
    QCoro::Task<> applyHostVideoQualityImpl(QualityPreset preset, std::uint64_t epoch);
    void startStatsPolling();
    QCoro::Task<> pollStats();
    // The video stream's loss, jitter, jitter-buffer and decode figures.
    void recordStreamFigures(const QVariantMap& values, SessionStatsSample& sample);
    // Host: the sender's figures of one tick, sent to the viewer.
    void reportBandwidth(const webrtc::StatsReports& reports);
    // Viewer: the host's latest report, while it is fresh, into the sample.
    void addBandwidthReport(SessionStatsSample& sample) const;

    // data channels
    void bindInputChannel(const webrtc::DataChannelPtr& channel);
    void bindControlChannel(const webrtc::DataChannelPtr& channel);
    void bindAudioChannel(const webrtc::DataChannelPtr& channel);
    void onControlChannelOpen();
    // A control text as received (UTF-8).
    void handleControlData(const QByteArray& utf8);
    void onHostCapturedAudioPacket(const QByteArray& packet);

    // link
    void onLinkUp();
    void onLinkDown(bool failed);
    void attemptIceRestart(std::uint64_t epoch);
    QCoro::Task<> attemptIceRestartImpl(std::uint64_t epoch);
    QCoro::Task<bool> trySeamlessSessionReconnect();
    void startLinkRetryTimer(Millis delay);

    // host input
    bool hostInputAllowed() const;
    QCoro::Task<> applyHostInput(OrderedJson message);
    QCoro::Task<> dispatchHostMouseMove(int display, double x, double y);
    QCoro::Task<> injectHostInput(HostInputMessage input);
    // Types `text` in slices, then whatever input queued up behind it.
    QCoro::Task<> typeHostText(QString text);
    // False when typing was stopped before the end of the text.
    QCoro::Task<bool> typeTextSlices(QString text, std::uint64_t generation);
    void queueBehindTypedText(HostInputMessage input);
    // Stops a text being typed and drops the input queued behind it.
    void stopHostInputQueue();
    void releaseAllInput();

    AppSettings& settings_;
    SignalingService& signaling_;
    FileTransferService& fileTransfer_;
    Clock& clock_;
    webrtc::PeerConnectionFactory& factory_;
    webrtc::ScreenCaptureService& capture_;
    HostServices& hostServices_;
    TextClipboard* clipboard_;
    AuthLockout lockout_;

    SessionRole role_ = SessionRole::none;
    SessionPhase phase_ = SessionPhase::idle;
    std::optional<QString> sessionId_;
    std::optional<QString> peerId_;
    std::optional<QString> peerLabel_;
    std::optional<QString> remotePlatform_;
    std::optional<QString> statusText_;
    std::optional<QString> errorText_;
    std::optional<WallTime> connectedAt_;
    QualityPreset quality_;
    bool showRemoteCursor_;
    bool hostCursorVisible_ = false;
    // Whether the capture running now was opened showing the cursor.
    bool capturedCursorVisible_ = false;
    std::optional<int> captureFrameRate_;
    std::optional<QualityPreset> requestedQuality_;
    bool requestedShowCursor_ = false;
    bool allowControl_ = true;
    bool allowFileTransfer_ = true;
    std::optional<IncomingConnectionRequest> pendingRequest_;
    std::shared_ptr<Completion<std::optional<QString>>> passwordPrompt_;
    bool awaitingPassword_ = false;
    std::optional<QString> authNonce_;
    std::optional<QString> connectPassword_;
    bool passwordSupplied_ = false;
    std::optional<QString> pendingRememberPassword_;
    // This attempt answered a version-2 challenge; once the host accepts, the
    // saved desk is held to version 2.
    bool answeredProofV2_ = false;

    // auto-reconnect credentials (client)
    std::optional<QString> lastUsedPassword_;
    std::optional<QString> reconnectPeerId_;
    std::optional<QString> reconnectPassword_;
    std::optional<QString> reconnectPeerLabel_;
    bool reconnectArmed_ = false;
    int seamlessReconnects_ = 0;

    webrtc::PeerConnectionPtr peerConnection_;
    webrtc::StreamPtr hostStream_;
    webrtc::SenderPtr videoSender_;
    webrtc::SenderPtr audioSender_;
    webrtc::StreamPtr remoteStream_;
    webrtc::DataChannelPtr inputChannel_;
    webrtc::DataChannelPtr eventsChannel_;
    webrtc::DataChannelPtr controlChannel_;
    webrtc::DataChannelPtr audioChannel_;
    DesktopAudioPlayer audioPlayer_;
    bool audioMuted_ = false;
    bool audioCaptureStopped_ = false;
    std::unique_ptr<webrtc::VideoRenderer> renderer_;
    bool rendererReady_ = false;
    bool rendererFailed_ = false;
    bool remoteDescriptionSet_ = false;
    // Remote candidates that arrived before the remote description, at most
    // kMaxPendingCandidates of them: a peer (or anything answering as one)
    // cannot make the queue grow without bound.
    std::vector<webrtc::IceCandidate> pendingCandidates_;
    bool pendingCandidatesOverflowed_ = false;
    std::uint64_t epoch_ = 0;
    // Moves on whenever a connection is started or the user ends the
    // session. A flow that waited (for the keychain, for the server)
    // compares it afterwards: when it moved, the user has asked for
    // something else and the waiting flow must not act on the old request.
    std::uint64_t userIntent_ = 0;
    std::shared_ptr<Completion<bool>> endingOperation_;
    std::exception_ptr endingError_;
    bool keepErrorRequested_ = false;
    SerialQueue serialQueue_;

    // link recovery
    bool linkUp_ = false;
    bool waitingForSignaling_ = false;
    int iceRestartAttempts_ = 0;
    int pongCount_ = 0;
    WallTime lastResumeAt_{};
    TimerHandle linkRetryTimer_;
    TimerHandle hostLinkLossTimer_;
    TimerHandle resumeProbeTimer_;

    // host input ordering
    std::int64_t lastMoveSequence_ = -1;
    bool moveInFlight_ = false;
    std::optional<MouseMoveMessage> queuedHostMove_;
    // Host typing: true while a text is typed; input that arrives meanwhile
    // waits in pendingHostInput_. The generation changes whenever typing must
    // stop (control switched off, session ended).
    bool typingText_ = false;
    std::deque<HostInputMessage> pendingHostInput_;
    std::uint64_t hostInputGeneration_ = 0;

    std::vector<webrtc::ScreenSource> captureSources_;
    std::vector<RemoteMonitorInfo> remoteMonitors_;
    int activeMonitor_ = 0;

    int statsFps_ = 0;
    int statsRttMs_ = 0;
    int statsKbps_ = 0;
    int statsFrameWidth_ = 0;
    int statsFrameHeight_ = 0;
    std::int64_t statsBytesReceived_ = 0;
    std::optional<WallTime> statsSampledAt_;
    SessionStatsSample statsSample_;
    // The cumulative counters of the previous tick, for the next one's rates.
    std::optional<PacketCounters> statsPackets_;
    std::optional<TimedCount> statsJitterBuffer_;
    std::optional<TimedCount> statsDecode_;
    std::optional<TimedCount> statsRender_;
    // Host: the video's bytes sent at the previous tick.
    std::optional<ByteCount> statsSent_;
    // Viewer: the host's latest bandwidth report and when it came.
    std::optional<BandwidthReportMessage> bandwidthReport_;
    WallTime bandwidthReportAt_{};

    TimerHandle statsTimer_;
    TimerHandle handshakeTimer_;
    TimerHandle qualityReapplyTimer_;

    // The viewer's requests, one runner per kind.
    LatestRequestRunner monitorRequests_{clock_, kControlRequestInterval,
                                         QStringLiteral("monitor switch")};
    LatestRequestRunner cursorRequests_{clock_, kControlRequestInterval,
                                        QStringLiteral("cursor option")};
    LatestRequestRunner qualityRequests_{clock_, kControlRequestInterval,
                                         QStringLiteral("quality change")};
    LatestRequestRunner resolutionRequests_{clock_, kControlRequestInterval,
                                            QStringLiteral("resolution change")};

    // Expires with the engine: detached work checks it before touching `this`.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace pellory
