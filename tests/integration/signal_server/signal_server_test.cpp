// The real pellory-signal on loopback: registration, ownership, presence,
// relaying and session ends as desks see them.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <QTest>

#include "http_get.h"
#include "signal_server_process.h"
#include "ws_test_client.h"

namespace pellory::test {
namespace {

using Json = WsTestClient::Json;

// No ICE flags are given to these servers, so a successful registration is exactly this, with an
// empty iceServers array and nothing else.
const Json kRegistered = {{"type", "registered"}, {"iceServers", Json::array()}};

// Each test gets its own server, constructed with default options as a member; SetUp stops the
// test if it failed to start.
class SignalServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }

    std::unique_ptr<WsTestClient> connect() {
        auto client = std::make_unique<WsTestClient>();
        EXPECT_TRUE(client->open(server_.wsUrl()));
        return client;
    }

    // Connects and registers with the secret from secretOf; a reply other than kRegistered is
    // recorded as a failure, but the client is returned either way.
    std::unique_ptr<WsTestClient> registered(const std::string& id, char secret,
                                             const std::string& name = "Desk",
                                             bool unattended = false) {
        auto client = connect();
        const auto reply = client->registerAs(id, secretOf(secret), name, unattended);
        EXPECT_EQ(reply, kRegistered) << "registering " << id;
        return client;
    }

    // A ping answered by "pong" proves that nothing else was queued before it.
    static void expectNothingPending(WsTestClient& client) {
        client.send({{"type", "ping"}});
        EXPECT_EQ(client.next(), (Json{{"type", "pong"}}));
    }

    SignalServerProcess server_;
};

// Only /healthz is served over plain HTTP; /ws without upgrade headers and any other path get 404.
TEST_F(SignalServerTest, HealthzAnswersOkAndUnknownPathsNotFound) {
    EXPECT_EQ(httpGetStatus(server_.port(), "/healthz"), 200);
    EXPECT_EQ(httpGetStatus(server_.port(), "/"), 404);
    EXPECT_EQ(httpGetStatus(server_.port(), "/ws"), 404);  // not an upgrade
}

TEST_F(SignalServerTest, PingIsAnsweredWithPongBeforeRegistration) {
    auto client = connect();
    expectNothingPending(*client);
}

TEST_F(SignalServerTest, InvalidRegistrationsAreRefused) {
    struct Case {
        Json deviceId;
        Json secret;
        const char* error;
    };
    // Valid IDs here are strings of nine digits without a leading zero, and valid secrets 64 hex
    // digits: each case breaks one rule, by length, character, type, a leading zero or absence,
    // while the other field stays valid.
    const Case cases[] = {
        {"012345678", secretOf('a'), "invalid_device_id"},
        {"12345678", secretOf('a'), "invalid_device_id"},
        {"1234567890", secretOf('a'), "invalid_device_id"},
        {"12345678a", secretOf('a'), "invalid_device_id"},
        {"123 456 789", secretOf('a'), "invalid_device_id"},
        {123456789, secretOf('a'), "invalid_device_id"},
        {nullptr, secretOf('a'), "invalid_device_id"},
        {"123456789", std::string(63, 'a'), "invalid_secret"},
        {"123456789", std::string(65, 'a'), "invalid_secret"},
        {"123456789", std::string(63, 'a') + "g", "invalid_secret"},
        {"123456789", "", "invalid_secret"},
        {"123456789", nullptr, "invalid_secret"},
    };
    auto client = connect();
    for (const auto& c : cases) {
        Json message = {{"type", "register"},
                        {"name", "Desk"},
                        {"platform", "windows"},
                        {"unattendedEnabled", false}};
        // A null in the table means the field is left out of the message, not sent as JSON null.
        if (!c.deviceId.is_null()) message["deviceId"] = c.deviceId;
        if (!c.secret.is_null()) message["secret"] = c.secret;
        client->send(message);
        EXPECT_EQ(client->next(), (Json{{"type", "error"}, {"error", c.error}})) << message.dump();
    }
    // None of them registered anything: the ID is still free.
    auto owner = registered("123456789", 'b');
}

