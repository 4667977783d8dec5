/*
 * Drives the client's SignalingService through a hand-driven channel and a manual clock, so a
 * timer fires only when a test advances time. The fixture builds settings from in-memory
 * preferences and a fake keychain, and loads them. It then creates the service with a factory that
 * records every channel the service opens, and it captures each passed-on envelope and each change
 * signal. Tests make the server speak by feeding frames into the newest channel. They then check
 * what the service sent, its state, its pending timers and its exact reconnection delays.
 * makeService rebuilds everything whenever a test needs other preferences.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/app_settings.h"
#include "core/identity.h"
#include "core/preference_keys.h"
#include "fake_credential_store.h"
#include "manual_clock.h"
#include "memory_preferences_store.h"
#include "run_task.h"
#include "services/signaling/signaling_service.h"

using namespace std::chrono_literals;
using pellory::AppSettings;
using pellory::Millis;
using pellory::OrderedJson;
using pellory::SignalingChannel;
using pellory::SignalingChannelClosed;
using pellory::SignalingEnvelope;
using pellory::SignalingService;
using pellory::SignalingState;
using pellory::test::ManualClock;
using pellory::test::TaskProbe;

namespace {

// A channel the test drives by hand: it records what the service sends and
// emits whatever the test makes the "server" say.
class FakeChannel final : public SignalingChannel {
public:
    // url records the address the service asked the factory for, so tests can check which URL was
    // used.
    explicit FakeChannel(QUrl u) : url(std::move(u)) {}

    // Throws the closed-channel error after close or while refuseSends is set; the service has to
    // treat that as a lost connection.
    void add(const QString& text) override {
        if (closed || refuseSends) throw SignalingChannelClosed();
        sent.push_back(text);
    }
    // Only sets a flag, so tests can see that the service dropped this channel.
    QCoro::Task<> close() override {
        closed = true;
        co_return;
    }

    void receive(const std::string& json) { emit textReceived(QString::fromStdString(json)); }
    void receiveBinary() { emit binaryReceived(QByteArray("\x00", 1)); }
    // Reports an error and then ends the input, the way a socket that cannot connect would.
    void fail() {
        emit errorOccurred(QStringLiteral("Connection refused"));
        finishIncoming();
    }
    // Ends the input with normal close code 1000.
    void end() { finishIncoming(1000, QStringLiteral("bye")); }

    // Parses each sent frame and collects its type member, in the order the frames were sent.
    std::vector<std::string> sentTypes() const {
        std::vector<std::string> out;
        for (const auto& s : sent) out.push_back(OrderedJson::parse(s.toStdString())["type"]);
        return out;
    }
    int count(const std::string& type) const {
        int n = 0;
        for (const auto& t : sentTypes()) n += t == type;
        return n;
    }
    OrderedJson sentJson(std::size_t i) const {
        return OrderedJson::parse(sent.at(i).toStdString());
    }

    QUrl url;
    std::vector<QString> sent;
    bool closed = false;
    bool refuseSends = false;
};

// Builds count saved desks with consecutive IDs starting at 100000000, so desk i has ID 100000000
// + i.
std::string savedDesksJson(int count) {
    OrderedJson list = OrderedJson::array();
    for (int i = 0; i < count; ++i) {
        list.push_back({{"deviceId", std::to_string(100000000 + i)},
                        {"alias", "Desk"},
                        {"platform", "windows"},
                        {"lastConnected", nullptr}});
    }
    return list.dump();
}

class SignalingServiceTest : public ::testing::Test {
protected:
    void SetUp() override { makeService(QStringLiteral("ws://signal.test/ws"), 0); }

    // The service was built on a reference to the settings, so it is destroyed before them.
    void makeService(const QString& url, int savedDesks,
                     std::optional<bool> allowUnencrypted = std::nullopt) {
        service.reset();
        settings.reset();
        auto prefs = std::make_unique<pellory::test::MemoryPreferencesStore>();
        // The device ID is stored with spaces, and the registration must carry it as nine digits.
        prefs->values.insert(pellory::keys::kDeviceId, QStringLiteral("123 456 789"));
        prefs->values.insert(pellory::keys::kSignalingUrl, url);
        // The setting is written only when given, so the default case tests its absent value.
        if (allowUnencrypted) {
            prefs->values.insert(pellory::keys::kAllowUnencryptedSignaling, *allowUnencrypted);
        }
        prefs->values.insert(pellory::keys::kDeviceName, QStringLiteral("Test Desk"));
        if (savedDesks > 0) {
            prefs->values.insert(pellory::keys::kSavedDesks,
                                 QString::fromStdString(savedDesksJson(savedDesks)));
        }
        settings = std::make_unique<AppSettings>(
            std::move(prefs), std::make_unique<pellory::test::CredentialStoreRef>(keyring), clock);
        // load is a coroutine that may wait on timers, so the clock moves on in 1 s steps, for up
        // to 60 s, until the load finishes.
        TaskProbe<void> load(settings->load());
        for (int i = 0; i < 60 && !load.done(); ++i) clock.advance(1s);
        ASSERT_TRUE(load.done());
        load.get();

        // Each channel is also kept in channels, so tests can still reach channels the service has
        // dropped.
        service = std::make_unique<SignalingService>(*settings, clock, [this](const QUrl& u) {
            auto ch = std::make_shared<FakeChannel>(u);
            channels.push_back(ch);
            return std::shared_ptr<SignalingChannel>(ch);
        });
        QObject::connect(service.get(), &SignalingService::messages,
                         [this](const SignalingEnvelope& e) { passedOn.push_back(e); });
        QObject::connect(service.get(), &SignalingService::changed, [this] { ++changes; });
    }

    // Needs at least one opened channel, and returns the newest one.
    FakeChannel& current() { return *channels.back(); }

    // extra is spliced in after the type member and must begin with a comma.
    void registerNow(const std::string& extra = "") {
        current().receive(R"({"type":"registered")" + extra + "}");
        ASSERT_EQ(service->state(), SignalingState::connected);
    }

    // Runs the clock until the service opens a new channel; returns how long
    // that took. Fails the test after `limit`.
    std::int64_t msUntilNextChannel(Millis limit = 120s) {
        // Moves the clock on 1 ms at a time, so the delay it returns is exact to the millisecond.
        // It stops after at most limit plus 1 ms.
        const auto before = channels.size();
        const auto start = clock.nowMs();
        while (channels.size() == before && clock.nowMs() - start <= limit.count()) {
            clock.advance(1ms);
        }
        EXPECT_GT(channels.size(), before) << "no reconnection within " << limit.count() << " ms";
        return clock.nowMs() - start;
    }

    ManualClock clock;
    pellory::test::FakeCredentialStore keyring;
    std::unique_ptr<AppSettings> settings;
    // Every channel ever opened, oldest first.
    std::vector<std::shared_ptr<FakeChannel>> channels;
    std::unique_ptr<SignalingService> service;
    // passedOn collects envelopes from the messages signal, and changes counts emissions of
    // changed.
    std::vector<SignalingEnvelope> passedOn;
    int changes = 0;
};

}  // namespace

// Right after connect, the registration is the first and only frame, and the state stays
// connecting until registered arrives. In the reply, the TURN entry without a credential is
// dropped during parsing, so one ICE server remains.
TEST_F(SignalingServiceTest, ConnectSendsRegistrationFirstAndBecomesConnectedOnRegistered) {
    service->connect();
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(current().url, QUrl("ws://signal.test/ws"));
    EXPECT_EQ(service->state(), SignalingState::connecting);
    ASSERT_EQ(current().sent.size(), 1u);
    const auto reg = current().sentJson(0);
    EXPECT_EQ(reg["type"], "register");
    EXPECT_EQ(reg["deviceId"], "123456789");
    EXPECT_EQ(reg["name"], "Test Desk");
    EXPECT_EQ(reg["secret"], settings->deviceSecret().toStdString());

    const int before = changes;
    registerNow(R"(,"iceServers":[{"urls":"stun:s:1"},{"urls":"turn:t","username":"u"}])");
    EXPECT_GT(changes, before);
    ASSERT_EQ(service->iceServers().size(), 1u);
    EXPECT_EQ(service->iceServers()[0].urls, QStringList{"stun:s:1"});
    ASSERT_EQ(passedOn.size(), 1u);
    EXPECT_EQ(passedOn[0].type, "registered");
}

// Registering with a secret other than the desk's own would make the server
// refuse the ID and the desk take a new one: without its secret the desk
// stays offline, keeps trying to read it, and registers once it can.
TEST_F(SignalingServiceTest, WithoutItsSecretTheDeskStaysOfflineUntilTheKeychainAnswers) {
    const QString secret(64, QChar('d'));
    // The secret is in the keychain, but every read fails, so the settings load without it.
    keyring.values.insert(QStringLiteral("pel_device_secret"), secret);
    keyring.mode = pellory::test::FakeCredentialStore::Mode::fails;
    keyring.calls.clear();
    makeService(QStringLiteral("ws://signal.test/ws"), 0);
    ASSERT_FALSE(settings->hasDeviceSecret());

    service->connect();
    clock.advance(3min);
    // After three minutes there is still no channel, and no write to the keychain, so the stored
    // secret is never replaced by a new one.
    EXPECT_TRUE(channels.empty()) << "no connection may register without the desk's secret";
    EXPECT_NE(service->state(), SignalingState::connected);
    EXPECT_FALSE(keyring.calls.contains(QStringLiteral("write:pel_device_secret")));

    keyring.mode = pellory::test::FakeCredentialStore::Mode::works;
    // Once reads succeed, a channel opens within 60 s and registers with the stored secret.
    msUntilNextChannel(60s);
    ASSERT_EQ(channels.size(), 1u);
    const auto reg = current().sentJson(0);
    EXPECT_EQ(reg["type"], "register");
    EXPECT_EQ(reg["deviceId"], "123456789");
    EXPECT_EQ(reg["secret"], secret.toStdString());
    registerNow();
}

// The registration carries the device secret: without the user's setting it
// never goes to another computer over plain ws://.
TEST_F(SignalingServiceTest, UnencryptedSignalingToAnotherComputerNeedsTheSetting) {
    makeService(QStringLiteral("ws://signal.test/ws"), 0, false);
    service->connect();
    clock.advance(5min);
    EXPECT_TRUE(channels.empty());
    EXPECT_EQ(service->state(), SignalingState::disconnected);
    const auto notice = service->takeNotice();
    ASSERT_TRUE(notice.has_value());
    EXPECT_TRUE(notice->contains("wss://")) << notice->toStdString();

    makeService(QStringLiteral("ws://127.0.0.1:8787/ws"), 0, false);
    service->connect();
    ASSERT_EQ(channels.size(), 1u);
    makeService(QStringLiteral("ws://signal.test/ws"), 0, true);
    service->connect();
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(current().sentJson(0)["type"], "register");
}

TEST_F(SignalingServiceTest, EmptyUrlStaysDisconnectedAndNeverRetries) {
    // A URL of only spaces counts as empty, so the service opens no channel and leaves no timer
    // pending.
    makeService(QStringLiteral("   "), 0);
    service->connect();
    EXPECT_EQ(service->state(), SignalingState::disconnected);
    clock.advance(10min);
    EXPECT_TRUE(channels.empty());
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST_F(SignalingServiceTest, PingAndPresenceEveryFifteenSeconds) {
    // With three saved desks, registered triggers one presence query at once. Each 15 s step then
    // sends a ping and another query: after 30 s there are 2 pings and 3 queries.
    makeService(QStringLiteral("ws://signal.test/ws"), 3);
    service->connect();
    registerNow();
    EXPECT_EQ(current().count("presence_query"), 1) << "registered queries presence at once";
    for (int i = 0; i < 2; ++i) {
        clock.advance(15s);
        current().receive(R"({"type":"pong"})");
    }
    EXPECT_EQ(current().count("ping"), 2);
    EXPECT_EQ(current().count("presence_query"), 3);
    EXPECT_TRUE(passedOn.size() == 1) << "pong is not passed on";
}

TEST_F(SignalingServiceTest, PresenceOfFourHundredFiftyDesksGoesInRunsOf200) {
    // The 450 saved IDs go out in saved order, in queries of at most 200: 200, 200 and 50.
    makeService(QStringLiteral("ws://signal.test/ws"), 450);
    service->connect();
    registerNow();
    std::vector<std::size_t> sizes;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < current().sent.size(); ++i) {
        auto m = current().sentJson(i);
        if (m["type"] != "presence_query") continue;
        sizes.push_back(m["deviceIds"].size());
        for (auto& id : m["deviceIds"]) ids.push_back(id);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
    ASSERT_EQ(ids.size(), 450u);
    EXPECT_EQ(ids.front(), "100000000");
    EXPECT_EQ(ids.back(), "100000449");
}

TEST_F(SignalingServiceTest, PresenceResultUpdatesTheAddressBookAndIsPassedOn) {
    makeService(QStringLiteral("ws://signal.test/ws"), 2);
    service->connect();
    registerNow();
    // Only the second desk, 100000001, is in the result, so the first desk stays offline.
    current().receive(
        R"({"type":"presence_result","statuses":{"100000001":{"online":true,"unattendedEnabled":true}}})");
    EXPECT_FALSE(settings->savedDesks()[0].isOnline);
    EXPECT_TRUE(settings->savedDesks()[1].isOnline);
    EXPECT_TRUE(settings->savedDesks()[1].unattendedEnabled);
    EXPECT_EQ(passedOn.back().type, "presence_result");
}

// --- back-off ---

struct BackoffCase {
    // r is the fixed value the random source returns for every back-off.
    double r;
    std::vector<std::int64_t> delays;  // ms, for retries 1..7
};

class SignalingBackoff : public SignalingServiceTest,
                         public ::testing::WithParamInterface<BackoffCase> {};

TEST_P(SignalingBackoff, UnansweredRegistrationTimesOutAfterTenSecondsThenBacksOff) {
    // The random source is fixed at r. Each round leaves the registration unanswered for 10 s, and
    // afterwards the reconnect timer must be the only timer pending.
    service->setRandomSource([r = GetParam().r] { return r; });
    service->connect();
    for (std::int64_t expected : GetParam().delays) {
        // The server accepts but never says "registered".
        clock.advance(9'999ms);
        EXPECT_EQ(service->state(), SignalingState::connecting);
        clock.advance(1ms);
        EXPECT_EQ(service->state(), SignalingState::disconnected);
        EXPECT_TRUE(channels.back()->closed);
        EXPECT_EQ(clock.msUntilNextTimer(), expected) << "only the reconnect timer is left";
        EXPECT_EQ(msUntilNextChannel(), expected);
        EXPECT_EQ(service->state(), SignalingState::connecting);
    }
}

// The expected delays fit a base that starts at 1000 ms and doubles up to a cap of 15000 ms,
// multiplied by 1 + 2r. At r = 0.5 this gives 2000, 4000, 8000, 16000 and then 30000 ms from the
// fifth retry on. An r just under 1 comes out at the rounded triple.
INSTANTIATE_TEST_SUITE_P(
    RangeEnds, SignalingBackoff,
    ::testing::Values(BackoffCase{0.0, {1000, 2000, 4000, 8000, 15000, 15000, 15000}},
                      BackoffCase{0.999999, {3000, 6000, 12000, 24000, 45000, 45000, 45000}},
                      BackoffCase{0.5, {2000, 4000, 8000, 16000, 30000, 30000, 30000}}));

// Uses the service's default random source. Every failure's delay falls between the base and three
// times the base.
TEST_F(SignalingServiceTest, RandomBackoffStaysInItsRanges) {
    const std::pair<std::int64_t, std::int64_t> ranges[] = {
        {1000, 3000}, {2000, 6000}, {4000, 12000}, {8000, 24000}, {15000, 45000}, {15000, 45000}};
    for (int round = 0; round < 5; ++round) {
        // Each round starts with reconnectNow and sees the ranges begin again at 1 to 3 s, so
        // reconnectNow resets the attempt count.
        service->reconnectNow();
        for (auto [lo, hi] : ranges) {
            current().fail();
            const auto delay = clock.msUntilNextTimer();
            EXPECT_GE(delay, lo);
            EXPECT_LE(delay, hi);
            msUntilNextChannel();
        }
    }
}

TEST_F(SignalingServiceTest, AfterRegisteredTheNextLossWaitsOneToThreeSecondsAgain) {
    // An r just under 1 puts each delay at the top of its range. Four losses without registering
    // raise the attempt count to 4. Registering resets it, so the next loss waits 3000 ms again.
    service->setRandomSource([] { return 0.999999; });
    service->connect();
    for (int i = 0; i < 4; ++i) {
        current().end();
        msUntilNextChannel();
    }
    EXPECT_EQ(service->reconnectAttempts(), 4);
    registerNow();
    EXPECT_EQ(service->reconnectAttempts(), 0);
    current().end();
    EXPECT_EQ(msUntilNextChannel(), 3000);
}

// Both a socket error and a send that throws the closed error count as disconnection. After the
// failed send the service also closes the channel.
TEST_F(SignalingServiceTest, SocketErrorAndSendFailureAreDisconnections) {
    service->connect();
    registerNow();
    current().fail();
    EXPECT_EQ(service->state(), SignalingState::disconnected);
    msUntilNextChannel();
    registerNow();
    current().refuseSends = true;
    service->sendRelay("s1", "987 654 321", "session_end");
    EXPECT_EQ(service->state(), SignalingState::disconnected);
    EXPECT_TRUE(channels.back()->closed);
}

// --- liveness ---

TEST_F(SignalingServiceTest, DeadConnectionDetectedAfterThirtyFiveSilentSeconds) {
    service->connect();
    registerNow();
    // After exactly 35 silent seconds the connection still counts as alive. One more dead-check
    // interval later it is disconnected, so detection comes at the first check after 35 s.
    clock.advance(35s);
    EXPECT_EQ(service->state(), SignalingState::connected) << "not more than 35 s yet";
    clock.advance(SignalingService::kDeadCheckInterval);
    EXPECT_EQ(service->state(), SignalingState::disconnected);
}

TEST_F(SignalingServiceTest, AnyFrameEvenUnparsableKeepsTheConnectionAlive) {
    service->connect();
    registerNow();
    // A frame every 10 s keeps 120 s of traffic alive, whether it is bad JSON, binary or an array.
    // The 12 frames plus registered make 13 frames counted, yet none of them is passed on.
    for (int i = 0; i < 12; ++i) {
        clock.advance(10s);
        if (i % 3 == 0) current().receive("not json");
        if (i % 3 == 1) current().receiveBinary();
        if (i % 3 == 2) current().receive("[1,2]");
    }
    EXPECT_EQ(service->state(), SignalingState::connected);
    EXPECT_EQ(channels.size(), 1u);
    EXPECT_EQ(service->framesReceived(), 13);
    EXPECT_EQ(passedOn.size(), 1u) << "only the registered envelope";
}

TEST_F(SignalingServiceTest, CallbacksOfAnOldChannelAreIgnored) {
    service->connect();
    auto old = channels.back();
    // reconnectNow closes the first channel and opens a second. Frames and errors that arrive
    // later on the old channel change neither the state nor passedOn.
    service->reconnectNow();
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_TRUE(old->closed);
    old->receive(R"({"type":"registered"})");
    old->receive(R"({"type":"connect_request","fromId":"1","sessionId":"s"})");
    old->fail();
    EXPECT_EQ(service->state(), SignalingState::connecting);
    EXPECT_TRUE(passedOn.empty());
    EXPECT_FALSE(channels.back()->closed);
}

// --- replaced and id_owned ---

TEST_F(SignalingServiceTest, ReplacedStopsEveryReconnectionUntilReconnectNow) {
    service->connect();
    registerNow();
    // replaced closes the channel and is final. Neither an app resume nor 10 minutes leads to a
    // reconnect, and ensureConnected answers false at once. Only reconnectNow opens a channel
    // again.
    current().receive(R"({"type":"replaced"})");
    EXPECT_EQ(service->state(), SignalingState::replaced);
    EXPECT_TRUE(current().closed);
    EXPECT_EQ(passedOn.size(), 1u) << "replaced is not passed on";
    service->onAppResumed();
    clock.advance(10min);
    EXPECT_EQ(channels.size(), 1u);
    EXPECT_EQ(service->state(), SignalingState::replaced);

    TaskProbe<bool> ensure(service->ensureConnected());
    ASSERT_TRUE(ensure.done());
    EXPECT_FALSE(ensure.get());

    service->reconnectNow();
    EXPECT_EQ(channels.size(), 2u);
    EXPECT_EQ(service->state(), SignalingState::connecting);
}

TEST_F(SignalingServiceTest, IdOwnedRenewsIdentityThreeTimesAndTheFourthStops) {
    service->connect();
    QStringList ids{settings->deviceId()};
    // Each id_owned takes a new ID and secret, reconnects at once with them and leaves a notice
    // that can be taken only once. The fourth id_owned disconnects, keeps the ID and does not
    // retry.
    for (int i = 1; i <= 3; ++i) {
        const QString oldFormatted = settings->formattedDeviceId();
        const QString oldSecret = settings->deviceSecret();
        current().receive(R"({"type":"error","error":"id_owned"})");
        EXPECT_EQ(service->idOwnedCount(), i);
        ASSERT_EQ(channels.size(), static_cast<std::size_t>(i + 1)) << "reconnects at once";
        EXPECT_EQ(service->state(), SignalingState::connecting);
        EXPECT_NE(settings->deviceSecret(), oldSecret);
        EXPECT_FALSE(ids.contains(settings->deviceId()));
        ids << settings->deviceId();
        EXPECT_EQ(current().sentJson(0)["deviceId"], settings->deviceId().toStdString());
        EXPECT_EQ(current().sentJson(0)["secret"], settings->deviceSecret().toStdString());
        const auto notice = service->takeNotice();
        ASSERT_TRUE(notice);
        EXPECT_EQ(*notice, QStringLiteral("Your Pellory ID %1 is registered to another device, so "
                                          "this device got a new ID: %2.")
                               .arg(oldFormatted, settings->formattedDeviceId()));
        EXPECT_FALSE(service->takeNotice()) << "the notice is shown once";
    }
    const QString lastId = settings->deviceId();
    current().receive(R"({"type":"error","error":"id_owned"})");
    EXPECT_EQ(service->state(), SignalingState::disconnected);
    EXPECT_EQ(settings->deviceId(), lastId);
    clock.advance(10min);
    EXPECT_EQ(channels.size(), 4u);
    EXPECT_TRUE(passedOn.empty()) << "id_owned is not passed on";

    // Only a later registration resets the count.
    service->reconnectNow();
    // Registering after reconnectNow is what resets the id_owned count to zero.
    registerNow();
    EXPECT_EQ(service->idOwnedCount(), 0);
}

TEST_F(SignalingServiceTest, OtherErrorsAndUnknownTypesArePassedOn) {
    service->connect();
    registerNow();
    current().receive(R"({"type":"error","error":"rate_limited","sessionId":"s1"})");
    current().receive(R"({"type":"something_new","fromId":"987654321"})");
    current().receive(R"({"type":"peer_offline","sessionId":"s1"})");
    // Four envelopes: registered, then an error other than id_owned, an unknown type and
    // peer_offline, all passed on as they are.
    ASSERT_EQ(passedOn.size(), 4u);
    EXPECT_EQ(passedOn[1].error, QString("rate_limited"));
    EXPECT_EQ(passedOn[2].type, "something_new");
    EXPECT_EQ(passedOn[3].sessionId, QString("s1"));
}

// --- ensureConnected ---

TEST_F(SignalingServiceTest, EnsureConnectedWaitsForRegistrationAtMostSixSeconds) {
    // On a disconnected service, ensureConnected opens a channel and then waits up to 6 s for
    // registration before answering false.
    TaskProbe<bool> slow(service->ensureConnected());
    ASSERT_EQ(channels.size(), 1u) << "a disconnected service connects";
    clock.advance(5'999ms);
    EXPECT_FALSE(slow.done());
    clock.advance(1ms);
    ASSERT_TRUE(slow.done());
    EXPECT_FALSE(slow.get());

    // At 6 s the first attempt is still open, since its 10 s registration timeout has not passed,
    // so the second call reuses it. Registration comes at 8 s.
    TaskProbe<bool> quick(service->ensureConnected());
    EXPECT_EQ(channels.size(), 1u) << "an attempt in progress is awaited, not restarted";
    clock.advance(2s);
    registerNow();
    ASSERT_TRUE(quick.done());
    EXPECT_TRUE(quick.get());

    TaskProbe<bool> already(service->ensureConnected());
    ASSERT_TRUE(already.done());
    EXPECT_TRUE(already.get());
}

TEST_F(SignalingServiceTest, EnsureConnectedIsAnsweredFalseByReplaced) {
    // A replaced frame while the call is waiting answers false at once.
    TaskProbe<bool> waiting(service->ensureConnected());
    current().receive(R"({"type":"replaced"})");
    ASSERT_TRUE(waiting.done());
    EXPECT_FALSE(waiting.get());
}

// --- resume ---

TEST_F(SignalingServiceTest, ResumeProbesARecentConnectionAndReconnectsWithoutAnswer) {
    // A pong at 20 s answers the ping sent at 15 s. Resuming at 25 s sends one probe ping. Because
    // no frame arrives within 3 s, a new channel opens, and this does not count as a reconnect
    // attempt.
    service->connect();
    registerNow();
    clock.advance(20s);
    current().receive(R"({"type":"pong"})");  // at 15 s a ping went out
    clock.advance(5s);
    const int pingsBefore = current().count("ping");
    service->onAppResumed();
    EXPECT_EQ(current().count("ping"), pingsBefore + 1);
    clock.advance(2'999ms);
    EXPECT_EQ(channels.size(), 1u);
    clock.advance(1ms);
    EXPECT_EQ(channels.size(), 2u) << "no frame within 3 s";
    EXPECT_EQ(service->reconnectAttempts(), 0);
}

TEST_F(SignalingServiceTest, ResumeProbeAnsweredKeepsTheConnection) {
    service->connect();
    registerNow();
    clock.advance(20s);
    // The probe ping is answered 1 s after resume, and the channel then survives at least 10 more
    // seconds.
    service->onAppResumed();
    clock.advance(1s);
    current().receive(R"({"type":"pong"})");
    clock.advance(10s);
    EXPECT_EQ(channels.size(), 1u);
    EXPECT_EQ(service->state(), SignalingState::connected);
}

TEST_F(SignalingServiceTest, ResumeLeavesAYoungAttemptAloneAndRestartsAnOldOne) {
    // An attempt that is 3 s old is left alone on resume, but one 1 ms older is restarted.
    service->connect();
    clock.advance(3s);
    service->onAppResumed();
    EXPECT_EQ(channels.size(), 1u);
    clock.advance(1ms);
    service->onAppResumed();
    EXPECT_EQ(channels.size(), 2u);
}

TEST_F(SignalingServiceTest, ResumeAfterLongSilenceOrWhileDisconnectedConnectsAtOnce) {
    service->connect();
    registerNow();
    // The system slept: the wall clock jumped without timers firing.
    clock.setNow(clock.now() + 60s);
    // After a 60 s jump with no timers firing, resume reconnects at once instead of probing.
    service->onAppResumed();
    EXPECT_EQ(channels.size(), 2u);

    current().fail();
    ASSERT_EQ(service->state(), SignalingState::disconnected);
    // Resuming while disconnected connects at once, skipping the pending back-off.
    service->onAppResumed();
    EXPECT_EQ(channels.size(), 3u) << "no waiting for the back-off";
}

TEST_F(SignalingServiceTest, SendRelayWritesTheRelayLayout) {
    service->connect();
    registerNow();
    // The target ID loses its spaces, and the members come out in the order type, targetId,
    // sessionId, payload.
    service->sendRelay("abc", "987 654 321", "connect_request",
                       pellory::connectRequestPayload(false, "speed", true));
    EXPECT_EQ(current().sent.back().toStdString(),
              R"({"type":"connect_request","targetId":"987654321","sessionId":"abc",)"
              R"("payload":{"hasPassword":false,"quality":"speed","showCursor":true}})");
}

TEST_F(SignalingServiceTest, SendRawWithoutChannelIsDropped) {
    // No channel exists before connect, so sendRaw must neither throw nor open one.
    EXPECT_NO_THROW(service->sendRaw(pellory::buildPingMessage()));
    EXPECT_TRUE(channels.empty());
}
