// The session engine from idle to connected and back, against the fake
// WebRTC pair, an in-memory signaling hub and a manual clock.
#include <QLoggingCategory>

#include <gtest/gtest.h>

#include "core/credentials.h"
#include "engine_fixture.h"
#include "log_capture.h"

using namespace std::chrono_literals;

namespace pellory::test {
namespace {

// Builds a signaling message as the hub would deliver it from fromId. sessionId and payload are
// added only when given, so callers can also build messages that lack them, as the hostile-message
// cases do.
OrderedJson fromDesk(const QString& fromId, const std::optional<QString>& sessionId,
                     const std::string& type, std::optional<OrderedJson> payload = std::nullopt) {
    OrderedJson message{{"type", type}, {"fromId", fromId.toStdString()}};
    if (sessionId) message["sessionId"] = sessionId->toStdString();
    if (payload) message["payload"] = *payload;
    return message;
}

// Unattended session end to end. It checks the auth proof, the host's capture constraints, the
// client's offer layout, the opening control messages, and the balanced preset on the host's video
// sender.
TEST_F(EngineTest, UnattendedSessionConnectsAndHostStreamsItsScreen) {
    ASSERT_NO_FATAL_FAILURE(connectUnattended());
    auto& c = *client.engine;
    auto& h = *host.engine;
    EXPECT_EQ(c.role(), SessionRole::client);
    EXPECT_EQ(h.role(), SessionRole::host);
    EXPECT_EQ(c.statusText(), QStringLiteral("Connected (DTLS-SRTP Encrypted)"));
    EXPECT_TRUE(c.linkUp());
    EXPECT_TRUE(h.linkUp());
    EXPECT_EQ(c.peerId(), kHostId);
    EXPECT_EQ(h.peerId(), kClientId);
    EXPECT_EQ(h.peerLabel(), QStringLiteral("Client Desk"));
    ASSERT_TRUE(c.connectedAt().has_value());

    // The proof is sent, never the password.
    const auto responses = hub.relayedOfType("auth_response");
    // Exactly one auth response: proof version 2 with a 64-character proof string.
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0]["payload"]["v"], 2);
    EXPECT_EQ(responses[0]["payload"]["proof"].get<std::string>().size(), 64u);
    // No relayed message of any type contains the password text.
    for (const auto& r : hub.relayed) {
        EXPECT_EQ(r.message.dump().find("correct horse"), std::string::npos);
    }

    // The host captured monitor 0 without the cursor at the preset's rate and
    // added the track before it accepted.
    ASSERT_FALSE(host.capture.attempts.empty());
    // The last capture track is the one in use; its constraints name monitor 0's device, no
    // cursor, and 30 fps.
    const auto& used = host.capture.tracks.back()->captureConstraints;
    EXPECT_EQ(used.deviceIdExact, QStringLiteral("screen:0"));
    EXPECT_EQ(used.cursor, webrtc::CursorMode::Never);
    EXPECT_EQ(used.frameRate, 30.0);
    EXPECT_EQ(h.captureFrameRate(), 30);
    // Exactly one acceptance, and it reports the host platform.
    ASSERT_EQ(hub.relayedOfType("session_accepted").size(), 1u);
    EXPECT_EQ(hub.relayedOfType("session_accepted")[0]["payload"]["platform"], "linux");

    // The client's offer asks for video and audio only to receive, opens the
    // four channels, and is rewritten for remote desktop.
    auto pc = client.pc();
    // Two transceivers, video first then audio; only the video one's direction is checked.
    ASSERT_EQ(pc->transceivers().size(), 2u);
    EXPECT_EQ(pc->transceivers()[0].kind, webrtc::MediaKind::Video);
    EXPECT_EQ(pc->transceivers()[0].direction, webrtc::TransceiverDirection::RecvOnly);
    EXPECT_EQ(pc->transceivers()[1].kind, webrtc::MediaKind::Audio);
    QStringList labels;
    for (const auto& ch : pc->channels()) labels << ch->label();
    // The four data channels are opened in this order.
    EXPECT_EQ(labels, (QStringList{"pel-input", "pel-events", "pel-control", "pel-audio"}));
    // pel-input is unordered with zero retransmits; pel-control is ordered with no retransmit
    // limit.
    EXPECT_FALSE(pc->channel("pel-input")->init().ordered);
    EXPECT_EQ(pc->channel("pel-input")->init().maxRetransmits, 0);
    EXPECT_TRUE(pc->channel("pel-control")->init().ordered);
    EXPECT_FALSE(pc->channel("pel-control")->init().maxRetransmits.has_value());
    const auto offers = hub.relayedOfType("webrtc_offer");
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0]["payload"]["type"], "offer");

    // Control channel open: the host announced its monitors and permissions,
    // the client its quality and cursor wishes.
    ASSERT_EQ(c.remoteMonitors().size(), 1u);
    EXPECT_EQ(c.remoteMonitors()[0].name, "Monitor 1");
    EXPECT_EQ(c.remotePlatform(), QStringLiteral("linux"));
    const auto clientSent = texts(pc->channel("pel-control"));
    ASSERT_GE(clientSent.size(), 2u);
    // The client's first two control messages, in order: quality mode, then cursor wish.
    EXPECT_EQ(clientSent[0], QStringLiteral(R"({"t":"qm","mode":"balanced"})"));
    EXPECT_EQ(clientSent[1], QStringLiteral(R"({"t":"cur","show":false})"));

    // The balanced preset reached the host's video sender.
    ASSERT_FALSE(host.pc()->fakeSenders().empty());
    // parameterHistory records each parameter set on the sender, and the latest one is checked.
    const auto& history = host.pc()->fakeSenders()[0]->parameterHistory;
    ASSERT_FALSE(history.empty());
    const auto& encoding = history.back().encodings.at(0);
    // Balanced preset: 6 Mbit/s ceiling, 1.5 Mbit/s floor, 30 fps, resolution kept over frame
    // rate.
    EXPECT_EQ(encoding.maxBitrate, 6'000'000);
    EXPECT_EQ(encoding.minBitrate, 1'500'000);
    EXPECT_EQ(encoding.maxFramerate, 30.0);
    EXPECT_EQ(history.back().degradationPreference,
              webrtc::DegradationPreference::MaintainResolution);
    // ... once more after 1200 ms.
    const auto before = history.size();
    // 1300 ms passes the 1200 ms mark, so at least one more parameter set is recorded.
    advance(1300ms);
    EXPECT_GT(host.pc()->fakeSenders()[0]->parameterHistory.size(), before);
}