TEST_F(SignalServerTest, AnotherSecretForAnOwnedIdGetsIdOwnedAndTheOwnerStays) {
    auto owner = registered("222333444", 'a', "Owner");
    auto intruder = connect();
    // The refused registration leaves this second connection open but unregistered.
    EXPECT_EQ(intruder->registerAs("222333444", secretOf('b')),
              (Json{{"type", "error"}, {"error", "id_owned"}}));

    // The owner is still the one messages reach; the intruder cannot relay.
    auto peer = registered("555666777", 'c');
    peer->send({{"type", "connect_request"}, {"targetId", "222333444"}, {"sessionId", "s1"}});
    const auto got = owner->next();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["fromId"], "555666777");
    // The server echoes the sessionId on this refusal; expectNothingPending below shows the
    // request never reached 555666777.
    intruder->send({{"type", "connect_request"}, {"targetId", "555666777"}, {"sessionId", "s2"}});
    EXPECT_EQ(intruder->next(),
              (Json{{"type", "error"}, {"error", "not_registered"}, {"sessionId", "s2"}}));
    expectNothingPending(*peer);
    // Secrets compare case-insensitively as hex.
    auto sameOwner = connect();
    EXPECT_EQ(sameOwner->registerAs("222333444", std::string(64, 'A')), kRegistered);
}

TEST_F(SignalServerTest, SameIdOnANewConnectionReplacesTheOlderOne) {
    auto first = registered("300000001", 'a');
    // Both connections use the same ID and secret, so the second takes over: the first gets
    // "replaced" and is closed, and relays go to the second.
    auto second = registered("300000001", 'a');
    EXPECT_EQ(first->next(), (Json{{"type", "replaced"}}));
    EXPECT_TRUE(first->waitClosed());
    EXPECT_TRUE(second->isOpen());

    auto peer = registered("300000002", 'b');
    peer->send({{"type", "connect_request"}, {"targetId", "300000001"}, {"sessionId", "s"}});
    const auto got = second->next();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["type"], "connect_request");
}

TEST_F(SignalServerTest, ReRegisteringOnTheSameConnectionUpdatesNameAndPresence) {
    // Registering again on the same connection changes the stored name and unattended flag without
    // replacing the connection.
    auto desk = registered("410000001", 'a', "Old name", false);
    auto viewer = registered("410000002", 'b');
    EXPECT_EQ(desk->registerAs("410000001", secretOf('a'), "New name", true), kRegistered);
    viewer->send({{"type", "presence_query"}, {"deviceIds", {"410000001"}}});
    EXPECT_EQ(
        viewer->next(),
        (Json{{"type", "presence_result"},
              {"statuses", {{"410000001", {{"online", true}, {"unattendedEnabled", true}}}}}}));
    viewer->send({{"type", "connect_request"}, {"targetId", "410000001"}, {"sessionId", "s"}});
    // The desk answers while the connect_request is still unread in its queue; the answer reaches
    // the viewer stamped with the new name.
    desk->send({{"type", "session_accepted"},
                {"targetId", "410000002"},
                {"sessionId", "s"},
                {"payload", {{"platform", "windows"}}}});
    const auto got = viewer->next();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["name"], "New name");
    const auto request = desk->next();
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["type"], "connect_request");
    expectNothingPending(*desk);  // no "replaced" for its own re-registration
}

