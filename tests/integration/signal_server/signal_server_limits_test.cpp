// Hostile and broken clients: the server answers or drops them, stays up,
// and a legitimate pair of desks keeps relaying throughout.
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <QTest>

#include "http_get.h"
#include "raw_ws_client.h"
#include "signal_server_process.h"
#include "ws_test_client.h"

namespace pellory::test {
namespace {

using Json = WsTestClient::Json;

// Each test starts its own server, then registers client_ (810000001) and host_ (810000002) as a
// well-behaved pair; after the misbehaviour under test, expectPairStillRelays shows the server
// still serves them.
class SignalServerLimitsTest : public ::testing::Test {
protected:
    // extraArgs go to the server's command line; connectLimits is handed to
    // SignalServerProcess::Options unchanged.
    void start(std::vector<std::string> extraArgs = {}, bool connectLimits = false) {
        SignalServerProcess::Options options;
        options.extraArgs = std::move(extraArgs);
        options.connectLimits = connectLimits;
        server_ = std::make_unique<SignalServerProcess>(options);
        ASSERT_TRUE(server_->ok()) << server_->error();
        client_ = open();
        host_ = open();
        ASSERT_EQ(client_->registerAs("810000001", secretOf('1'))->at("type"), "registered");
        ASSERT_EQ(host_->registerAs("810000002", secretOf('2'))->at("type"), "registered");
    }

    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function returning a value; a
    // failed open still returns the client.
    std::unique_ptr<WsTestClient> open() {
        auto c = std::make_unique<WsTestClient>();
        EXPECT_TRUE(c->open(server_->wsUrl()));
        return c;
    }

