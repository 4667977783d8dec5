#pragma once

#include <gtest/gtest.h>

#include "session_fixture.h"

namespace pellory::test {

// A client desk (111 111 111) and a host desk (222 222 222), both registered
// with the hub.
class EngineTest : public ::testing::Test {
public:
    static inline const QString kClientId = QStringLiteral("111111111");
    static inline const QString kHostId = QStringLiteral("222222222");

    void SetUp() override {
        client.signaling->connect();
        host.signaling->connect();
        settle();
        ASSERT_TRUE(client.signaling->isConnected());
        ASSERT_TRUE(host.signaling->isConnected());
    }
    void TearDown() override {
        for (auto* desk : {&client, &host}) {
            if (desk->engine->role() != SessionRole::none) runTask(desk->engine->endSession());
        }
        settle();
    }

    void settle() { pellory::test::settle(network); }
    // Moves time on in steps, letting messages flow between the steps.
    void advance(Millis total, Millis step = Millis(500)) {
        for (Millis done{0}; done < total; done += step) {
            clock.advance(std::min(step, total - done));
            settle();
        }
    }
    void setHostPassword(const QString& password) {
        runTask(host.settings->setUnattendedPassword(password, true), std::chrono::seconds(30));
    }
    void connectClient(std::optional<QString> password = std::nullopt) {
        (void)client.engine->connectToDesk(std::nullopt, QStringLiteral("222 222 222"), password);
        settle();
    }
    // An attended request accepted by the host, with the host's answer and
    // candidates held at the hub: the client negotiates without a remote
    // description until the test releases them.
    void acceptWithAnswerHeld() {
        hub.hold = {"webrtc_answer", "ice_candidate"};
        connectClient();
        runTask(host.engine->acceptIncomingRequest(*host.engine->pendingRequest()));
        settle();
    }
    // Runs until both engines are connected (unattended with the password).
    void connectUnattended(const QString& password = QStringLiteral("correct horse")) {
        setHostPassword(password);
        connectClient(password);
        waitFor([this] {
            return client.engine->phase() == SessionPhase::connected &&
                   host.engine->phase() == SessionPhase::connected;
        });
        ASSERT_EQ(client.engine->phase(), SessionPhase::connected) << describe();
        ASSERT_EQ(host.engine->phase(), SessionPhase::connected) << describe();
    }
    std::string describe() const {
        std::string out;
        for (const auto* desk : {&client, &host}) {
            const auto& e = *desk->engine;
            out += (desk == &client ? "client: " : "host: ") + e.phaseName().toStdString() +
                   " status=\"" + e.statusText().value_or("").toStdString() + "\" error=\"" +
                   e.errorText().value_or("").toStdString() + "\"\n";
        }
        out += "relayed:";
        for (const auto& r : hub.relayed) out += " " + r.message.value("type", std::string());
        return out;
    }
    // PBKDF2 runs on a worker thread: wait for conditions on the event loop.
    void waitFor(const std::function<bool()>& condition, int limitMs = 60000) {
        QElapsedTimer timer;
        timer.start();
        while (!condition() && timer.elapsed() < limitMs) {
            pellory::test::settle(network, 2);
            QThread::msleep(1);
        }
    }

    // What a fake channel sent, as a QStringList.
    static QStringList texts(const std::shared_ptr<FakeDataChannel>& channel) {
        const auto sent = channel->sentTexts();
        return QStringList(sent.begin(), sent.end());
    }

    ManualClock clock;
    SignalingHub hub;
    FakeWebRtcNetwork network;
    Desk client{clock, hub, network, kClientId, QStringLiteral("Client Desk")};
    Desk host{clock, hub, network, kHostId, QStringLiteral("Host Desk")};
};

}  // namespace pellory::test