// The client ends: both sides go idle. The host shows the peer-disconnected status with no error,
// its four restore calls come last, both peer connections close, and every capture track ends.
TEST_F(EngineTest, ClientEndRestoresBothSidesAndTellsTheHost) {
    ASSERT_NO_FATAL_FAILURE(connectUnattended());
    // Cleared so the later check sees only calls made during teardown.
    host.host.calls.clear();
    runTask(client.engine->endSession());
    settle();
    EXPECT_EQ(client.engine->phase(), SessionPhase::idle);
    EXPECT_EQ(host.engine->phase(), SessionPhase::idle);
    EXPECT_EQ(host.engine->role(), SessionRole::none);
    EXPECT_EQ(host.engine->statusText(), QStringLiteral("Remote peer disconnected")) << describe();
    EXPECT_FALSE(host.engine->errorText().has_value());
    // The teardown's restore steps, last and in this order.
    ASSERT_GE(host.host.calls.size(), 4);
    // Only the last four calls are compared; anything the teardown calls before them is not
    // checked.
    EXPECT_EQ(host.host.calls.mid(host.host.calls.size() - 4),
              (QStringList{"stopAudioCapture()", "setCursorVisible(true)", "releaseAll()",
                           "restoreDisplayResolution()"}));
    EXPECT_TRUE(client.pc()->closed());
    EXPECT_TRUE(host.pc()->closed());
    for (const auto& track : host.capture.tracks) {
        EXPECT_EQ(track->readyState(), webrtc::MediaStreamTrack::ReadyState::Ended);
    }
}

// failAll makes each host service call fail. The teardown still makes all five calls in this
// order, closes the connection, and the client is told.
TEST_F(EngineTest, HostTeardownRestoresEverythingEvenWhenEveryHostServiceFails) {
    ASSERT_NO_FATAL_FAILURE(connectUnattended());
    host.host.calls.clear();
    host.host.failAll = true;
    runTask(host.engine->endSession());
    settle();
    EXPECT_EQ(host.engine->phase(), SessionPhase::idle);
    // The whole list is compared because it was cleared: exactly these five calls and no others.
    EXPECT_EQ(host.host.calls,
              (QStringList{"stopAudioPlayback()", "stopAudioCapture()", "setCursorVisible(true)",
                           "releaseAll()", "restoreDisplayResolution()"}));
    EXPECT_TRUE(host.pc()->closed());
    // The client heard about it.
    EXPECT_EQ(client.engine->phase(), SessionPhase::idle);
    EXPECT_EQ(client.engine->errorText(), QStringLiteral("Remote desk ended the session"));
}

// Without a password the request waits for the host's user. The pending request carries the
// client's ID, name and platform, and the client shows the spaced target ID.
TEST_F(EngineTest, AttendedRequestAcceptedByTheHostsUser) {
    connectClient();
    auto& h = *host.engine;
    ASSERT_EQ(h.phase(), SessionPhase::waitingApproval);
    ASSERT_TRUE(h.pendingRequest().has_value());
    EXPECT_EQ(h.pendingRequest()->fromId, kClientId);
    EXPECT_EQ(h.pendingRequest()->name, QStringLiteral("Client Desk"));
    EXPECT_EQ(h.pendingRequest()->platform, QStringLiteral("linux"));
    EXPECT_EQ(client.engine->phase(), SessionPhase::requesting);
    EXPECT_EQ(client.engine->statusText(), QStringLiteral("Connecting to 222 222 222..."));

    // Another request's ID does nothing.
    auto stranger = *h.pendingRequest();
    stranger.sessionId = QStringLiteral("ffff");
    runTask(h.acceptIncomingRequest(stranger));
    EXPECT_EQ(h.phase(), SessionPhase::waitingApproval);

    // Accepting the real pending request connects both sides and clears it.
    runTask(h.acceptIncomingRequest(*h.pendingRequest()));
    waitFor([&] { return client.engine->phase() == SessionPhase::connected; });
    EXPECT_EQ(h.phase(), SessionPhase::connected);
    EXPECT_FALSE(h.pendingRequest().has_value());
}

// Declining sends a session_rejected with no code, which the client shows as declined by host.
TEST_F(EngineTest, AttendedRequestDeclinedByTheHostsUser) {
    connectClient();
    ASSERT_TRUE(host.engine->pendingRequest().has_value());
    runTask(host.engine->rejectIncomingRequest(*host.engine->pendingRequest()));
    settle();
    EXPECT_EQ(host.engine->phase(), SessionPhase::idle);
    EXPECT_EQ(client.engine->phase(), SessionPhase::idle);
    EXPECT_EQ(client.engine->errorText(), QStringLiteral("Connection declined by host"));
    const auto rejections = hub.relayedOfType("session_rejected");
    ASSERT_EQ(rejections.size(), 1u);
    // Unlike the locked, busy and unsupported refusals below, a plain decline carries no code.
    EXPECT_FALSE(rejections[0]["payload"].contains("code"));
}

// The client's 30 s limit on an unanswered request: still requesting at 29 s, idle at 30.5 s. Its
// session_end also clears the host's pending request.
TEST_F(EngineTest, ClientGivesUpOnAnUnansweredRequestAndWithdrawsIt) {
    connectClient();
    ASSERT_EQ(host.engine->phase(), SessionPhase::waitingApproval);
    advance(29s);
    EXPECT_EQ(client.engine->phase(), SessionPhase::requesting);
    advance(1500ms);
    EXPECT_EQ(client.engine->phase(), SessionPhase::idle);
    EXPECT_EQ(client.engine->errorText(),
              QStringLiteral("No response from remote desk (timed out)."));
    // Its "session_end" withdrew the request on the host.
    EXPECT_EQ(host.engine->phase(), SessionPhase::idle);
    EXPECT_FALSE(host.engine->pendingRequest().has_value());
}

