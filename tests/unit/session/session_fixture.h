#pragma once

// Two desks in one process for the session engine's tests: each with its own
// settings, signaling client and engine, joined by an in-memory signaling hub
// that relays like the real server, and by the fake WebRTC network. Time is a
// ManualClock; host services and the clipboard are recording fakes.

#include <QCoreApplication>
#include <QString>

#include <ostream>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QThread>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/app_settings.h"
#include "core/identity.h"
#include "core/preference_keys.h"
#include "fake_credential_store.h"
#include "fake_peer_connection.h"
#include "manual_clock.h"
#include "memory_preferences_store.h"
#include "run_task.h"
#include "services/files/file_transfer_service.h"
#include "services/session/webrtc_session_manager.h"
#include "services/signaling/signaling_service.h"

// Readable failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
namespace pellory {
inline void PrintTo(SessionPhase phase, std::ostream* os) { *os << sessionPhaseName(phase).toStdString(); }
inline void PrintTo(SessionRole role, std::ostream* os) { *os << sessionRoleName(role).toStdString(); }
}  // namespace pellory

namespace pellory::test {

// Host services that record every call ("setCursorVisible(true)") and can be
// told to fail, or to hold mouse moves until the test lets them finish.
class FakeHostServices final : public HostServices {
public:
    QStringList calls;
    bool failAll = false;
    bool holdMoves = false;
    bool resolutionResult = true;
    std::deque<std::shared_ptr<Completion<bool>>> heldMoves;

    QStringList callsStartingWith(const QString& prefix) const {
        QStringList out;
        for (const auto& c : calls) {
            if (c.startsWith(prefix)) out << c;
        }
        return out;
    }
    void releaseOneMove() {
        if (heldMoves.empty()) return;
        auto next = heldMoves.front();
        heldMoves.pop_front();
        next->complete(true);
    }

    QCoro::Task<> mouseMove(int d, double x, double y) override {
        record(QStringLiteral("mouseMove(%1,%2,%3)").arg(d).arg(x).arg(y));
        if (holdMoves) {
            auto held = std::make_shared<Completion<bool>>();
            heldMoves.push_back(held);
            co_await *held;
        }
    }
    QCoro::Task<> mouseDown(int b, int d, double x, double y) override {
        record(QStringLiteral("mouseDown(%1,%2,%3,%4)").arg(b).arg(d).arg(x).arg(y));
        co_return;
    }
    QCoro::Task<> mouseUp(int b, int d, double x, double y) override {
        record(QStringLiteral("mouseUp(%1,%2,%3,%4)").arg(b).arg(d).arg(x).arg(y));
        co_return;
    }
    QCoro::Task<> mouseScroll(double dx, double dy) override {
        record(QStringLiteral("mouseScroll(%1,%2)").arg(dx).arg(dy));
        co_return;
    }
    QCoro::Task<> keyEvent(RemoteKeyEventArgs a) override {
        record(QStringLiteral("keyEvent(%1,%2,%3,%4,%5%6%7%8)")
                   .arg(a.key)
                   .arg(int(a.down))
                   .arg(a.hid)
                   .arg(a.character)
                   .arg(int(a.shift))
                   .arg(int(a.ctrl))
                   .arg(int(a.alt))
                   .arg(int(a.meta)));
        co_return;
    }
    QCoro::Task<> typeText(QString text) override {
        record(QStringLiteral("typeText(%1)").arg(text));
        co_return;
    }
    QCoro::Task<> releaseAll() override {
        record(QStringLiteral("releaseAll()"));
        co_return;
    }
    QCoro::Task<> setCursorVisible(bool visible) override {
        record(QStringLiteral("setCursorVisible(%1)").arg(visible ? "true" : "false"));
        co_return;
    }
    QCoro::Task<bool> setDisplayResolution(int d, int w, int h) override {
        record(QStringLiteral("setDisplayResolution(%1,%2,%3)").arg(d).arg(w).arg(h));
        co_return resolutionResult;
    }
    QCoro::Task<> restoreDisplayResolution() override {
        record(QStringLiteral("restoreDisplayResolution()"));
        co_return;
    }
    QCoro::Task<bool> startAudioCapture() override {
        record(QStringLiteral("startAudioCapture()"));
        co_return true;
    }
    QCoro::Task<> stopAudioCapture() override {
        record(QStringLiteral("stopAudioCapture()"));
        co_return;
    }
    QCoro::Task<> feedAudioPcm(QByteArray pcm, int channels, int rate) override {
        record(QStringLiteral("feedAudioPcm(%1,%2,%3)").arg(pcm.size()).arg(channels).arg(rate));
        co_return;
    }
    QCoro::Task<> stopAudioPlayback() override {
        record(QStringLiteral("stopAudioPlayback()"));
        co_return;
    }
    void setAudioPacketListener(AudioPacketListener listener) override {
        audioListener = std::move(listener);
    }
    void setSystemResumeListener(SystemResumeListener listener) override {
        resumeListener = std::move(listener);
    }
    AudioPacketListener audioListener;
    SystemResumeListener resumeListener;

private:
    void record(const QString& call) {
        calls << call;
        // Thrown after recording, so a test sees that the call was made.
        if (failAll) throw std::runtime_error("host service unavailable");
    }
};

class FakeClipboard final : public TextClipboard {
public:
    QString value;
    QString text() const override { return value; }
    void setText(const QString& text) override { value = text; }
};

class SignalingHub;

// One desk's connection to the hub: what the desk sends goes to the hub;
// what the hub delivers arrives as a received frame (from the event loop).
class HubChannel final : public SignalingChannel {
public:
    HubChannel(SignalingHub& hub) : hub_(hub) {}
    void add(const QString& text) override;
    QCoro::Task<> close() override {
        closed = true;
        co_return;
    }
    void deliver(const std::string& json) { emit textReceived(QString::fromStdString(json)); }
    void drop() {
        emit errorOccurred(QStringLiteral("connection lost"));
        finishIncoming();
    }
    QString deviceId;
    bool closed = false;

private:
    SignalingHub& hub_;
};

// Relays like the real server: answers "register", forwards relayed
// messages to the target's connection with "fromId" (and "name" on connect
// requests), answers "peer_offline" for an unknown target. Every relayed
// message is kept for the test.
class SignalingHub {
public:
    struct Relayed {
        QString from;
        OrderedJson message;
    };
    std::vector<Relayed> relayed;
    // When false, relayed messages are recorded but not delivered.
    bool deliverRelays = true;
    // Relayed messages of these types wait until releaseHeld().
    std::set<std::string> hold;
    // While down, the hub drops everything it is sent (registrations too).
    bool down = false;
    // "register" messages received, by desk ID.
    std::map<QString, int> registrations;