TEST_F(SignalServerTest, PresenceReportsOnlineAndUnattendedPerId) {
    auto host = registered("500000001", 'a', "Host", true);
    auto other = registered("500000002", 'b', "Other", false);
    auto viewer = registered("500000003", 'c');
    // 42 and "garbage" are not valid IDs and are left out of statuses; the valid but unregistered
    // 500000009 is reported offline with unattended false.
    viewer->send({{"type", "presence_query"},
                  {"deviceIds", {"500000001", "500000002", "500000009", 42, "garbage"}}});
    EXPECT_EQ(viewer->next(),
              (Json{{"type", "presence_result"},
                    {"statuses",
                     {{"500000001", {{"online", true}, {"unattendedEnabled", true}}},
                      {"500000002", {{"online", true}, {"unattendedEnabled", false}}},
                      {"500000009", {{"online", false}, {"unattendedEnabled", false}}}}}}));

    // abort drops the connection without a close handshake, which the server notices only some
    // time later, so presence is polled for up to five seconds.
    host->abort();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            viewer->send({{"type", "presence_query"}, {"deviceIds", {"500000001"}}});
            auto r = viewer->next();
            return r && (*r)["statuses"]["500000001"]["online"] == false;
        },
        5000));
}

TEST_F(SignalServerTest, PresenceNeedsRegistrationAndAtMost200Ids) {
    auto anonymous = connect();
    anonymous->send({{"type", "presence_query"}, {"deviceIds", {"500000001"}}});
    // This refusal carries no sessionId since the query had none.
    EXPECT_EQ(anonymous->next(), (Json{{"type", "error"}, {"error", "not_registered"}}));

    auto viewer = registered("510000001", 'a');
    Json ids = Json::array();
    // 200 IDs, 600000000 to 600000199, are the most one query may ask; adding a 201st below
    // refuses the whole query.
    for (int i = 0; i < 200; ++i) ids.push_back(std::to_string(600000000 + i));
    viewer->send({{"type", "presence_query"}, {"deviceIds", ids}});
    const auto full = viewer->next();
    ASSERT_TRUE(full);
    EXPECT_EQ((*full)["statuses"].size(), 200u);
    ids.push_back("700000000");
    viewer->send({{"type", "presence_query"}, {"deviceIds", ids}});
    EXPECT_EQ(viewer->next(), (Json{{"type", "error"}, {"error", "too_many_ids"}}));
}

TEST_F(SignalServerTest, RelayCarriesTheSendersRegisteredIdentityNotItsClaims) {
    auto client = registered("600000001", 'a', "Viewer desk");
    auto host = registered("600000002", 'b', "Host desk");

    // fromId, name, platform and statuses here are the sender's claims; the host must instead see
    // fromId, name and platform from the sender's registration, with targetId removed and the
    // payload unchanged.
    client->send(
        {{"type", "connect_request"},
         {"targetId", "600000002"},
         {"sessionId", "0123456789abcdef0123456789abcdef"},
         {"fromId", "999999999"},
         {"name", "Spoofed"},
         {"platform", "spoofed"},
         {"statuses", {{"x", 1}}},
         {"payload", {{"hasPassword", true}, {"quality", "balanced"}, {"showCursor", false}}}});
    EXPECT_EQ(host->next(),
              (Json{{"type", "connect_request"},
                    {"sessionId", "0123456789abcdef0123456789abcdef"},
                    {"fromId", "600000001"},
                    {"name", "Viewer desk"},
                    {"platform", "windows"},
                    {"payload",
                     {{"hasPassword", true}, {"quality", "balanced"}, {"showCursor", false}}}}));

    // And back, with a payload given as JSON text (passed on unchanged).
    host->send({{"type", "auth_challenge"},
                {"targetId", "600000001"},
                {"sessionId", "0123456789abcdef0123456789abcdef"},
                {"payload", "{\"nonce\":\"ab\",\"salt\":\"cd\"}"}});
    // A string payload is passed on as the same string, not parsed.
    EXPECT_EQ(client->next(), (Json{{"type", "auth_challenge"},
                                    {"sessionId", "0123456789abcdef0123456789abcdef"},
                                    {"fromId", "600000002"},
                                    {"name", "Host desk"},
                                    {"platform", "windows"},
                                    {"payload", "{\"nonce\":\"ab\",\"salt\":\"cd\"}"}}));

    // A message without payload arrives without one.
    client->send({{"type", "session_end"}, {"targetId", "600000002"}, {"sessionId", "x"}});
    EXPECT_EQ(host->next(), (Json{{"type", "session_end"},
                                  {"sessionId", "x"},
                                  {"fromId", "600000001"},
                                  {"name", "Viewer desk"},
                                  {"platform", "windows"}}));
}