// A wrong password reopens the client's prompt with an error while the host stays in
// authenticating. Five failures lock this client out, and a later request is refused with code
// "locked" before any challenge.
TEST_F(EngineTest, WrongPasswordReopensThePromptThenTheHostLocksOut) {
    setHostPassword(QStringLiteral("right one"));
    connectClient(QStringLiteral("wrong one"));
    waitFor([&] { return client.engine->awaitingPassword(); });
    auto& c = *client.engine;
    ASSERT_TRUE(c.awaitingPassword());
    EXPECT_EQ(c.phase(), SessionPhase::authenticating);
    EXPECT_EQ(c.errorText(), QStringLiteral("Invalid unattended password"));
    EXPECT_EQ(c.statusText(), QStringLiteral("Enter unattended access password"));
    EXPECT_EQ(host.engine->phase(), SessionPhase::authenticating);
    EXPECT_FALSE(host.engine->errorText().has_value());

    // Four more wrong passwords: the fifth failure locks this client out.
    const auto locked = [&] {
        // Locked means idle with the lockout text somewhere in the error.
        return c.phase() == SessionPhase::idle && c.errorText() &&
               c.errorText()->contains(QStringLiteral("Too many failed password attempts"));
    };
    // Each round waits for either a new prompt or the lockout, so the fifth failure does not leave
    // waitFor hanging.
    for (int i = 0; i < 4; ++i) {
        c.submitPassword(QStringLiteral("still wrong %1").arg(i), true);
        waitFor([&] { return c.awaitingPassword() || locked(); });
    }
    EXPECT_EQ(c.phase(), SessionPhase::idle);
    ASSERT_TRUE(c.errorText().has_value());
    // The last failure joins the invalid-password text and the lockout text.
    EXPECT_TRUE(c.errorText()->startsWith(
        QStringLiteral("Invalid unattended password. Too many failed password attempts.")))
        << c.errorText()->toStdString();
    // A wrong typed password is not remembered, even with "remember".
    EXPECT_FALSE(client.settings->findSavedDesk(kHostId).has_value());

    // A new request while locked is turned away without a challenge.
    const auto challenges = hub.relayedOfType("auth_challenge").size();
    connectClient(QStringLiteral("right one"));
    EXPECT_EQ(hub.relayedOfType("auth_challenge").size(), challenges);
    EXPECT_EQ(c.phase(), SessionPhase::idle);
    EXPECT_TRUE(c.errorText()->startsWith(QStringLiteral("Too many failed password attempts.")));
    EXPECT_EQ(hub.relayedOfType("session_rejected").back()["payload"]["code"], "locked");
}

// Anything that answers as the host could send a version-1 challenge with a
// salt of its choosing and guess the password offline from the answer. A
// saved desk that completed a version-2 proof is never answered with
// version 1 again; a desk never seen with version 2 still is (next test).
TEST_F(EngineTest, ADeskThatProvedItselfWithVersion2IsNeverAnsweredWithVersion1) {
    const QString password = QStringLiteral("correct horse");
    const QString refusal = QStringLiteral(
        "The remote desk asked for an older, weaker password check than it has used before. "
        "Your password was not sent: something other than the desk may be answering for it.");
    // Injects an auth_challenge into the client under its current session ID, as if the host had
    // sent it.
    const auto challenge = [&](OrderedJson payload) {
        client.receive(fromDesk(kHostId, client.engine->sessionId(), "auth_challenge", payload));
    };
    // The v1 challenge has no "v" member; the v2 one names the version, the derivation and its
    // iteration count.
    const OrderedJson v1{{"nonce", "ab"}, {"salt", "cd"}};
    const OrderedJson v2{
        {"nonce", "ab"}, {"salt", "cd"}, {"v", 2}, {"kdf", "pbkdf2-sha256"}, {"iter", 100000}};
    // A saved entry for the host with no v2 requirement yet.
    runTask(client.settings->upsertSavedDesk(SavedDesk{.deviceId = kHostId, .alias = "Host"}));

    // Answering a version-2 challenge is not enough: the host must accept.
    hub.deliverRelays = false;
    // With relays off, the host never sees the client's response and so never accepts.
    connectClient(password);
    challenge(v2);
    waitFor([&] { return hub.relayedOfType("auth_response").size() == 1; });
    ASSERT_EQ(hub.relayedOfType("auth_response").size(), 1u);
    runTask(client.engine->endSession());
    hub.deliverRelays = true;
    // Sending a v2 answer alone leaves requiresProofV2 unset.
    EXPECT_FALSE(client.settings->findSavedDesk(kHostId)->requiresProofV2);

    // A full session the host accepts sets the flag and writes it into the saved-desk preferences
    // as JSON.
    ASSERT_NO_FATAL_FAILURE(connectUnattended(password));
    EXPECT_TRUE(client.settings->findSavedDesk(kHostId)->requiresProofV2);
    EXPECT_TRUE(client.preferences->values.value(keys::kSavedDesks)
                    .toString()
                    .contains(QStringLiteral(R"("requiresProofV2":true)")));
    runTask(client.engine->endSession());
    settle();

    // Two cases: a v1 challenge is refused whether the password was given up front or would have
    // been prompted for.
    const struct {
        const char* name;
        std::optional<QString> password;
    } cases[] = {{"password given", password}, {"password to be asked for", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Relays off so only the injected challenge drives the client.
        hub.deliverRelays = false;
        const auto responses = hub.relayedOfType("auth_response").size();
        const auto ends = hub.relayedOfType("session_end").size();
        LogCapture log;
        connectClient(c.password);
        ASSERT_EQ(client.engine->phase(), SessionPhase::requesting);
        challenge(v1);
        settle();
        // Counts taken before the challenge show no new response and exactly one new session_end.
        EXPECT_EQ(hub.relayedOfType("auth_response").size(), responses) << "no answer is sent";
        EXPECT_FALSE(client.engine->awaitingPassword()) << "the password is not even asked for";
        EXPECT_EQ(client.engine->phase(), SessionPhase::idle);
        EXPECT_EQ(client.engine->errorText(), refusal);
        EXPECT_EQ(hub.relayedOfType("session_end").size(), ends + 1) << "the attempt is withdrawn";
        // Exactly one log line names the refused challenge and the host's spaced ID, and no line
        // holds the password.
        EXPECT_EQ(log.matching(QStringLiteral("Pellory: refused a version-1 password challenge "
                                              "from 222 222 222"))
                      .size(),
                  1);
        for (const auto& line : log.lines) EXPECT_FALSE(line.contains(password));
        // The error is cleared and relays restored so the next case starts clean.
        client.engine->clearError();
        hub.deliverRelays = true;
    }

    // The same desk's version-2 challenges are still answered.
    hub.deliverRelays = false;
    connectClient(password);
    const auto responses = hub.relayedOfType("auth_response").size();
    // A v2 challenge from the same desk is still answered with a v2 proof and no error.
    challenge(v2);
    waitFor([&] { return hub.relayedOfType("auth_response").size() > responses; });
    ASSERT_EQ(hub.relayedOfType("auth_response").size(), responses + 1);
    EXPECT_EQ(hub.relayedOfType("auth_response").back()["payload"]["v"], 2);
    EXPECT_FALSE(client.engine->errorText().has_value());
}

// A host whose stored credential uses version 1: the client answers with v=1, connects, and does
// not mark the desk as requiring v2.
TEST_F(EngineTest, AHostWithAnOlderCredentialIsStillAnsweredWithVersion1) {
    // A host that set its password before version 2 existed.
    const QString salt = QStringLiteral("00112233445566778899aabbccddeeff");
    // Salt and derived key are written straight into the host's preferences; load() then reports
    // derivation version 1.
    host.preferences->values.insert(keys::kUnattendedSalt, salt);
    host.preferences->values.insert(keys::kUnattendedKey,
                                    deriveUnattendedKey(salt, QStringLiteral("old password")));
    host.preferences->values.insert(keys::kUnattendedEnabled, true);
    runTask(host.settings->load());
    ASSERT_EQ(host.settings->unattendedKdfVersion(), 1);
    ASSERT_TRUE(host.settings->unattendedActive());
    runTask(client.settings->upsertSavedDesk(SavedDesk{.deviceId = kHostId, .alias = "Old"}));

    connectClient(QStringLiteral("old password"));
    waitFor([this] {
        return client.engine->phase() == SessionPhase::connected &&
               host.engine->phase() == SessionPhase::connected;
    });
    ASSERT_EQ(client.engine->phase(), SessionPhase::connected) << describe();
    const auto responses = hub.relayedOfType("auth_response");
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0]["payload"]["v"], 1);
    EXPECT_FALSE(client.settings->findSavedDesk(kHostId)->requiresProofV2);
}