    void onSend(HubChannel& channel, const QString& text) {
        if (down) return;
        auto message = OrderedJson::parse(text.toStdString());
        const std::string type = message.value("type", "");
        if (type == "register") {
            channel.deviceId = QString::fromStdString(message.value("deviceId", ""));
            names[channel.deviceId] = QString::fromStdString(message.value("name", ""));
            ++registrations[channel.deviceId];
            channels[channel.deviceId] = &channel;
            post(&channel, R"({"type":"registered","iceServers":[]})");
            return;
        }
        if (type == "ping") {
            post(&channel, R"({"type":"pong"})");
            return;
        }
        if (!message.contains("targetId")) return;
        relayed.push_back({channel.deviceId, message});
        if (!deliverRelays) return;
        if (hold.count(type)) {
            held.push_back({&channel, message});
            return;
        }
        route(channel, message);
    }
    void releaseHeld() {
        auto waiting = std::move(held);
        held.clear();
        for (auto& [channel, message] : waiting) {
            if (channel) route(*channel, message);
        }
    }
    void route(HubChannel& channel, const OrderedJson& message) {
        const std::string type = message.value("type", "");
        const QString target = QString::fromStdString(message.value("targetId", ""));
        OrderedJson out{{"type", type}, {"fromId", channel.deviceId.toStdString()}};
        if (message.contains("sessionId")) out["sessionId"] = message["sessionId"];
        if (type == "connect_request") {
            out["name"] = names[channel.deviceId].toStdString();
            out["platform"] = "linux";
        }
        if (message.contains("payload")) out["payload"] = message["payload"];
        auto it = channels.find(target);
        if (it == channels.end() || !it->second) {
            OrderedJson offline{{"type", "peer_offline"}, {"targetId", target.toStdString()}};
            if (message.contains("sessionId")) offline["sessionId"] = message["sessionId"];
            post(&channel, offline.dump());
            return;
        }
        post(it->second, out.dump());
    }
    // Relayed messages of one type, oldest first.
    std::vector<OrderedJson> relayedOfType(const std::string& type) const {
        std::vector<OrderedJson> out;
        for (const auto& r : relayed) {
            if (r.message.value("type", "") == type) out.push_back(r.message);
        }
        return out;
    }
    void forget(HubChannel* channel) {
        for (auto& [id, ch] : channels) {
            if (ch == channel) ch = nullptr;
        }
        for (auto& entry : held) {
            if (entry.first == channel) entry.first = nullptr;
        }
    }