TEST_F(SignalServerTest, RelayToAnAbsentTargetGetsPeerOffline) {
    auto client = registered("610000001", 'a');
    // An unregistered ID, a malformed ID, a number and a missing targetId all get the same
    // peer_offline answer carrying the sessionId.
    for (const Json& target : {Json("610000009"), Json("not an id"), Json(5), Json(nullptr)}) {
        Json message = {{"type", "connect_request"}, {"sessionId", "sess-1"}};
        if (!target.is_null()) message["targetId"] = target;
        client->send(message);
        EXPECT_EQ(client->next(), (Json{{"type", "peer_offline"}, {"sessionId", "sess-1"}}))
            << target.dump();
    }
    // A missing sessionId, or one of 129 characters, gets invalid_session_id even though the
    // target is offline, so the session ID is checked before the target.
    client->send({{"type", "connect_request"}, {"targetId", "610000009"}});
    EXPECT_EQ(client->next(), (Json{{"type", "error"}, {"error", "invalid_session_id"}}));
    client->send({{"type", "connect_request"},
                  {"targetId", "610000009"},
                  {"sessionId", std::string(129, 'a')}});
    EXPECT_EQ(client->next(), (Json{{"type", "error"}, {"error", "invalid_session_id"}}));
}

TEST_F(SignalServerTest, ServerMessagesAndUnknownTypesAreNeverRelayed) {
    auto attacker = registered("620000001", 'a');
    auto victim = registered("620000002", 'b');
    // Types the server itself sends, and any type it does not know, are refused with unknown_type
    // instead of being relayed to the target.
    for (const char* type : {"replaced", "registered", "presence_result", "pong", "peer_offline",
                             "error", "something_new"}) {
        attacker->send({{"type", type}, {"targetId", "620000002"}, {"sessionId", "s"}});
        EXPECT_EQ(attacker->next(), (Json{{"type", "error"}, {"error", "unknown_type"}})) << type;
    }
    expectNothingPending(*victim);
}

// When a connection is lost, the server sends session_end with reason peer_disconnected to the
// peer of each session that connection still had open, and to no one else.
TEST_F(SignalServerTest, LostConnectionEndsItsSessionsAtThePeers) {
    auto client = registered("630000001", 'a', "Viewer");
    auto host = registered("630000002", 'b');
    auto bystander = registered("630000003", 'c');
    auto ended = registered("630000004", 'd');

    client->send({{"type", "connect_request"}, {"targetId", "630000002"}, {"sessionId", "live"}});
    ASSERT_TRUE(host->next());
    // A session already ended through the server is not ended again.
    client->send({{"type", "connect_request"}, {"targetId", "630000004"}, {"sessionId", "done"}});
    ASSERT_TRUE(ended->next());
    // The host of "done" ends it here, so at the loss below only "live" is still open.
    ended->send({{"type", "session_end"}, {"targetId", "630000001"}, {"sessionId", "done"}});
    // This reads the session_end relayed from 630000004.
    ASSERT_TRUE(client->next());

    client->abort();
    EXPECT_EQ(host->next(), (Json{{"type", "session_end"},
                                  {"sessionId", "live"},
                                  {"fromId", "630000001"},
                                  {"name", "Viewer"},
                                  {"platform", "windows"},
                                  {"payload", {{"reason", "peer_disconnected"}}}}));
    // Pongs at all three show the host got exactly one message and the others none.
    expectNothingPending(*host);
    expectNothingPending(*bystander);
    expectNothingPending(*ended);
}