// While the prompt is open the client's own timeout is suspended: still authenticating after 45 s.
// Cancelling with nullopt returns to idle with no error and ends the host side.
TEST_F(EngineTest, CancelledPasswordPromptReturnsToIdleWithoutError) {
    setHostPassword(QStringLiteral("secret"));
    connectClient();
    waitFor([&] { return client.engine->awaitingPassword(); });
    ASSERT_TRUE(client.engine->awaitingPassword());
    // The prompt suspends the client's own time-out (the host's messages are
    // held back here: its 30 s limit is the next test).
    hub.deliverRelays = false;
    // With relays off the host's session_end cannot reach the client during these 45 s.
    advance(45s, 5s);
    EXPECT_EQ(client.engine->phase(), SessionPhase::authenticating);
    hub.deliverRelays = true;
    client.engine->submitPassword(std::nullopt);
    settle();
    EXPECT_EQ(client.engine->phase(), SessionPhase::idle);
    EXPECT_FALSE(client.engine->errorText().has_value());
    EXPECT_EQ(host.engine->phase(), SessionPhase::idle) << "the host is told";
}

// The host's 30 s authentication limit ends the attempt at 31 s. The client closes its prompt and
// shows that the remote desk ended the session.
TEST_F(EngineTest, PromptLongerThanTheHostWaitsEndsTheAttempt) {
    setHostPassword(QStringLiteral("secret"));
    connectClient();
    waitFor([&] { return client.engine->awaitingPassword(); });
    ASSERT_TRUE(client.engine->awaitingPassword());
    advance(31s, 1s);
    EXPECT_EQ(host.engine->errorText(), QStringLiteral("Client did not finish authentication."));
    EXPECT_EQ(client.engine->phase(), SessionPhase::idle);
    EXPECT_FALSE(client.engine->awaitingPassword());
    EXPECT_EQ(client.engine->errorText(), QStringLiteral("Remote desk ended the session"));
}

TEST_F(EngineTest, BusyHostTurnsASecondClientAwayAndKeepsItsSession) {
    ASSERT_NO_FATAL_FAILURE(connectUnattended());
    // A third desk on the same clock, hub and network; it must connect to signaling before
    // requesting.
    Desk third{clock, hub, network, QStringLiteral("333333333"), QStringLiteral("Third")};
    third.signaling->connect();
    settle();
    (void)third.engine->connectToDesk(std::nullopt, kHostId, QStringLiteral("correct horse"));
    settle();
    EXPECT_EQ(third.engine->phase(), SessionPhase::idle);
    EXPECT_EQ(third.engine->errorText(), QStringLiteral("Host is busy in another session"));
    EXPECT_EQ(hub.relayedOfType("session_rejected").back()["payload"]["code"], "busy");
    EXPECT_EQ(host.engine->phase(), SessionPhase::connected);
    EXPECT_EQ(host.engine->peerId(), kClientId);
    EXPECT_EQ(client.engine->phase(), SessionPhase::connected);
}

// An ID the hub does not know ends the attempt with the offline text.
TEST_F(EngineTest, OfflineTargetEndsTheAttempt) {
    (void)client.engine->connectToDesk(std::nullopt, QStringLiteral("444 444 444"));
    settle();
    EXPECT_EQ(client.engine->phase(), SessionPhase::idle);
    EXPECT_EQ(client.engine->errorText(), QStringLiteral("Target desk is offline"));
}

// The server refuses a request beyond its rate limit: the attempt ends at
// once with a reason, instead of waiting for a host that never hears of it.
// A refusal that names another session changes nothing.
TEST_F(EngineTest, RateLimitedRequestEndsTheAttemptWithItsReason) {
    // Relays off so the host never answers and only the injected errors act.
    hub.deliverRelays = false;
    connectClient();
    ASSERT_EQ(client.engine->phase(), SessionPhase::requesting);
    const std::string session = client.engine->sessionId().value_or(QString()).toStdString();
    // An error naming another session changes nothing.
    client.receive(
        OrderedJson{{"type", "error"}, {"error", "rate_limited"}, {"sessionId", "other"}});
    settle();
    EXPECT_EQ(client.engine->phase(), SessionPhase::requesting);
    // A rate_limited error for this session ends the attempt with a wait-and-retry message.
    client.receive(OrderedJson{{"type", "error"},
                               {"error", "rate_limited"},
                               {"sessionId", session},
                               {"reason", "too_many_connect_requests"},
                               {"retryAfterMs", 5000}});
    settle();
    EXPECT_EQ(client.engine->phase(), SessionPhase::idle);
    EXPECT_EQ(client.engine->errorText(),
              QStringLiteral(
                  "Too many connection requests to this desk. Wait a few seconds and try again."));
}

