// The four data channels once they exist: what each side does when a
// channel opens or closes, the host's input injection, the control messages
// of both roles, and the pacing of file data on the control channel.
#include <QTimer>

#include <algorithm>
#include <limits>
#include <variant>

#include "core/app_settings.h"
#include "services/files/file_transfer_service.h"
#include "services/session/session_log.h"
#include "services/session/webrtc_session_manager.h"

namespace pellory {

namespace {

// A move's sequence number as stored: numbers beyond the 64-bit range
// saturate, so that a peer's 1e300 does not wrap round to an old sequence.
std::int64_t saturatedSequence(double sequence) {
    // Doubles at or above 2^63 are capped before the cast, so the conversion never leaves the
    // int64 range. For example, 1e300 gives INT64_MAX, -1e300 gives INT64_MIN, and 42.7 truncates
    // to 42. Exactly -2^63 fits int64 and passes through to the cast.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (sequence >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (sequence < -kLimit) return std::numeric_limits<std::int64_t>::min();
    return std::int64_t(sequence);
}

// Set on every control channel by bindControlChannel as its buffered-amount-low threshold.
constexpr std::uint64_t kControlLowThreshold = 524288;
// The host drops captured audio packets while more than this many bytes wait in the audio channel.
// Audio then skips ahead instead of queueing behind a slow link.
constexpr std::uint64_t kAudioChannelLimit = 65536;
// Poll interval for both waitForControlBufferLow and waitForControlOpen.
constexpr Millis kDrainPoll{15};
// waitForControlBufferLow throws once the control buffer has stayed above its limit for this long.
constexpr Millis kDrainLimit{60'000};

// Tolerates a null channel. A channel that is still connecting, or is closing, counts as not open.
bool isOpen(const webrtc::DataChannelPtr& channel) {
    return channel && channel->readyState() == webrtc::DataChannelState::Open;
}

// The message handler drops the task it starts, so an exception from injection is caught and
// logged here instead of escaping an awaited-by-nobody task.
QCoro::Task<> loggingInputErrors(QCoro::Task<> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        logSessionFailure(QStringLiteral("input injection"), currentErrorText());
    }
}

// Input coordinates are fractions of the display. For example, -0.2 becomes 0 and 1.5 becomes 1.
double clamp01(double value) { return std::clamp(value, 0.0, 1.0); }

}  // namespace

// --- senders ---

bool WebRtcSessionManager::sendInputMessage(const QString& text) {
    // Returns false when the channel is missing or not open, and when send throws. Unlike control
    // sends, a failure here is not logged.
    if (!isOpen(inputChannel_)) return false;
    try {
        inputChannel_->send(text);
        return true;
    } catch (...) {
        return false;
    }
}

// Prefers the events channel. If that is not open, falls back to the input channel, so the message
// still goes out while only the input channel is up.
bool WebRtcSessionManager::sendReliableInputMessage(const QString& text) {
    if (!isOpen(eventsChannel_)) return sendInputMessage(text);
    try {
        eventsChannel_->send(text);
        return true;
    } catch (...) {
        return false;
    }
}

// Converts the text to UTF-8 and leaves every check to sendControlText.
bool WebRtcSessionManager::sendControlMessage(const QString& text) {
    return sendControlText(text.toUtf8());
}

// A closed channel returns false quietly. Only a send that throws is logged.
bool WebRtcSessionManager::sendControlText(const QByteArray& utf8) {
    if (!isOpen(controlChannel_)) return false;
    try {
        controlChannel_->sendText(utf8);
        return true;
    } catch (...) {
        logSessionFailure(QStringLiteral("control send"), currentErrorText());
        return false;
    }
}

// Waits until the control channel holds no more than kControlBufferLimit bytes. The channel
// pointer is copied so the loop can see a replaced channel. The loop also ends once this channel
// is replaced or no longer open, so a dead channel never holds the caller for the whole
// kDrainLimit.
QCoro::Task<> WebRtcSessionManager::waitForControlBufferLow() {
    auto channel = controlChannel_;
    if (!channel) co_return;
    // alive_ expires when the manager is destroyed. It is checked after each sleep, before any
    // member is read again.
    std::weak_ptr<char> alive = alive_;
    const auto deadline = clock_.now() + kDrainLimit;
    while (channel->bufferedAmount() > kControlBufferLimit && controlChannel_ == channel &&
           channel->readyState() == webrtc::DataChannelState::Open) {
        // The deadline is checked before sleeping. A channel that stays full therefore ends with
        // an exception rather than a silent return.
        if (clock_.now() >= deadline) throw std::runtime_error("Data channel is not draining");
        co_await clock_.sleep(kDrainPoll);
        if (alive.expired()) co_return;
    }
}

// Resolves true once the control channel is open. Resolves false when the session goes idle, when
// a new session bumps epoch_, when kControlOpenLimit passes, or when the manager is destroyed.
QCoro::Task<bool> WebRtcSessionManager::waitForControlOpen() {
    std::weak_ptr<char> alive = alive_;
    const auto epoch = epoch_;
    const auto deadline = clock_.now() + kControlOpenLimit;
    while (!isOpen(controlChannel_)) {
        if (phase_ == SessionPhase::idle || epoch_ != epoch || clock_.now() >= deadline) {
            co_return false;
        }
        co_await clock_.sleep(kDrainPoll);
        if (alive.expired()) co_return false;
    }
    co_return true;
}

// --- binding ---

void WebRtcSessionManager::onDataChannel(const webrtc::PeerConnection* source,
                                         const webrtc::DataChannelPtr& channel) {
    // Channels announced by an older peer connection are ignored. Labels not matched below are
    // ignored as well.
    if (peerConnection_.get() != source || !channel) return;
    const QString label = channel->label();
    // pel-input and pel-events share one binding: both carry host input and both release held
    // input on close.
    if (label == QLatin1String("pel-input")) {
        inputChannel_ = channel;
        bindInputChannel(channel);
    } else if (label == QLatin1String("pel-events")) {
        eventsChannel_ = channel;
        bindInputChannel(channel);
    } else if (label == QLatin1String("pel-control")) {
        controlChannel_ = channel;
        bindControlChannel(channel);
    } else if (label == QLatin1String("pel-audio")) {
        audioChannel_ = channel;
        bindAudioChannel(channel);
    }
}

// On the host, a closed channel releases all injected input so keys or buttons held by the viewer
// do not stay down. Incoming messages must be text and must pass hostInputAllowed. Undecodable
// text is dropped without a log.
void WebRtcSessionManager::bindInputChannel(const webrtc::DataChannelPtr& channel) {
    auto* raw = channel.get();
    connect(raw, &webrtc::DataChannel::stateChanged, this, [this](webrtc::DataChannelState state) {
        if (state == webrtc::DataChannelState::Closed && role_ == SessionRole::host)
            releaseAllInput();
    });
    connect(raw, &webrtc::DataChannel::message, this,
            [this](const webrtc::DataChannelMessage& message) {
                if (message.binary || !hostInputAllowed()) return;
                // The injection task is started and not awaited. loggingInputErrors turns its
                // failure into a log line.
                auto decoded = InputProtocol::tryDecode(message.text().toStdString());
                if (!decoded) return;
                (void)loggingInputErrors(applyHostInput(std::move(*decoded)));
            });
}

void WebRtcSessionManager::bindControlChannel(const webrtc::DataChannelPtr& channel) {
    // The threshold must be set per channel, before any file data is paced through it.
    channel->setBufferedAmountLowThreshold(kControlLowThreshold);
    auto* raw = channel.get();
    connect(
        raw, &webrtc::DataChannel::stateChanged, this, [this, raw](webrtc::DataChannelState state) {
            // raw is compared with the current control channel, so state changes from a channel
            // that has since been replaced are ignored.
            if (controlChannel_.get() != raw) return;
            if (state == webrtc::DataChannelState::Open) {
                onControlChannelOpen();
            } else if (state == webrtc::DataChannelState::Closed && role_ == SessionRole::host) {
                releaseAllInput();
            }
        });
    connect(raw, &webrtc::DataChannel::message, this,
            [this](const webrtc::DataChannelMessage& message) {
                // Binary frames are ignored. A throwing handler is logged so that one bad message
                // does not escape into the signal dispatch.
                if (message.binary) return;
                try {
                    handleControlData(message.data);
                } catch (...) {
                    logSessionFailure(QStringLiteral("control message"), currentErrorText());
                }
            });
    // The stack may announce a channel that is already open.
    if (channel->readyState() == webrtc::DataChannelState::Open) onControlChannelOpen();
}

// The host announces its monitor list and permissions. The client sends its current quality preset
// and cursor wish, so settings chosen before the channel opened still reach the host.
void WebRtcSessionManager::onControlChannelOpen() {
    if (role_ == SessionRole::host) {
        sendMonitorListToClient();
        sendHostPermissions();
    } else if (role_ == SessionRole::client) {
        sendControlMessage(
            QString::fromStdString(InputProtocol::encodeQualityMode(qualityPresetName(quality_))));
        sendControlMessage(
            QString::fromStdString(InputProtocol::encodeCursorOption(showRemoteCursor_)));
    }
}

// opened is shared by the state handler and the check at the end, so a channel that arrives
// already open gets the same treatment.
void WebRtcSessionManager::bindAudioChannel(const webrtc::DataChannelPtr& channel) {
    auto* raw = channel.get();
    const auto opened = [this] {
        // audioCaptureStopped_ is set by the viewer's mute message, so capture is not restarted
        // while the viewer has muted.
        if (role_ == SessionRole::host && !audioCaptureStopped_) {
            (void)ignoringErrors([](HostServices& services) -> QCoro::Task<> {
                co_await services.startAudioCapture();
            }(hostServices_));
        }
    };
    connect(raw, &webrtc::DataChannel::stateChanged, this,
            [this, raw, opened](webrtc::DataChannelState state) {
                // Events from a replaced audio channel are ignored.
                if (audioChannel_.get() != raw) return;
                if (state == webrtc::DataChannelState::Open) {
                    opened();
                } else if (state == webrtc::DataChannelState::Closed) {
                    // On close, the host stops capturing and the client stops playback.
                    if (role_ == SessionRole::host) {
                        (void)ignoringErrors(hostServices_.stopAudioCapture());
                    } else {
                        audioPlayer_.stop();
                    }
                }
            });
    connect(raw, &webrtc::DataChannel::message, this,
            [this](const webrtc::DataChannelMessage& message) {
                // Only the client plays audio, and only binary packets while not muted locally.
                // When muted, packets are dropped rather than buffered.
                if (!message.binary || role_ != SessionRole::client || audioMuted_) return;
                audioPlayer_.handlePacket(message.data);
            });
    if (channel->readyState() == webrtc::DataChannelState::Open) opened();
}

// There is no backpressure beyond dropping: a packet is discarded when the channel is over
// kAudioChannelLimit. Send errors are swallowed.
void WebRtcSessionManager::onHostCapturedAudioPacket(const QByteArray& packet) {
    if (role_ != SessionRole::host || audioCaptureStopped_ || !isOpen(audioChannel_) ||
        audioChannel_->bufferedAmount() > kAudioChannelLimit || packet.isEmpty()) {
        return;
    }
    try {
        audioChannel_->send(packet);
    } catch (...) {
    }
}

// --- control messages ---

void WebRtcSessionManager::handleControlData(const QByteArray& utf8) {
    // File chunks are nearly all of the control traffic during a transfer:
    // the service reads them as they came, without building a JSON document
    // or converting the text (a chunk is ASCII only, so no conversion would
    // change it).
    const std::string_view raw(utf8.constData(), std::size_t(utf8.size()));
    // Oversized data never reaches the chunk reader. If handleChunkText does not take the text, it
    // falls through to the JSON path below.
    if (raw.size() <= InputProtocol::kMaxMessageBytes && fileTransfer_.handleChunkText(raw)) return;
    // Everything else is read as text, malformed UTF-8 replaced as usual.
    const auto decoded = InputProtocol::tryDecode(QString::fromUtf8(utf8).toStdString());
    // Text that does not decode, or is not a known control message, is dropped silently.
    if (!decoded) return;
    const auto control = InputProtocol::readControlMessage(*decoded);
    if (!control) return;
    // With role none, neither flag is set, so only ping, pong and file messages take effect.
    const bool host = role_ == SessionRole::host;
    const bool client = role_ == SessionRole::client;

    if (const auto* clip = std::get_if<ClipboardMessage>(&*control)) {
        // The clipboard is written only on a connected host whose viewer may control. Empty text
        // is ignored, so it never clears the host's clipboard.
        if (!host || phase_ != SessionPhase::connected || !allowControl_) return;
        if (!clip->text.empty()) clipboard_->setText(QString::fromStdString(clip->text));
    } else if (const auto* list = std::get_if<MonitorListMessage>(&*control)) {
        if (!client) return;
        // The host's list replaces the local one, including the active index the viewer may have
        // set early in switchRemoteMonitor.
        remoteMonitors_ = list->monitors;
        activeMonitor_ = list->active;
        notify();
    } else if (const auto* permissions = std::get_if<HostPermissionsMessage>(&*control)) {
        if (!client) return;
        // A missing platform keeps the previous value, but the view is still notified.
        if (permissions->platform) remotePlatform_ = QString::fromStdString(*permissions->platform);
        notify();
    } else if (const auto* monitor = std::get_if<SwitchMonitorMessage>(&*control)) {
        if (!host) return;
        // Switches go through the monitor request runner rather than recapturing here.
        requestMonitorSwitch(monitor->index);
    } else if (const auto* mode = std::get_if<QualityModeMessage>(&*control)) {
        if (!host) return;
        requestQualityMode(mode->preset);
    } else if (const auto* cursor = std::get_if<CursorOptionMessage>(&*control)) {
        if (!host) return;
        requestCursorOption(cursor->show);
    } else if (const auto* mute = std::get_if<AudioMuteMessage>(&*control)) {
        // Muting stops host capture at once. Unmuting restarts it only when the audio channel is
        // open; otherwise the channel's open handler starts it later.
        if (!host) return;
        audioCaptureStopped_ = mute->mute;
        if (audioCaptureStopped_) {
            (void)ignoringErrors(hostServices_.stopAudioCapture());
        } else if (isOpen(audioChannel_)) {
            (void)ignoringErrors([](HostServices& services) -> QCoro::Task<> {
                co_await services.startAudioCapture();
            }(hostServices_));
        }
    } else if (const auto* adapt = std::get_if<ResolutionAdaptMessage>(&*control)) {
        // The display mode belongs to the host's user: changed only while
        // the viewer may control the desk.
        if (!host || !allowControl_) return;
        requestResolutionAdapt(adapt->enable, adapt->width, adapt->height);
    } else if (const auto* bandwidth = std::get_if<BandwidthReportMessage>(&*control)) {
        if (!client) return;
        // Shown with the next statistics tick, like the figures measured here.
        bandwidthReport_ = *bandwidth;
        // The receive time is kept with the report.
        bandwidthReportAt_ = clock_.now();
    } else if (std::holds_alternative<PingMessage>(*control)) {
        // A ping is answered in any role, with the fixed pong text.
        sendControlMessage(QString::fromLatin1(InputProtocol::kPong.data(),
                                               qsizetype(InputProtocol::kPong.size())));
    } else if (std::holds_alternative<PongMessage>(*control)) {
        // A pong counts as proof that the link is alive.
        ++pongCount_;
        onLinkUp();
    } else if (const auto* file = std::get_if<FileTransferMessage>(&*control)) {
        // File control messages are passed on in any role.
        fileTransfer_.handleControlMessage(file->body);
    }
}

// --- host input ---

bool WebRtcSessionManager::hostInputAllowed() const {
    // Input is injected only by a connected host whose user allows control.
    return role_ == SessionRole::host && phase_ == SessionPhase::connected && allowControl_;
}

// Permission is checked again inside the task, so any caller gets the same gate as the message
// handler.
QCoro::Task<> WebRtcSessionManager::applyHostInput(OrderedJson message) {
    if (!hostInputAllowed()) co_return;
    // Read inside the task: a member of the wrong type fails this message,
    // logged like a failed injection.
    auto input = InputProtocol::readHostInput(message);
    if (!input) co_return;
    // A move that carries a sequence is kept only if that sequence is strictly greater than the
    // last accepted one. For example, after 10, the moves 11, 10 and 12 give 11, then 12, and the
    // 10 is dropped. Moves without a sequence skip this check.
    if (const auto* move = std::get_if<MouseMoveMessage>(&*input); move && move->sequence) {
        if (*move->sequence <= double(lastMoveSequence_)) co_return;
        lastMoveSequence_ = saturatedSequence(*move->sequence);
    }
    if (const auto* text = std::get_if<TypeTextMessage>(&*input)) {
        // Empty typed text is dropped.
        if (text->text.empty()) co_return;
        QString units = QString::fromStdString(text->text);
        // The limit counts UTF-16 code units, since that is what QString::size returns.
        if (units.size() > InputProtocol::kMaxTypedTextUnits) {
            logSessionFailure(QStringLiteral("typed text"),
                              QStringLiteral("%1 characters refused, more than one message carries")
                                  .arg(units.size()));
            co_return;
        }
        // While a text is being typed, later input waits behind it so the order of keys is
        // preserved.
        if (typingText_) {
            queueBehindTypedText(std::move(*input));
            co_return;
        }
        auto type = typeHostText(std::move(units));
        co_await std::move(type);
        co_return;
    }
    // Non-text input also queues behind typing in progress.
    if (typingText_) {
        queueBehindTypedText(std::move(*input));
        co_return;
    }
    auto inject = injectHostInput(std::move(*input));
    co_await std::move(inject);
}

// Dispatches on the input's kind. Moves are coalesced in dispatchHostMouseMove, while buttons,
// scrolls and keys go straight to hostServices_.
QCoro::Task<> WebRtcSessionManager::injectHostInput(HostInputMessage input) {
    if (const auto* move = std::get_if<MouseMoveMessage>(&input)) {
        auto dispatch =
            dispatchHostMouseMove(move->display.value_or(activeMonitor_), move->x, move->y);
        co_await std::move(dispatch);
    } else if (const auto* button = std::get_if<MouseButtonMessage>(&input)) {
        // A button event discards any pending coalesced move, so a stale move is not injected
        // after the click.
        queuedHostMove_.reset();
        const int display = button->display.value_or(activeMonitor_);
        const double x = clamp01(button->x);
        const double y = clamp01(button->y);
        auto press = button->down ? hostServices_.mouseDown(button->button, display, x, y)
                                  : hostServices_.mouseUp(button->button, display, x, y);
        co_await std::move(press);
    } else if (const auto* scroll = std::get_if<MouseScrollMessage>(&input)) {
        auto wheel = hostServices_.mouseScroll(scroll->dx, scroll->dy);
        co_await std::move(wheel);
    } else if (const auto* key = std::get_if<KeyEventMessage>(&input)) {
        RemoteKeyEventArgs args;
        args.key = QString::fromStdString(key->key);
        args.down = key->down;
        // The 64-bit HID code is clamped into int range before it reaches the host services.
        args.hid = int(std::clamp<std::int64_t>(key->hid, std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max()));
        args.character = QString::fromStdString(key->character);
        args.shift = key->shift;
        args.ctrl = key->ctrl;
        args.alt = key->alt;
        args.meta = key->meta;
        auto event = hostServices_.keyEvent(std::move(args));
        co_await std::move(event);
    }
    // Typed text never comes here: typeHostText types it in slices.
}

// Keeps at most one mouseMove in flight. Moves that arrive meanwhile overwrite queuedHostMove_, so
// only the latest is sent next. For example, if B and C arrive while A is injected, A is sent, B
// is replaced, and then C is sent.
QCoro::Task<> WebRtcSessionManager::dispatchHostMouseMove(int display, double x, double y) {
    if (moveInFlight_) {
        queuedHostMove_ = MouseMoveMessage{display, x, y, std::nullopt};
        co_return;
    }
    std::weak_ptr<char> alive = alive_;
    moveInFlight_ = true;
    const auto epoch = epoch_;
    try {
        co_await hostServices_.mouseMove(display, clamp01(x), clamp01(y));
        // Draining stops when the manager dies, a new session starts, nothing is queued, or
        // control is withdrawn.
        while (!alive.expired() && epoch_ == epoch && queuedHostMove_ && hostInputAllowed()) {
            const auto next = *std::exchange(queuedHostMove_, std::nullopt);
            co_await hostServices_.mouseMove(next.display.value_or(activeMonitor_), clamp01(next.x),
                                             clamp01(next.y));
        }
    } catch (...) {
        // The flag is reset only while the manager lives and the session is unchanged; the
        // exception is then passed on to loggingInputErrors.
        if (!alive.expired() && epoch_ == epoch) moveInFlight_ = false;
        throw;
    }
    if (!alive.expired() && epoch_ == epoch) moveInFlight_ = false;
}

// Fire-and-forget; errors are ignored.
void WebRtcSessionManager::releaseAllInput() { (void)ignoringErrors(hostServices_.releaseAll()); }

// --- viewer options (client) ---

qsizetype WebRtcSessionManager::maxClipboardBytes() {
    // The limit is the largest data channel message minus the envelope of an empty clipboard
    // message. Text within it may still be refused after JSON escaping.
    return webrtc::kMaxDataChannelMessageSize -
           qsizetype(InputProtocol::encodeClipboard("").size());
}

ClipboardSync WebRtcSessionManager::syncLocalClipboardToRemote() {
    const QString text = clipboard_->text();
    // An empty local clipboard sends nothing.
    if (text.isEmpty()) return ClipboardSync::empty;
    // JSON escaping can only make the message longer than text + members.
    const std::string message = InputProtocol::encodeClipboard(text.toStdString());
    // The size is checked on the encoded message, so growth from escaping is counted.
    if (qsizetype(message.size()) > webrtc::kMaxDataChannelMessageSize) {
        return ClipboardSync::tooLarge;
    }
    // A closed channel and a failing send both report channelNotReady.
    return sendControlMessage(QString::fromStdString(message)) ? ClipboardSync::sent
                                                               : ClipboardSync::channelNotReady;
}

void WebRtcSessionManager::switchRemoteMonitor(int index) {
    // The local state changes first, so the view updates before the host replies with its monitor
    // list.
    activeMonitor_ = index;
    notify();
    sendControlMessage(QString::fromStdString(InputProtocol::encodeSwitchMonitor(index)));
}

// The choice is stored and persisted before it is sent. The message goes out only from a client
// with an open control channel; otherwise onControlChannelOpen sends it once the channel opens.
QCoro::Task<> WebRtcSessionManager::setShowRemoteCursor(bool value) {
    std::weak_ptr<char> alive = alive_;
    showRemoteCursor_ = value;
    co_await settings_.setShowRemoteCursor(value);
    if (alive.expired()) co_return;
    notify();
    if (role_ == SessionRole::client && isOpen(controlChannel_)) {
        sendControlMessage(QString::fromStdString(InputProtocol::encodeCursorOption(value)));
    }
}

// Only the enable flag is persisted. Width and height go only into the request, whose result is
// ignored.
QCoro::Task<> WebRtcSessionManager::setAdaptMobileResolution(bool enable, int width, int height) {
    std::weak_ptr<char> alive = alive_;
    co_await settings_.setAdaptMobileResolution(enable);
    if (alive.expired()) co_return;
    notify();
    sendResolutionAdaptRequest(enable, width, height);
}

// Returns false for a host, or when the control channel is not open.
bool WebRtcSessionManager::sendResolutionAdaptRequest(bool enable, int width, int height) {
    if (role_ != SessionRole::client || !isOpen(controlChannel_)) return false;
    return sendControlMessage(
        QString::fromStdString(InputProtocol::encodeResolutionAdapt(enable, width, height)));
}

// The name and bytes are moved into the file transfer service, which does the sending.
QCoro::Task<> WebRtcSessionManager::sendFileBytes(QString name, QByteArray bytes) {
    auto send = fileTransfer_.sendFile(std::move(name), std::move(bytes));
    co_await std::move(send);
}

QCoro::Task<> WebRtcSessionManager::sendFileStream(QString name, qint64 size,
                                                   std::shared_ptr<QIODevice> stream) {
    auto send = fileTransfer_.sendFileStream(std::move(name), size, std::move(stream));
    co_await std::move(send);
}

// The local mute state flips first. Renderer errors are swallowed so they cannot block the mute
// message. The client then tells the host, which stops or restarts audio capture.
void WebRtcSessionManager::toggleMuteAudio() {
    audioMuted_ = !audioMuted_;
    audioPlayer_.setMuted(audioMuted_);
    try {
        renderer_->setMuted(audioMuted_);
        if (auto stream = renderer_->source()) {
            // The source's audio tracks are disabled as well as the renderer muted.
            for (const auto& track : stream->getAudioTracks()) track->setEnabled(!audioMuted_);
        }
    } catch (...) {
    }
    if (role_ == SessionRole::client && isOpen(controlChannel_)) {
        sendControlMessage(QString::fromStdString(InputProtocol::encodeAudioMute(audioMuted_)));
    }
    notify();
}

void WebRtcSessionManager::unlockAudio() { audioPlayer_.unlockPlayback(); }

// Each viewer option setter from here on waits for the setting to be persisted, then notifies only
// if the manager still exists.
QCoro::Task<> WebRtcSessionManager::setTouchInputMode(TouchInputMode mode) {
    std::weak_ptr<char> alive = alive_;
    co_await settings_.setTouchInputMode(mode);
    if (!alive.expired()) notify();
}
QCoro::Task<> WebRtcSessionManager::setShowTopBar(bool value) {
    std::weak_ptr<char> alive = alive_;
    co_await settings_.setShowTopBar(value);
    if (!alive.expired()) notify();
}
QCoro::Task<> WebRtcSessionManager::setShowBottomBar(bool value) {
    std::weak_ptr<char> alive = alive_;
    co_await settings_.setShowBottomBar(value);
    if (!alive.expired()) notify();
}
QCoro::Task<> WebRtcSessionManager::setShowScrollBar(bool value) {
    std::weak_ptr<char> alive = alive_;
    co_await settings_.setShowScrollBar(value);
    if (!alive.expired()) notify();
}
QCoro::Task<> WebRtcSessionManager::setScrollBarPosition(double x, double y) {
    std::weak_ptr<char> alive = alive_;
    co_await settings_.setScrollBarPosition(x, y);
    if (!alive.expired()) notify();
}
QCoro::Task<> WebRtcSessionManager::resetScrollBarPosition() {
    std::weak_ptr<char> alive = alive_;
    co_await settings_.resetScrollBarPosition();
    if (!alive.expired()) notify();
}

}  // namespace pellory