TEST_F(SignalServerTest, ReplacedConnectionDoesNotEndSessionsOfTheReturningDevice) {
    auto client = registered("640000001", 'a');
    auto host = registered("640000002", 'b');
    client->send({{"type", "connect_request"}, {"targetId", "640000002"}, {"sessionId", "s"}});
    ASSERT_TRUE(host->next());
    // Registering again with the same ID takes over the first connection's sessions; that
    // connection's close, unlike a loss, sends no session_end.
    auto again = registered("640000001", 'a');
    EXPECT_TRUE(client->waitClosed());
    expectNothingPending(*host);
    // The session now belongs to the new connection.
    again->abort();
    // Losing the new connection now ends session "s" at the host.
    const auto end = host->next();
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["type"], "session_end");
    EXPECT_EQ((*end)["sessionId"], "s");
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, which matters
// for the -wal file if it does not exist.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Two servers use one database path in turn: the first binds 700000001 to its secret, the second
// must still refuse another secret and accept the original, and neither the log nor the database
// files may contain the secret as written.
TEST(SignalServerLifecycle, OwnershipSurvivesARestartAndTheSecretIsNotStored) {
    char dirTemplate[] = "/tmp/pellory-signal-restart-XXXXXX";
    ASSERT_TRUE(mkdtemp(dirTemplate));
    const std::string dir = dirTemplate;
    SignalServerProcess::Options options;
    options.dbPath = dir + "/signal.db";
    {
        SignalServerProcess first(options);
        ASSERT_TRUE(first.ok()) << first.error();
        WsTestClient client;
        ASSERT_TRUE(client.open(first.wsUrl()));
        EXPECT_EQ(client.registerAs("700000001", secretOf('7')), kRegistered);
        client.abort();
        // stop returns the wait status, which must show a normal exit with 0.
        const int status = first.stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const std::string log = first.log();
        EXPECT_EQ(log.find(secretOf('7')), std::string::npos);
        // The registration is logged, only without the secret.
        EXPECT_NE(log.find("register"), std::string::npos);
    }
    {
        SignalServerProcess second(options);
        ASSERT_TRUE(second.ok()) << second.error();
        WsTestClient intruder, owner;
        ASSERT_TRUE(intruder.open(second.wsUrl()));
        EXPECT_EQ(intruder.registerAs("700000001", secretOf('8')),
                  (Json{{"type", "error"}, {"error", "id_owned"}}));
        ASSERT_TRUE(owner.open(second.wsUrl()));
        EXPECT_EQ(owner.registerAs("700000001", secretOf('7')), kRegistered);
        owner.abort();
        intruder.abort();
        second.stop();
    }
    // Both the database file and its "-wal" companion are searched, so the ID is found in
    // whichever one holds it.
    const std::string stored = fileBytes(options.dbPath) + fileBytes(options.dbPath + "-wal");
    EXPECT_NE(stored.find("700000001"), std::string::npos);
    EXPECT_EQ(stored.find(secretOf('7')), std::string::npos);
    std::filesystem::remove_all(dir);
}