// An all-space ID is ignored silently: idle, no error, no change notification. The client's own ID
// gets an error and a change notification. Neither case sends a request.
TEST_F(EngineTest, ConnectChecksBeforeAnythingStarts) {
    struct Case {
        QString id;
        std::optional<QString> error;
    };
    const std::vector<Case> cases{
        {QStringLiteral("   "), std::nullopt},
        {QStringLiteral("111 111 111"),
         QStringLiteral("Cannot connect a device to its own Pellory ID.")},
    };
    for (const auto& c : cases) {
        const int changes = client.changes;
        runTask(client.engine->connectToDesk(std::nullopt, c.id));
        EXPECT_EQ(client.engine->phase(), SessionPhase::idle) << c.id.toStdString();
        EXPECT_EQ(client.engine->errorText(), c.error) << c.id.toStdString();
        // The change counter moves only when an error is set.
        EXPECT_EQ(client.changes > changes, c.error.has_value()) << c.id.toStdString();
    }
    EXPECT_TRUE(hub.relayedOfType("connect_request").empty());
}

// How a peer's session_end is handled. peer_disconnected ends a negotiating session with the
// offline text but not a connected one. Any other reason, or none, ends it with the generic text.
TEST_F(EngineTest, SessionEndFromThePeer) {
    struct Case {
        const char* name;
        bool connectFirst;
        std::optional<std::string> reason;
        bool ends;
        std::optional<QString> clientError;
    };
    const std::vector<Case> cases{
        {"ended while connected", true, std::nullopt, true,
         QStringLiteral("Remote desk ended the session")},
        {"server lost the peer while connected", true, "peer_disconnected", false, std::nullopt},
        {"server lost the peer while negotiating", false, "peer_disconnected", true,
         QStringLiteral("Remote desk went offline")},
        {"other reason while negotiating", false, "bye", true,
         QStringLiteral("Remote desk ended the session")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.connectFirst) {
            ASSERT_NO_FATAL_FAILURE(connectUnattended());
        } else {
            // Unattended off and the answer held, so the host needs manual acceptance and the
            // client stays in negotiating.
            runTask(host.settings->toggleUnattended(false));
            hub.hold = {"webrtc_answer"};
            connectClient();
            runTask(host.engine->acceptIncomingRequest(*host.engine->pendingRequest()));
            settle();
            ASSERT_EQ(client.engine->phase(), SessionPhase::negotiating);
        }
        std::optional<OrderedJson> payload;
        // The reason is sent only when the case has one.
        if (c.reason) payload = OrderedJson{{"reason", *c.reason}};
        client.receive(fromDesk(kHostId, client.engine->sessionId(), "session_end", payload));
        settle();
        EXPECT_EQ(client.engine->phase() == SessionPhase::idle, c.ends);
        if (c.ends) {
            EXPECT_EQ(client.engine->errorText(), c.clientError);
            EXPECT_EQ(client.engine->statusText(), QStringLiteral("Remote peer disconnected"));
        }
        // Holding stops, held messages are dropped and both sides end, so the next case starts
        // idle.
        hub.hold.clear();
        hub.held.clear();
        for (auto* desk : {&client, &host}) runTask(desk->engine->endSession());
        settle();
    }
}