    // The legitimate pair still relays both ways, and the server is healthy.
    void expectPairStillRelays() {
        EXPECT_EQ(httpGetStatus(server_->port(), "/healthz"), 200);
        // The pair exchanges one candidate each way; the host must see the client's registered ID
        // as fromId and the payload unchanged.
        client_->send({{"type", "ice_candidate"},
                       {"targetId", "810000002"},
                       {"sessionId", "legit"},
                       {"payload", {{"candidate", "c"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}});
        auto got = host_->next();
        ASSERT_TRUE(got) << "host received nothing";
        EXPECT_EQ((*got)["fromId"], "810000001");
        EXPECT_EQ((*got)["payload"]["candidate"], "c");
        host_->send({{"type", "ice_candidate"},
                     {"targetId", "810000001"},
                     {"sessionId", "legit"},
                     {"payload", {{"candidate", "d"}}}});
        got = client_->next();
        ASSERT_TRUE(got) << "client received nothing";
        EXPECT_EQ((*got)["payload"]["candidate"], "d");
    }

    std::unique_ptr<SignalServerProcess> server_;
    std::unique_ptr<WsTestClient> client_;
    std::unique_ptr<WsTestClient> host_;
};

// All three frames are over the size limit: a flat 70 KiB string, 100,000 '[' characters, and a
// well-formed ping padded past 65 KiB, so the limit applies before parsing. Each gets its own
// connection because the server closes it with 1009, the WebSocket close code for a message too
// big.
TEST_F(SignalServerLimitsTest, OversizedFramesCloseTheConnection) {
    start();
    for (const std::string& text :
         {std::string(70 * 1024, 'x'), std::string(100'000, '['),  // 100k-deep nesting
          "{\"type\":\"ping\",\"pad\":\"" + std::string(65 * 1024, 'a') + "\"}"}) {
        auto attacker = open();
        attacker->sendText(QByteArray::fromStdString(text));
        EXPECT_TRUE(attacker->waitClosed());
        EXPECT_EQ(attacker->closeCode(), 1009);
    }
    expectPairStillRelays();
}

TEST_F(SignalServerLimitsTest, MalformedMessagesAreAnsweredWithErrors) {
    start();
    struct Case {
        std::string text;
        const char* error;
    };
    // Text that does not parse gives invalid_json; JSON that is not an object with a string type
    // gives invalid_message; nesting beyond the limit gives too_deep; an unknown type gives
    // unknown_type. The 30,000 '[' stay under the size that closed connections in the test above,
    // so they reach the depth check.
    const Case cases[] = {
        {"hello", "invalid_json"},
        {"{\"type\":\"ping\"", "invalid_json"},
        {"[1,2,3]", "invalid_message"},
        {"\"ping\"", "invalid_message"},
        {"{\"type\":5}", "invalid_message"},
        {"{}", "invalid_message"},
        {"{\"type\":\"register\",\"deviceId\":" + std::string(33, '[') + std::string(33, ']') + "}",
         "too_deep"},
        {std::string(30'000, '['), "too_deep"},  // deep but within the frame limit
        {"{\"type\":\"launch_missiles\"}", "unknown_type"},
    };
    // Errors here leave the connection open, so one connection runs all cases and each reply is
    // read right after its message.
    auto attacker = open();
    for (const auto& c : cases) {
        attacker->sendText(QByteArray::fromStdString(c.text));
        EXPECT_EQ(attacker->next(), (Json{{"type", "error"}, {"error", c.error}}))
            << c.text.substr(0, 40);
    }
    attacker->sendBinary(QByteArray("\x00\x01\x02", 3));
    EXPECT_EQ(attacker->next(), (Json{{"type", "error"}, {"error", "binary_not_supported"}}));
    // A pong after all the errors shows the connection survived them.
    attacker->send({{"type", "ping"}});
    EXPECT_EQ(attacker->next(), (Json{{"type", "pong"}}));
    expectPairStillRelays();
}

TEST_F(SignalServerLimitsTest, FloodingConnectionIsDropped) {
    // At 50 messages per second with a burst of 100, the first 100 pings pass at once and later
    // ones only as the budget refills, so 2000 sent in a tight loop cannot all pass.
    start({"--msg-rate", "50", "--msg-burst", "100"});
    auto flooder = open();
    for (int i = 0; i < 2000; ++i) flooder->send({{"type", "ping"}});
    int pongs = 0;
    std::optional<Json> last;
    // Pongs are counted until the first other message or two seconds of silence; last stays empty
    // if only pongs arrive.
    while (auto m = flooder->next(2000)) {
        if ((*m)["type"] == "pong") {
            ++pongs;
        } else {
            last = m;
            break;
        }
    }
    EXPECT_EQ(last, (Json{{"type", "error"}, {"error", "rate_limited"}}));
    EXPECT_GE(pongs, 100);
    EXPECT_LT(pongs, 2000);
    EXPECT_TRUE(flooder->waitClosed());
    // 1008 is the WebSocket policy-violation close code.
    EXPECT_EQ(flooder->closeCode(), 1008);
    expectPairStillRelays();
}

TEST_F(SignalServerLimitsTest, RegistrationBruteForceIsThrottledAndTheOwnerKeepsItsId) {
    // With a failure limit of 5, the first five wrong secrets for 810000002 get id_owned and the
    // remaining 25 get rate_limited.
    start({"--register-fail-limit", "5"});
    auto attacker = open();
    int idOwned = 0, rateLimited = 0;
    for (int i = 0; i < 30; ++i) {
        char secret[65];
        // Formats i + 1000 as 64 zero-padded hex digits, a well-formed secret, so each try reaches
        // the ownership check instead of invalid_secret; i = 0 gives 61 zeros followed by "3e8".
        std::snprintf(secret, sizeof secret, "%064x", i + 1000);
        const auto reply = attacker->registerAs("810000002", secret);
        ASSERT_TRUE(reply);
        const std::string error = reply->value("error", "");
        idOwned += error == "id_owned";
        rateLimited += error == "rate_limited";
    }
    EXPECT_EQ(idOwned, 5);
    EXPECT_EQ(rateLimited, 25);
    // Other IDs are not affected by the lockout of this one.
    EXPECT_EQ(attacker->registerAs("810000009", secretOf('9'))->at("type"), "registered");
    expectPairStillRelays();
    // The owner's secret never reaches the log.
    EXPECT_EQ(server_->log().find(secretOf('2')), std::string::npos);
}

// One desk asking the same host again and again (each request would put a
// prompt in front of the host's user) is cut to the default burst; the
// refusals say why, nothing else of the pest's is cut, and another desk
// still reaches the host. (Refill over time: tests/unit, with a hand-moved
// clock.)
TEST_F(SignalServerLimitsTest, ConnectRequestFloodIsCutAndOthersStillReachTheHost) {
    start({}, /*connectLimits=*/true);
    auto pest = open();
    ASSERT_EQ(pest->registerAs("810000003", secretOf('3'))->at("type"), "registered");
    // kBurst must equal the server's default per-pair burst for the counts below to hold.
    constexpr int kFlood = 30, kBurst = 5;  // the server's default burst per pair
    for (int i = 0; i < kFlood; ++i) {
        pest->send({{"type", "connect_request"},
                    {"targetId", "810000002"},
                    {"sessionId", "p" + std::to_string(i)},
                    {"payload", Json::object()}});
    }
    for (int i = 0; i < kFlood - kBurst; ++i) {
        auto refusal = pest->next();
        ASSERT_TRUE(refusal) << "refusal " << i;
        // Each refusal names the session it refuses, so the i-th refusal belongs to request p(5 +
        // i), while requests p0 to p4 went to the host.
        EXPECT_EQ((*refusal)["sessionId"], "p" + std::to_string(kBurst + i));
        EXPECT_EQ((*refusal)["type"], "error");
        EXPECT_EQ((*refusal)["error"], "rate_limited");
        EXPECT_EQ((*refusal)["reason"], "too_many_connect_requests");
        // A missing retryAfterMs reads as -1 and fails the check below.
        const auto wait = refusal->value("retryAfterMs", std::int64_t(-1));
        EXPECT_GT(wait, 0);
        EXPECT_LE(wait, 5000);
    }
    for (int i = 0; i < kBurst; ++i) {
        auto got = host_->next();
        ASSERT_TRUE(got);
        EXPECT_EQ((*got)["type"], "connect_request");
        EXPECT_EQ((*got)["sessionId"], "p" + std::to_string(i));
    }
    host_->send({{"type", "ping"}});
    // The pong comes first only if no sixth request was queued for the host.
    EXPECT_EQ(host_->next(), (Json{{"type", "pong"}})) << "more than the burst reached the host";

    // client_ reaching the same host shows the limit is per pair, not per target.
    client_->send({{"type", "connect_request"},
                   {"targetId", "810000002"},
                   {"sessionId", "other"},
                   {"payload", Json::object()}});
    auto got = host_->next();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["fromId"], "810000001");
    EXPECT_EQ((*got)["sessionId"], "other");
    pest->send({{"type", "ping"}});
    EXPECT_EQ(pest->next(), (Json{{"type", "pong"}}));
    expectPairStillRelays();
}

TEST_F(SignalServerLimitsTest, ConnectionRatePerAddressIsLimited) {
    SignalServerProcess::Options options;
    // Burst 4 with 0.01 new connections per second refills one slot per 100 seconds, so nothing
    // refills during the test; the readiness probe used one slot, leaving three of the six opens
    // to succeed.
    options.extraArgs = {"--conn-rate", "0.01", "--conn-burst", "4"};
    server_ = std::make_unique<SignalServerProcess>(options);
    ASSERT_TRUE(server_->ok()) << server_->error();  // the readiness probe took one
    std::vector<std::unique_ptr<WsTestClient>> clients;
    int opened = 0;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<WsTestClient>());
        // open returns a bool, counted here; each refused open waits up to 3000 ms.
        opened += clients.back()->open(server_->wsUrl(), 3000);
    }
    EXPECT_EQ(opened, 3);
    // The refused ones did not take the server down.
    clients[0]->send({{"type", "ping"}});
    // clients[0] is among the three that opened.
    EXPECT_EQ(clients[0]->next(), (Json{{"type", "pong"}}));
}

TEST_F(SignalServerLimitsTest, HandshakeRegistrationAndIdleDeadlines) {
    // Each deadline catches one of the three stalled connections below, while the pair stays open
    // by answering the server's pings within the 400 ms idle limit.
    start({"--handshake-timeout-ms", "300", "--register-timeout-ms", "600", "--idle-timeout-ms",
           "400"});
    // Connects but never sends a request.
    RawWsClient silentTcp;
    ASSERT_TRUE(silentTcp.connectTcp(server_->port()));
    // Opens the WebSocket but never registers.
    auto unregistered = open();
    // Registers but then answers no ping at all.
    RawWsClient deaf;
    ASSERT_TRUE(deaf.connectTcp(server_->port()));
    ASSERT_TRUE(deaf.handshake());
    ASSERT_TRUE(deaf.sendText(
        Json({{"type", "register"}, {"deviceId", "810000005"}, {"secret", secretOf('5')}}).dump()));

    // Three seconds is well beyond each of the 300, 600 and 400 ms deadlines.
    EXPECT_TRUE(QTest::qWaitFor([&] { return silentTcp.closedByServer(); }, 3000));
    EXPECT_TRUE(unregistered->waitClosed(3000));
    EXPECT_EQ(unregistered->closeCode(), 1008);
    EXPECT_TRUE(QTest::qWaitFor([&] { return deaf.closedByServer(); }, 3000));
    // The registered pair answers the server's pings and stays connected.
    EXPECT_TRUE(client_->isOpen());
    EXPECT_TRUE(host_->isOpen());
    expectPairStillRelays();
}

TEST_F(SignalServerLimitsTest, ConsumerThatDoesNotReadIsDroppedNotBuffered) {
    // A 256 KiB send-queue cap with raised rate limits makes the queue cap, not the message rate,
    // the limit the sender hits.
    start({"--send-queue-bytes", "262144", "--msg-rate", "10000", "--msg-burst", "10000"});
    RawWsClient stalled;
    // A small receive buffer and never reading keep the server's outgoing data for this connection
    // piling up on the server's side.
    ASSERT_TRUE(stalled.connectTcp(server_->port(), /*smallReceiveBuffer=*/true));
    ASSERT_TRUE(stalled.handshake());
    ASSERT_TRUE(stalled.sendText(
        Json({{"type", "register"}, {"deviceId", "810000007"}, {"secret", secretOf('7')}}).dump()));
    auto sender = open();
    ASSERT_EQ(sender->registerAs("810000008", secretOf('8'))->at("type"), "registered");
    const std::string big(60 * 1024, 'o');
    bool offline = false;
    // Up to 800 offers of 60 KiB, about 48 MB; every 20 sends the replies are drained with short
    // waits so that peer_offline stops the loop early.
    for (int i = 0; i < 800 && !offline; ++i) {
        sender->send({{"type", "webrtc_offer"},
                      {"targetId", "810000007"},
                      {"sessionId", "s"},
                      {"payload", {{"sdp", big}, {"type", "offer"}}}});
        if (i % 20 == 19) {
            while (auto m = sender->next(50)) offline = offline || (*m)["type"] == "peer_offline";
        }
    }
    // If the drop came after the last drain, wait up to three seconds per message for
    // peer_offline.
    while (!offline) {
        auto m = sender->next(3000);
        if (!m) break;
        offline = (*m)["type"] == "peer_offline";
    }
    EXPECT_TRUE(offline) << "the stalled consumer was never dropped";
    // The server logs the drop with the text "slow consumer".
    EXPECT_NE(server_->log().find("slow consumer"), std::string::npos);
    expectPairStillRelays();
}

}  // namespace
}  // namespace pellory::test