// A database created by the server must be readable and writable by its owner only; masking with
// 0777 drops the file-type bits from st_mode.
TEST(SignalServerLifecycle, NewDatabaseIsOwnerOnly) {
    SignalServerProcess server;
    ASSERT_TRUE(server.ok()) << server.error();
    struct stat st {};
    ASSERT_EQ(stat(server.dbPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SignalServerLifecycle, SigtermClosesConnectionsWithGoingAwayAndExitsZero) {
    SignalServerProcess server;
    ASSERT_TRUE(server.ok()) << server.error();
    WsTestClient client;
    ASSERT_TRUE(client.open(server.wsUrl()));
    EXPECT_EQ(client.registerAs("710000001", secretOf('1')), kRegistered);
    // On SIGTERM the server closes each connection with 1001, the WebSocket going-away close code,
    // and exits with status 0.
    kill(server.pid(), SIGTERM);
    EXPECT_TRUE(client.waitClosed());
    EXPECT_EQ(client.closeCode(), 1001);
    const auto status = server.process()->waitForExit(5000);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// Limits against scanning and mass binding, with small values so that the
// tests reach them.
TEST(SignalServerScanLimits, PresenceBudgetCountsDistinctIdsPerConnection) {
    // Designated initializers must name members in declaration order; the budget of 5 counts
    // distinct IDs asked about by this connection.
    SignalServerProcess server(
        {.extraArgs = {"--presence-ids-per-minute", "5"}, .env = {}, .dbPath = {}});
    ASSERT_TRUE(server.ok()) << server.error();
    WsTestClient viewer;
    ASSERT_TRUE(viewer.open(server.wsUrl()));
    ASSERT_EQ(viewer.registerAs("610000001", secretOf('a')), kRegistered);
    // Reduces each reply to "type error", so a presence result without an error field reads
    // "presence_result " with a trailing space, and no reply reads "nothing".
    auto ask = [&](std::vector<std::string> ids) {
        viewer.send({{"type", "presence_query"}, {"deviceIds", ids}});
        const auto reply = viewer.next();
        return reply ? reply->value("type", std::string()) + " " + reply->value("error", "")
                     : std::string("nothing");
    };
    EXPECT_EQ(ask({"620000001", "620000002", "620000003"}), "presence_result ");
    // Asking again about the same IDs (a desk polling its saved desks) is free.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(ask({"620000001", "620000002", "620000003"}), "presence_result ");
    // Trace of the budget: the first query used 3 (620000001 to 620000003); here 620000003 is
    // known, 620000004 and 620000005 are new and the second 620000004 is a duplicate, bringing the
    // count to 5, so 620000006 next is the sixth and refused.
    EXPECT_EQ(ask({"620000003", "620000004", "620000005", "620000004"}), "presence_result ");
    EXPECT_EQ(ask({"620000006"}), "error rate_limited");
    EXPECT_EQ(ask({"620000001", "620000005"}), "presence_result ") << "known IDs still answer";
    // The budget is the connection's own.
    WsTestClient other;
    ASSERT_TRUE(other.open(server.wsUrl()));
    ASSERT_EQ(other.registerAs("610000002", secretOf('b')), kRegistered);
    // A second connection starts with a budget of its own, so 620000006 is answered there.
    other.send({{"type", "presence_query"}, {"deviceIds", {"620000006"}}});
    const auto reply = other.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["type"], "presence_result");
}

TEST(SignalServerScanLimits, NewIdsPerAddressAreLimitedKnownIdsStillRegister) {
    // With at most 3 new IDs per hour from one address, and every connection coming from loopback,
    // the fourth new ID is refused.
    SignalServerProcess server({.extraArgs = {"--new-ids-per-hour", "3"}, .env = {}, .dbPath = {}});
    ASSERT_TRUE(server.ok()) << server.error();
    std::vector<std::unique_ptr<WsTestClient>> desks;
    // Each registration uses a fresh connection kept alive in desks, so earlier registrations stay
    // connected.
    auto registerNew = [&](const std::string& id, char secret) {
        desks.push_back(std::make_unique<WsTestClient>());
        EXPECT_TRUE(desks.back()->open(server.wsUrl()));
        return desks.back()->registerAs(id, secretOf(secret));
    };
    for (const char* id : {"630000001", "630000002", "630000003"})
        EXPECT_EQ(registerNew(id, 'a'), kRegistered) << id;
    const auto refused = registerNew("630000004", 'a');
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["error"], "rate_limited");
    // Desks already bound come back as always.
    EXPECT_EQ(registerNew("630000001", 'a'), kRegistered);
    // A mismatch binds nothing and costs nothing, but is no way round either.
    const auto owned = registerNew("630000002", 'b');
    ASSERT_TRUE(owned);
    // 630000002 is bound with secret 'a', so secret 'b' gets id_owned rather than rate_limited
    // even though the budget is spent.
    EXPECT_EQ((*owned)["error"], "id_owned");
}

}  // namespace
}  // namespace pellory::test