// For each handshake stage, reached with relays off: still running 1 s before its limit. Half a
// second past it, the desk is idle with the stage's text and has sent exactly one session_end.
TEST_F(EngineTest, HandshakeTimeouts) {
    struct Case {
        const char* name;
        std::function<void(EngineTest&)> reach;
        Desk EngineTest::*desk;
        Millis limit;
        QString message;
    };
    // Delivers a message to the desk under that desk's current session ID.
    const auto inject = [](Desk& to, const QString& from, const std::string& type,
                           std::optional<OrderedJson> payload) {
        to.receive(fromDesk(from, to.engine->sessionId(), type, std::move(payload)));
    };
    const std::vector<Case> cases{
        {"connect request unanswered",
         [](EngineTest& t) {
             t.hub.deliverRelays = false;
             t.connectClient();
         },
         &EngineTest::client, 30s, QStringLiteral("No response from remote desk (timed out).")},
        {"proof unanswered",
         [&](EngineTest& t) {
             t.hub.deliverRelays = false;
             t.connectClient(QStringLiteral("pw"));
             inject(t.client, kHostId, "auth_challenge",
                    OrderedJson{{"nonce", "ab"}, {"salt", "cd"}});
             t.settle();
         },
         &EngineTest::client, 30s,
         QStringLiteral("Host did not respond after password verification.")},
        {"accepted but no answer",
         [&](EngineTest& t) {
             t.hub.deliverRelays = false;
             t.connectClient();
             inject(t.client, kHostId, "session_accepted", OrderedJson{{"platform", "linux"}});
             t.settle();
         },
         &EngineTest::client, 30s, QStringLiteral("WebRTC connection timed out.")},
        {"challenge unanswered",
         [](EngineTest& t) {
             // A request injected into the host from the client's ID; the host challenges, but the
             // challenge never reaches the client.
             t.setHostPassword(QStringLiteral("pw"));
             t.hub.deliverRelays = false;
             t.host.receive(fromDesk(kClientId, QStringLiteral("abcd"), "connect_request"));
             t.settle();
         },
         &EngineTest::host, 30s, QStringLiteral("Client did not finish authentication.")},
        {"user never decides",
         [](EngineTest& t) {
             // No password set, so the request waits for the host's user, whose limit is 60 s.
             t.hub.deliverRelays = false;
             t.host.receive(fromDesk(kClientId, QStringLiteral("abcd"), "connect_request"));
             t.settle();
         },
         &EngineTest::host, 60s, QStringLiteral("Connection request expired.")},
        {"accepted client never connects",
         [](EngineTest& t) {
             t.hub.deliverRelays = false;
             t.host.receive(fromDesk(kClientId, QStringLiteral("abcd"), "connect_request"));
             t.settle();
             // Accepted by the host, but the client never connects: 30 s.
             runTask(t.host.engine->acceptIncomingRequest(*t.host.engine->pendingRequest()));
             t.settle();
         },
         &EngineTest::host, 30s, QStringLiteral("Client did not finish connecting (timed out).")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.reach(*this);
        // The member pointer picks which desk's engine the case watches.
        auto& engine = *(this->*c.desk).engine;
        ASSERT_NE(engine.phase(), SessionPhase::idle);
        advance(c.limit - 1s);
        EXPECT_NE(engine.phase(), SessionPhase::idle);
        const auto endsBefore = hub.relayedOfType("session_end").size();
        // limit - 1 s + 1.5 s puts the clock 0.5 s past the limit.
        advance(1500ms);
        EXPECT_EQ(engine.phase(), SessionPhase::idle);
        EXPECT_EQ(engine.errorText(), c.message);
        EXPECT_EQ(hub.relayedOfType("session_end").size(), endsBefore + 1) << "the peer is told";
        // Relays on, unattended access off and errors cleared, so each case starts from the same
        // state.
        hub.deliverRelays = true;
        runTask(host.settings->toggleUnattended(false));
        for (auto* desk : {&client, &host}) desk->engine->clearError();
    }
}

// First request at 0 s, ended at 25 s; a second starts at 25 s. At 35 s it is still requesting, so
// the first request's timer does not end it. Its own 30 s runs out at 55 s, and by 56 s it is
// idle.
TEST_F(EngineTest, OldSessionsTimeoutDoesNotEndTheNextOne) {
    hub.deliverRelays = false;
    connectClient();
    advance(25s, 5s);
    runTask(client.engine->endSession());
    connectClient();
    advance(10s, 5s);  // 35 s after the first request
    EXPECT_EQ(client.engine->phase(), SessionPhase::requesting);
    advance(21s, 3s);
    EXPECT_EQ(client.engine->phase(), SessionPhase::idle);
}

TEST_F(EngineTest, EndSessionTwiceRunsOneTeardownAndKeepsTheErrorWhenTheSecondAsks) {
    for (bool secondKeeps : {true, false}) {
        SCOPED_TRACE(secondKeeps ? "second keeps the error" : "nobody keeps it");
        ASSERT_NO_FATAL_FAILURE(connectUnattended());
        // An error text that leaves the session running.
        runTask(client.engine->connectToDesk(std::nullopt, kClientId));
        ASSERT_TRUE(client.engine->errorText().has_value());
        ASSERT_EQ(client.engine->phase(), SessionPhase::connected);

        const auto endsBefore = hub.relayedOfType("session_end").size();
        const auto epochBefore = client.engine->epoch();
        // Two endSession calls start back to back; the second waits for the first's teardown. One
        // teardown raises the epoch by one and sends one session_end. The error survives only when
        // the second call asks to keep it.
        TaskProbe<void> first(client.engine->endSession(false));
        TaskProbe<void> second(client.engine->endSession(secondKeeps));
        EXPECT_FALSE(second.done()) << "the second call waits for the running teardown";
        settle();
        ASSERT_TRUE(first.done());
        ASSERT_TRUE(second.done());
        EXPECT_EQ(client.engine->epoch(), epochBefore + 1) << "one teardown";
        EXPECT_EQ(hub.relayedOfType("session_end").size(), endsBefore + 1);
        EXPECT_EQ(client.engine->errorText().has_value(), secondKeeps);
        client.engine->clearError();
        settle();
    }
}

// Candidates sent while the answer is held are queued. After the answer is applied, the two
// non-empty ones are added first and in order. The empty one is dropped, and an sdpMLineIndex of
// 0.9 is read as 0.
TEST_F(EngineTest, CandidatesBeforeTheAnswerAreAddedInOrderRightAfterIt) {
    acceptWithAnswerHeld();
    ASSERT_EQ(client.engine->phase(), SessionPhase::negotiating);
    const auto sid = client.engine->sessionId();
    for (const char* c : {"candidate:1 1 udp 9 10.0.0.1 1 typ host", "",
                          "candidate:2 1 udp 8 10.0.0.2 2 typ host"}) {
        client.receive(
            fromDesk(kHostId, sid, "ice_candidate",
                     OrderedJson{{"candidate", c}, {"sdpMid", "0"}, {"sdpMLineIndex", 0.9}}));
    }
    settle();
    auto* pc = client.currentPc();
    ASSERT_NE(pc, nullptr);
    EXPECT_TRUE(pc->addedCandidates().empty()) << "no remote description yet";
    hub.hold.clear();
    hub.releaseHeld();
    settle();
    // The two queued ones first, in order; then the host's own, held with the answer.
    ASSERT_GE(pc->addedCandidates().size(), 2u);
    // No applied candidate is empty, so the "" candidate never reaches the stack.
    for (const auto& added : pc->addedCandidates()) EXPECT_FALSE(added.candidate.isEmpty());
    EXPECT_EQ(pc->addedCandidates()[0].candidate,
              QStringLiteral("candidate:1 1 udp 9 10.0.0.1 1 typ host"));
    EXPECT_EQ(pc->addedCandidates()[1].candidate,
              QStringLiteral("candidate:2 1 udp 8 10.0.0.2 2 typ host"));
    EXPECT_EQ(pc->addedCandidates()[0].sdpMLineIndex, 0);
    EXPECT_EQ(pc->addedCandidates()[0].sdpMid, QStringLiteral("0"));
}

// A peer (or anything answering as one) that sends candidates before its
// description cannot make the queue grow without bound.
TEST_F(EngineTest, CandidatesBeforeTheAnswerAreCappedAndTheRestDroppedWithOneLogLine) {
    constexpr int kCap = int(WebRtcSessionManager::kMaxPendingCandidates);
    const auto candidateText = [](int i) {
        return QStringLiteral("candidate:%1 1 udp 9 10.9.%2.%3 %4 typ host")
            .arg(i)
            .arg(i / 200)
            .arg(i % 200 + 1)
            .arg(40000 + i);
    };
    // Picks out the candidates this test sent by their 10.9 address.
    const auto isInjected = [](const webrtc::IceCandidate& c) {
        return c.candidate.contains(QStringLiteral(" 10.9."));
    };
    acceptWithAnswerHeld();
    ASSERT_EQ(client.engine->phase(), SessionPhase::negotiating);
    const auto sid = client.engine->sessionId();
    const auto send = [&](int i) {
        client.receive(fromDesk(kHostId, sid, "ice_candidate",
                                OrderedJson{{"candidate", candidateText(i).toStdString()},
                                            {"sdpMid", "0"},
                                            {"sdpMLineIndex", 0}}));
    };
    LogCapture log;
    // kCap + 50 candidates, 50 beyond the cap.
    for (int i = 0; i < kCap + 50; ++i) send(i);
    settle();
    auto* pc = client.currentPc();
    ASSERT_NE(pc, nullptr);
    EXPECT_TRUE(pc->addedCandidates().empty()) << "no remote description yet";
    // One log line for the whole overflow, not one per dropped candidate.
    EXPECT_EQ(log.matching(QStringLiteral("ICE candidates before the remote description")).size(),
              1)
        << log.lines.join('\n').toStdString();

    hub.hold.clear();
    hub.releaseHeld();
    settle();
    std::vector<QString> applied;
    for (const auto& c : pc->addedCandidates()) {
        if (isInjected(c)) applied.push_back(c.candidate);
    }
    // Only the first kCap are applied, in the order they were sent.
    ASSERT_EQ(applied.size(), std::size_t(kCap)) << "only the first ones are kept";
    for (int i = 0; i < kCap; ++i) EXPECT_EQ(applied[i], candidateText(i));

    // With the description set, candidates go straight to the stack.
    const auto before = pc->addedCandidates().size();
    // Index kCap + 60 was never sent before. It is applied directly with no new log line.
    send(kCap + 60);
    settle();
    ASSERT_EQ(pc->addedCandidates().size(), before + 1);
    EXPECT_EQ(pc->addedCandidates().back().candidate, candidateText(kCap + 60));
    EXPECT_EQ(log.matching(QStringLiteral("ICE candidates before the remote description")).size(),
              1);
}

// Messages a broken or hostile peer or server could send in the middle of a
// session: each is ignored (or only logged) and the session carries on.
TEST_F(EngineTest, MalformedAndHostileSignalingLeavesTheSessionAlone) {
    ASSERT_NO_FATAL_FAILURE(connectUnattended());
    const auto sid = client.engine->sessionId();
    const QString stranger = QStringLiteral("333333333");
    // 200,000 characters, used as an oversized sdp.
    const std::string huge(200'000, 'a');
    struct Case {
        const char* name;
        Desk EngineTest::*to;
        OrderedJson message;
    };
    const std::vector<Case> cases{
        {"end from a forged sender", &EngineTest::client, fromDesk(stranger, sid, "session_end")},
        {"end for another session", &EngineTest::client,
         fromDesk(kHostId, QStringLiteral("0000"), "session_end")},
        {"end without a session", &EngineTest::client,
         fromDesk(kHostId, std::nullopt, "session_end")},
        {"candidate of the wrong type", &EngineTest::host,
         fromDesk(kClientId, sid, "ice_candidate", OrderedJson{{"candidate", 5}})},
        {"offer to a client", &EngineTest::client,
         fromDesk(kHostId, sid, "webrtc_offer", OrderedJson{{"sdp", "v=0"}, {"type", "offer"}})},
        {"answer with a number for sdp", &EngineTest::client,
         fromDesk(kHostId, sid, "webrtc_answer", OrderedJson{{"sdp", 5}, {"type", "answer"}})},
        {"answer of 200 kB", &EngineTest::client,
         fromDesk(kHostId, sid, "webrtc_answer", OrderedJson{{"sdp", huge}})},
        {"candidate object", &EngineTest::client,
         fromDesk(kHostId, sid, "ice_candidate",
                  OrderedJson{{"candidate", OrderedJson::object()}})},
        {"challenge while connected", &EngineTest::client,
         fromDesk(kHostId, sid, "auth_challenge", OrderedJson{{"nonce", "x"}})},
        {"accepted while connected", &EngineTest::client,
         fromDesk(kHostId, sid, "session_accepted")},
        {"offline while connected", &EngineTest::client, fromDesk(kHostId, sid, "peer_offline")},
        {"rejected by a stranger", &EngineTest::client,
         fromDesk(stranger, sid, "session_rejected")},
        {"proof while connected", &EngineTest::host,
         fromDesk(kClientId, sid, "auth_response", OrderedJson{{"proof", "00"}})},
        {"answer to the host", &EngineTest::host,
         fromDesk(kClientId, sid, "webrtc_answer",
                  OrderedJson{{"sdp", "v=0"}, {"type", "answer"}})},
        {"error for another session", &EngineTest::host,
         OrderedJson{{"type", "error"}, {"sessionId", "0000"}, {"error", "x"}}},
        {"unknown type", &EngineTest::host, fromDesk(kClientId, sid, "make_coffee")},
        {"connect request with a 129-character session", &EngineTest::host,
         fromDesk(stranger, QString(129, QLatin1Char('a')), "connect_request")},
        {"connect request without a sender", &EngineTest::host,
         OrderedJson{{"type", "connect_request"}, {"sessionId", "abc"}}},
        {"end with a payload that is not an object", &EngineTest::client,
         OrderedJson{{"type", "session_end"}, {"fromId", stranger.toStdString()}, {"payload", 5}}},
    };
    // Each message goes to the named desk. Both stay connected with the same session ID, and the
    // hub records nothing new.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto relayedBefore = hub.relayed.size();
        (this->*c.to).receive(c.message);
        settle();
        EXPECT_EQ(client.engine->phase(), SessionPhase::connected);
        EXPECT_EQ(host.engine->phase(), SessionPhase::connected);
        EXPECT_EQ(client.engine->sessionId(), sid);
        EXPECT_EQ(hub.relayed.size(), relayedBefore) << "nothing is answered";
    }
}

// A number where a string is expected fails only that message: the host stays idle and logs one
// failure line. The next well-formed request reaches waitingApproval.
TEST_F(EngineTest, MemberOfTheWrongTypeFailsOnlyThatMessageAndIsLogged) {
    LogCapture log;
    host.receive(fromDesk(kClientId, QStringLiteral("abcd"), "connect_request",
                          OrderedJson{{"quality", 5}}));
    settle();
    EXPECT_EQ(host.engine->phase(), SessionPhase::idle);
    EXPECT_EQ(
        log.matching(QStringLiteral("Pellory: signaling message connect_request failed")).size(),
        1);
    // The next message is handled as usual.
    host.receive(fromDesk(kClientId, QStringLiteral("abcd"), "connect_request",
                          OrderedJson{{"quality", "high"}, {"showCursor", true}}));
    settle();
    EXPECT_EQ(host.engine->phase(), SessionPhase::waitingApproval);
}

// Requested quality maps high to quality, low to speed, and medium or no value to balanced.
// showCursor=true captures with the cursor always shown, at the preset's frame rate.
TEST_F(EngineTest, RequestedQualityAndCursorApplyToTheHostSession) {
    struct Case {
        std::optional<std::string> quality;
        QualityPreset expected;
    };
    const std::vector<Case> cases{{"high", QualityPreset::quality},
                                  {"low", QualityPreset::speed},
                                  {"medium", QualityPreset::balanced},
                                  {std::nullopt, QualityPreset::balanced}};
    // Relays off so the client never reacts; each case ends the host session before the next.
    hub.deliverRelays = false;
    for (const auto& c : cases) {
        OrderedJson payload{{"showCursor", true}};
        if (c.quality) payload["quality"] = *c.quality;
        host.receive(fromDesk(kClientId, QStringLiteral("abcd"), "connect_request", payload));
        settle();
        runTask(host.engine->acceptIncomingRequest(*host.engine->pendingRequest()));
        settle();
        EXPECT_EQ(host.engine->quality(), c.expected);
        EXPECT_TRUE(host.engine->hostCursorVisible());
        EXPECT_EQ(host.capture.tracks.back()->captureConstraints.cursor,
                  webrtc::CursorMode::Always);
        EXPECT_EQ(host.capture.tracks.back()->captureConstraints.frameRate,
                  qualityPresetInfo(c.expected).frameRate);
        runTask(host.engine->endSession());
    }
}

TEST_F(EngineTest, CaptureFallsBackThroughTheConstraintSetsAndClampsTheMonitor) {
    // Three sources, the first with no name; it is still shown as "Monitor 1".
    host.capture.sources = {{"s0", ""}, {"s1", "Right"}, {"s2", "Left"}};
    // Any constraint set with a cursor option is refused, which forces the third fallback.
    host.capture.rejectWhen =
        [](const webrtc::DisplayMediaConstraints& c) -> std::optional<QString> {
        if (c.video && c.video->cursor) return QStringLiteral("cursor option unsupported");
        return std::nullopt;
    };
    ASSERT_NO_FATAL_FAILURE(connectUnattended());
    // Audio (refused by any capture), then without audio, then without the
    // cursor option: the third set wins.
    ASSERT_EQ(host.capture.attempts.size(), 3u);
    EXPECT_TRUE(host.capture.attempts[0].audio);
    EXPECT_FALSE(host.capture.attempts[1].audio);
    EXPECT_FALSE(host.capture.attempts[2].video->cursor.has_value());
    EXPECT_EQ(host.capture.attempts[2].video->frameRate, 30.0);
    ASSERT_EQ(client.engine->remoteMonitors().size(), 3u);
    EXPECT_EQ(client.engine->remoteMonitors()[0].name, "Monitor 1");

    // Monitor 7 of 3 is monitor 2; the old stream's tracks stop after the switch.
    client.engine->switchRemoteMonitor(7);
    settle();
    EXPECT_EQ(host.engine->activeMonitor(), 2);
    EXPECT_EQ(client.engine->activeMonitor(), 2);
    EXPECT_EQ(host.capture.tracks.back()->captureConstraints.deviceIdExact, QStringLiteral("s2"));
    // The new track replaces the old one on the same sender exactly once.
    EXPECT_EQ(host.pc()->fakeSenders()[0]->replaceCount, 1);
    EXPECT_EQ(host.capture.tracks.front()->readyState(),
              webrtc::MediaStreamTrack::ReadyState::Ended);
}

// When every capture attempt fails, the host refuses with code "unsupported" and both desks show
// the capture text with the reason appended.
TEST_F(EngineTest, CaptureImpossibleRejectsWithTheCaptureText) {
    host.capture.sources.clear();
    host.capture.rejectWhen = [](const webrtc::DisplayMediaConstraints&) -> std::optional<QString> {
        return QStringLiteral("no screen");
    };
    connectClient();
    runTask(host.engine->acceptIncomingRequest(*host.engine->pendingRequest()));
    settle();
    const QString text =
        QStringLiteral("Host screen capture failed (check Screen Recording permission): no screen");
    EXPECT_EQ(host.engine->phase(), SessionPhase::idle);
    EXPECT_EQ(host.engine->errorText(), text);
    EXPECT_EQ(client.engine->errorText(), text);
    EXPECT_EQ(hub.relayedOfType("session_rejected").back()["payload"]["code"], "unsupported");
}

TEST_F(EngineTest, NegotiationFailuresEndTheSessionWithTheirText) {
    struct Case {
        const char* name;
        Desk EngineTest::*desk;
        FakeOperation operation;
        QString text;
    };
    const std::vector<Case> cases{
        {"offer", &EngineTest::client, FakeOperation::CreateOffer,
         QStringLiteral("Failed to create WebRTC offer: boom")},
        {"answer applied", &EngineTest::client, FakeOperation::SetRemote,
         QStringLiteral("Failed to apply remote answer: boom")},
        {"answering", &EngineTest::host, FakeOperation::CreateAnswer,
         QStringLiteral("Failed to answer WebRTC offer: boom")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& desk = this->*c.desk;
        // failNext makes the given operation fail on each connection this desk's factory creates.
        // onCreate is reset afterwards so later cases negotiate normally.
        desk.factory.onCreate = [op = c.operation](FakePeerConnection& pc) {
            pc.failNext(op, QStringLiteral("boom"));
        };
        connectClient();
        runTask(host.engine->acceptIncomingRequest(*host.engine->pendingRequest()));
        settle();
        EXPECT_EQ(desk.engine->errorText(), c.text);
        EXPECT_EQ(client.engine->phase(), SessionPhase::idle);
        // The failing side ends, and the other side also goes idle.
        EXPECT_EQ(host.engine->phase(), SessionPhase::idle) << "the peer is told";
        desk.factory.onCreate = nullptr;
        for (auto* d : {&client, &host}) d->engine->clearError();
    }
}

TEST_F(EngineTest, NoSecretReachesTheLog) {
    // Debug logging on, so lower-level log lines are checked too. The rules are reset after the
    // session.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
    LogCapture log;
    setHostPassword(QStringLiteral("hunter2-unattended"));
    connectClient(QStringLiteral("wrong-pass-1"));
    waitFor([&] { return client.engine->awaitingPassword(); });
    client.engine->submitPassword(QStringLiteral("hunter2-unattended"), true);
    waitFor([&] { return client.engine->phase() == SessionPhase::connected; });
    ASSERT_EQ(client.engine->phase(), SessionPhase::connected);
    runTask(client.engine->endSession());
    settle();
    QLoggingCategory::setFilterRules(QString());

    // Both typed passwords, the host's unattended key, both device secrets, and each proof sent.
    // With two password submissions there are two proofs, hence at least seven.
    QStringList secrets{QStringLiteral("hunter2-unattended"), QStringLiteral("wrong-pass-1"),
                        host.settings->unattendedKey(), host.settings->deviceSecret(),
                        client.settings->deviceSecret()};
    for (const auto& r : hub.relayedOfType("auth_response")) {
        secrets << QString::fromStdString(r["payload"]["proof"].get<std::string>());
    }
    ASSERT_GE(secrets.size(), 7);
    const QString all = log.lines.join(QLatin1Char('\n'));
    for (const auto& secret : secrets) {
        // Each secret must be non-empty before its absence from the log is checked.
        ASSERT_FALSE(secret.isEmpty());
        EXPECT_FALSE(all.contains(secret)) << "a secret was logged";
    }
}

}  // namespace
}  // namespace pellory::test