    std::map<QString, HubChannel*> channels;
    std::map<QString, QString> names;
    std::vector<std::pair<QPointer<HubChannel>, OrderedJson>> held;

private:
    void post(HubChannel* to, std::string json) {
        QPointer<HubChannel> target = to;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [target, json = std::move(json)] {
                if (target && !target->closed) target->deliver(json);
            },
            Qt::QueuedConnection);
    }
};

inline void HubChannel::add(const QString& text) {
    if (closed) throw SignalingChannelClosed();
    hub_.onSend(*this, text);
}

struct Desk {
    Desk(ManualClock& clock, SignalingHub& hub, FakeWebRtcNetwork& network, const QString& id,
         const QString& name)
        : Desk(clock, hub, network, id, name, std::make_unique<MemoryPreferencesStore>(),
               std::make_unique<FakeCredentialStore>()) {}
    // Over stores of the test's choosing (a preferences file another process
    // writes too); `preferences` points at the store only when it is the
    // in-memory fake.
    Desk(ManualClock& clock, SignalingHub& hub, FakeWebRtcNetwork& network, const QString& id,
         const QString& name, std::unique_ptr<PreferencesStore> prefs,
         std::unique_ptr<FakeCredentialStore> keychain)
        : clock(clock), hub(hub), factory(network) {
        prefs->setString(keys::kDeviceId, id);
        prefs->setString(keys::kSignalingUrl, QStringLiteral("ws://hub.test/ws"));
        prefs->setString(keys::kDeviceName, name);
        preferences = dynamic_cast<MemoryPreferencesStore*>(prefs.get());
        credentials = keychain.get();
        settings = std::make_unique<AppSettings>(std::move(prefs), std::move(keychain), clock);
        runTask(settings->load());
        signaling = std::make_unique<SignalingService>(*settings, clock, [this](const QUrl&) {
            auto channel = std::make_shared<HubChannel>(this->hub);
            channels.push_back(channel);
            return std::shared_ptr<SignalingChannel>(channel);
        });
        engine = std::make_unique<WebRtcSessionManager>(
            *settings, *signaling, files,
            WebRtcSessionManager::Platform{clock, factory, capture, host, &clipboard});
        QObject::connect(engine.get(), &WebRtcSessionManager::changed, [this] { ++changes; });
    }
    ~Desk() {
        engine.reset();
        for (auto& channel : channels) hub.forget(channel.get());
    }

    std::shared_ptr<FakePeerConnection> pc() const { return factory.last(); }
    // The engine's peer connection as the fake it is.
    FakePeerConnection* currentPc() const {
        return dynamic_cast<FakePeerConnection*>(engine->peerConnection().get());
    }
    // Makes the hub deliver `json` to this desk as if the server sent it.
    void receive(const OrderedJson& json) { channels.back()->deliver(json.dump()); }

    ManualClock& clock;
    SignalingHub& hub;
    FakePeerConnectionFactory factory;
    FakeScreenCapture capture;
    FakeHostServices host;
    FakeClipboard clipboard;
    FileTransferService files;
    std::unique_ptr<AppSettings> settings;
    // The stores behind `settings`, owned by it.
    MemoryPreferencesStore* preferences = nullptr;
    FakeCredentialStore* credentials = nullptr;
    std::vector<std::shared_ptr<HubChannel>> channels;
    std::unique_ptr<SignalingService> signaling;
    std::unique_ptr<WebRtcSessionManager> engine;
    int changes = 0;
};

// Runs the event loop and the fake network until nothing is left to do.
inline void settle(FakeWebRtcNetwork& network, int rounds = 30) {
    for (int i = 0; i < rounds; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        network.flush();
    }
}

}  // namespace pellory::test
