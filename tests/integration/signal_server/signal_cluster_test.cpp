// Several pellory-signal nodes sharing one redis-server, all real processes
// on loopback: presence, relaying, ID ownership, a node dying, a node
// draining, and Redis itself going away.
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <QTest>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "redis_server_process.h"
#include "signal_server_process.h"
#include "ws_test_client.h"

namespace pellory::test {
namespace {

using Json = WsTestClient::Json;
using Clock = std::chrono::steady_clock;

const Json kRegistered = {{"type", "registered"}, {"iceServers", Json::array()}};
constexpr int kTtlMs = 1500;

// A blocking WebSocket desk. Qt's client turns close codes from 1012 up
// into 1002 ("protocol error"), so the drain's 1012 is read with this one.
class BlockingDesk {
public:
    explicit BlockingDesk(int port) : ws_(io_) {
        namespace asio = boost::asio;
        asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                         static_cast<unsigned short>(port));
        ws_.next_layer().connect(endpoint);
        // Reads give up after 5 s instead of hanging the test.
        timeval tv{5, 0};
        ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ws_.handshake("127.0.0.1", "/ws");
    }

    void send(const Json& message) { ws_.write(boost::asio::buffer(message.dump())); }

    Json exchange(const Json& message) {
        send(message);
        return read().value_or(Json());
    }

    std::optional<Json> read() {
        boost::beast::flat_buffer buffer;
        boost::system::error_code ec;
        ws_.read(buffer, ec);
        if (ec) return std::nullopt;
        return Json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
    }

    // Reads until the server closes; the close code it sent.
    int closeCodeAfterClose() {
        for (int i = 0; i < 100; ++i)
            if (!read()) return ws_.reason().code;
        return -1;
    }

private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

class SignalClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(redis_.ok()) << redis_.error();
        node1_ = startNode();
        node2_ = startNode();
        ASSERT_TRUE(node1_->ok() && node2_->ok());
    }

    std::unique_ptr<SignalServerProcess> startNode() {
        SignalServerProcess::Options options;
        options.extraArgs = {"--redis",
                             redis_.url(),
                             "--presence-ttl-ms",
                             std::to_string(kTtlMs),
                             "--drain-timeout-ms",
                             "3000"};
        auto node = std::make_unique<SignalServerProcess>(options);
        EXPECT_TRUE(node->ok()) << node->error();
        return node;
    }

    static std::unique_ptr<WsTestClient> connect(SignalServerProcess& node) {
        auto client = std::make_unique<WsTestClient>();
        EXPECT_TRUE(client->open(node.wsUrl()));
        return client;
    }

    static std::unique_ptr<WsTestClient> registered(SignalServerProcess& node,
                                                    const std::string& id, char secret,
                                                    const std::string& name = "Desk",
                                                    bool unattended = false) {
        auto client = connect(node);
        EXPECT_EQ(client->registerAs(id, secretOf(secret), name, unattended), kRegistered)
            << "registering " << id;
        return client;
    }

    static std::optional<Json> presence(WsTestClient& asker, const Json& ids) {
        asker.send({{"type", "presence_query"}, {"deviceIds", ids}});
        return asker.next();
    }

    static bool online(WsTestClient& asker, const std::string& id) {
        auto reply = presence(asker, Json::array({id}));
        return reply && (*reply)["statuses"][id]["online"] == true;
    }

    static Json relay(const std::string& type, const std::string& target, int n,
                      const std::string& session = "s1") {
        return {
            {"type", type}, {"sessionId", session}, {"targetId", target}, {"payload", {{"n", n}}}};
    }

    static void expectNothingPending(WsTestClient& client) {
        client.send({{"type", "ping"}});
        EXPECT_EQ(client.next(), (Json{{"type", "pong"}}));
    }

    static int countLines(const std::string& log, const std::string& needle) {
        std::istringstream in(log);
        int n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.find(needle) != std::string::npos) ++n;
        return n;
    }

    // redis-cli against the test's Redis; its output without the last newline.
    std::string redisCli(const std::string& args) const {
        const std::string command =
            "redis-cli -p " + std::to_string(redis_.port()) + " " + args + " 2>&1";
        std::FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return "(popen failed)";
        std::string out;
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    std::string storedHash(const std::string& id) const {
        return redisCli("HGET pellory:device:" + id + " hash");
    }

    // The bindings a node puts back after Redis lost its data: the live
    // desks keep their IDs, nobody else can take them, and the restored
    // binding is the desk's own (the desk registers again with its secret).
    void expectLiveDesksKeepTheirIds(std::unique_ptr<WsTestClient>& x,
                                     std::unique_ptr<WsTestClient>& z) {
        // x (on node 1) and z (on node 2) reach each other again.
        ASSERT_TRUE(QTest::qWaitFor([&] { return online(*z, "191919191"); }, 15'000))
            << node1_->log();
        ASSERT_TRUE(QTest::qWaitFor([&] { return online(*x, "202020202"); }, 15'000))
            << node2_->log();
        for (auto* node : {node2_.get(), node1_.get()}) {
            for (const char* id : {"191919191", "202020202"}) {
                auto thief = connect(*node);
                EXPECT_EQ(thief->registerAs(id, secretOf('e')),
                          (Json{{"type", "error"}, {"error", "id_owned"}}))
                    << id << " taken on port " << node->port();
            }
        }
        z->send(relay("connect_request", "191919191", 1));
        auto got = x->next();
        ASSERT_TRUE(got);
        EXPECT_EQ((*got)["payload"], (Json{{"n", 1}}));
        x->send(relay("connect_request", "202020202", 2, "s2"));
        got = z->next();
        ASSERT_TRUE(got);
        EXPECT_EQ((*got)["payload"], (Json{{"n", 2}}));
        expectNothingPending(*x);  // in particular no "replaced"
        expectNothingPending(*z);

        auto again = registered(*node2_, "191919191", 'a');
        EXPECT_EQ(x->next(), (Json{{"type", "replaced"}}));
    }

    RedisServerProcess redis_;
    std::unique_ptr<SignalServerProcess> node1_;
    std::unique_ptr<SignalServerProcess> node2_;
};

TEST_F(SignalClusterTest, PresenceAndRelayAcrossNodesBothWaysInOrder) {
    auto a = registered(*node1_, "111111111", 'a', "Alpha");
    auto b = registered(*node2_, "222222222", 'b', "Beta", /*unattended=*/true);

    EXPECT_EQ(presence(*a, {"222222222", "333333333"}),
              (Json{{"type", "presence_result"},
                    {"statuses",
                     {{"222222222", {{"online", true}, {"unattendedEnabled", true}}},
                      {"333333333", {{"online", false}, {"unattendedEnabled", false}}}}}}));
    EXPECT_EQ(
        presence(*b, {"111111111"}),
        (Json{{"type", "presence_result"},
              {"statuses", {{"111111111", {{"online", true}, {"unattendedEnabled", false}}}}}}));

    // Both directions at once, interleaved, each in its own order.
    constexpr int kCount = 40;
    const char* types[] = {"connect_request", "webrtc_offer", "ice_candidate"};
    for (int i = 0; i < kCount; ++i) {
        a->send(relay(types[i % 3], "222222222", i));
        b->send(relay(types[(i + 1) % 3], "111111111", i));
    }
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(b->next(), (Json{{"type", types[i % 3]},
                                   {"sessionId", "s1"},
                                   {"fromId", "111111111"},
                                   {"name", "Alpha"},
                                   {"platform", "windows"},
                                   {"payload", {{"n", i}}}}))
            << "message " << i << " to node 2";
        EXPECT_EQ(a->next(), (Json{{"type", types[(i + 1) % 3]},
                                   {"sessionId", "s1"},
                                   {"fromId", "222222222"},
                                   {"name", "Beta"},
                                   {"platform", "windows"},
                                   {"payload", {{"n", i}}}}))
            << "message " << i << " to node 1";
    }
    expectNothingPending(*a);
    expectNothingPending(*b);

    // A desk leaving ends its sessions for the peer on the other node.
    a->abort();
    EXPECT_EQ(b->next(), (Json{{"type", "session_end"},
                               {"sessionId", "s1"},
                               {"fromId", "111111111"},
                               {"name", "Alpha"},
                               {"platform", "windows"},
                               {"payload", {{"reason", "peer_disconnected"}}}}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !online(*b, "111111111"); }, 3000));
}

// Text that would change a command or a key pattern if it were pasted into
// one stays data: names arrive intact, IDs that look like patterns match
// nothing, and the store is not disturbed.
TEST_F(SignalClusterTest, RedisSyntaxInNamesAndIdsStaysData) {
    auto owner = registered(*node2_, "444444444", 'c');
    const std::string name = "* \r\nFLUSHALL\r\n*1\r\n$8\r\nFLUSHALL\r\n {444444444} KEYS *";
    auto a = registered(*node1_, "111111111", 'a', name);
    a->send(relay("connect_request", "444444444", 1));
    auto got = owner->next();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["name"], name);

    // Had anything been flushed, the ID would be free to take.
    auto thief = connect(*node1_);
    EXPECT_EQ(thief->registerAs("444444444", secretOf('d')),
              (Json{{"type", "error"}, {"error", "id_owned"}}));

    EXPECT_EQ(presence(*a, {"*", "44444444*", "{444444444}", "444444444\r\n", "4444 4444"}),
              (Json{{"type", "presence_result"}, {"statuses", Json::object()}}));
    auto odd = connect(*node1_);
    for (const char* id : {"12345678*", "*", "{123456789}", "123 45678", "12345678\r\n"}) {
        EXPECT_EQ(odd->registerAs(id, secretOf('e')),
                  (Json{{"type", "error"}, {"error", "invalid_device_id"}}))
            << id;
    }
    EXPECT_TRUE(online(*a, "444444444"));
}

TEST_F(SignalClusterTest, SameIdOnTheOtherNodeReplacesTheOlderConnection) {
    auto observer = registered(*node1_, "555555555", 'f');
    auto older = registered(*node1_, "666666666", 'a');
    auto newer = registered(*node2_, "666666666", 'a');
    EXPECT_EQ(older->next(), (Json{{"type", "replaced"}}));
    EXPECT_TRUE(older->waitClosed());

    // The older connection going must not take the newer one's presence.
    EXPECT_TRUE(online(*observer, "666666666"));
    observer->send(relay("connect_request", "666666666", 7));
    auto got = newer->next();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["payload"], (Json{{"n", 7}}));

    // And back: a third connection on node 1 replaces the one on node 2.
    auto third = registered(*node1_, "666666666", 'a');
    EXPECT_EQ(newer->next(), (Json{{"type", "replaced"}}));
    EXPECT_TRUE(newer->waitClosed());
    observer->send(relay("connect_request", "666666666", 8));
    got = third->next();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["payload"], (Json{{"n", 8}}));
}

TEST_F(SignalClusterTest, StolenIdIsRefusedOnEitherNode) {
    auto owner = registered(*node1_, "777777777", 'a');
    for (SignalServerProcess* node : {node2_.get(), node1_.get()}) {
        auto thief = connect(*node);
        EXPECT_EQ(thief->registerAs("777777777", secretOf('b')),
                  (Json{{"type", "error"}, {"error", "id_owned"}}));
    }
    expectNothingPending(*owner);

    // A new ID claimed on both nodes at the same moment with different
    // secrets: exactly one wins.
    auto left = connect(*node1_);
    auto right = connect(*node2_);
    const auto request = [](char secret) {
        return Json{{"type", "register"}, {"deviceId", "888888888"}, {"secret", secretOf(secret)}};
    };
    left->send(request('a'));
    right->send(request('b'));
    const auto l = left->next();
    const auto r = right->next();
    ASSERT_TRUE(l && r);
    const Json refused = {{"type", "error"}, {"error", "id_owned"}};
    EXPECT_TRUE((*l == kRegistered && *r == refused) || (*l == refused && *r == kRegistered))
        << *l << " / " << *r;
}

// The per-address budget of new IDs holds on a node of several too: known
// IDs still register, wherever they were first bound.
TEST_F(SignalClusterTest, NewIdsPerAddressAreLimitedAndKnownIdsStillRegister) {
    auto first = registered(*node1_, "232323232", 'a');
    SignalServerProcess::Options options;
    options.extraArgs = {"--redis", redis_.url(), "--new-ids-per-hour", "1"};
    SignalServerProcess strict(options);
    ASSERT_TRUE(strict.ok()) << strict.error();
    auto fresh = registered(strict, "242424242", 'b');
    auto another = connect(strict);
    EXPECT_EQ(another->registerAs("252525252", secretOf('c')),
              (Json{{"type", "error"}, {"error", "rate_limited"}}));
    EXPECT_FALSE(online(*fresh, "252525252"));
    // Known to the cluster: registers (and replaces the connection on node 1).
    auto known = registered(strict, "232323232", 'a');
    EXPECT_EQ(first->next(), (Json{{"type", "replaced"}}));
    // Refused means nothing was stored: the ID is still free elsewhere.
    auto elsewhere = registered(*node2_, "252525252", 'd');

    // A binding expires when unused for --expire-unused-days (365 here),
    // counted from the last registration.
    const std::string ttlCommand =
        "redis-cli -p " + std::to_string(redis_.port()) + " TTL pellory:device:232323232";
    std::FILE* pipe = ::popen(ttlCommand.c_str(), "r");
    ASSERT_TRUE(pipe);
    long ttl = -3;
    EXPECT_EQ(std::fscanf(pipe, "%ld", &ttl), 1);
    ::pclose(pipe);
    EXPECT_GT(ttl, 364L * 24 * 3600);
    EXPECT_LE(ttl, 365L * 24 * 3600);
}

TEST_F(SignalClusterTest, KilledNodesDesksLookOfflineWithinTheTtl) {
    auto x = registered(*node1_, "121212121", 'a');
    auto y = registered(*node2_, "131313131", 'b');
    ASSERT_TRUE(online(*y, "121212121"));

    ::kill(node1_->pid(), SIGKILL);
    node1_->process()->waitForExit(3000);
    const auto killedAt = Clock::now();
    // Nobody listens on the dead node's channel any more.
    y->send(relay("connect_request", "121212121", 1));
    EXPECT_EQ(y->next(), (Json{{"type", "peer_offline"}, {"sessionId", "s1"}}));

    EXPECT_TRUE(QTest::qWaitFor([&] { return !online(*y, "121212121"); }, 10'000));
    const auto gone =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killedAt);
    EXPECT_LE(gone.count(), kTtlMs + 1000) << "presence outlived the TTL";
}

TEST_F(SignalClusterTest, SigtermDrainsWith1012AndDesksMoveToTheOtherNode) {
    BlockingDesk x(node1_->port());
    ASSERT_EQ(
        x.exchange({{"type", "register"}, {"deviceId", "141414141"}, {"secret", secretOf('a')}}),
        kRegistered);
    auto y = registered(*node2_, "151515151", 'b');
    x.send(relay("webrtc_offer", "151515151", 1));
    ASSERT_TRUE(y->next());

    ::kill(node1_->pid(), SIGTERM);
    EXPECT_EQ(x.closeCodeAfterClose(), 1012);
    const auto status = node1_->process()->waitForExit(5000);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << node1_->log();

    // The peer's session goes on: no session_end for a node restart.
    expectNothingPending(*y);
    EXPECT_FALSE(online(*y, "141414141"));

    auto back = registered(*node2_, "141414141", 'a');
    y->send(relay("webrtc_answer", "141414141", 2));
    auto got = back->next();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["type"], "webrtc_answer");
    EXPECT_EQ((*got)["payload"], (Json{{"n", 2}}));
}

TEST_F(SignalClusterTest, RedisLostKeepsLocalRelaysAndRecovers) {
    auto a = registered(*node1_, "161616161", 'a');
    auto c = registered(*node1_, "171717171", 'c');
    auto b = registered(*node2_, "181818181", 'b');

    redis_.kill();
    QTest::qWait(300);
    a->send(relay("connect_request", "171717171", 1, "local"));
    auto local = c->next();
    ASSERT_TRUE(local);
    EXPECT_EQ((*local)["payload"], (Json{{"n", 1}}));
    a->send(relay("connect_request", "181818181", 2, "remote"));
    EXPECT_EQ(a->next(), (Json{{"type", "peer_offline"}, {"sessionId", "remote"}}));
    EXPECT_FALSE(online(*a, "181818181"));

    // Several reconnect attempts later, still one line per connection.
    QTest::qWait(2000);
    EXPECT_EQ(countLines(node1_->log(), "connection to 127.0.0.1"), 2) << node1_->log();

    // Redis comes back empty; each node puts its desks back.
    ASSERT_TRUE(redis_.restart()) << redis_.error();
    EXPECT_TRUE(QTest::qWaitFor([&] { return online(*a, "181818181"); }, 15'000)) << node1_->log();
    for (int i = 0; i < 5; ++i) a->send(relay("connect_request", "181818181", i, "again"));
    for (int i = 0; i < 5; ++i) {
        auto got = b->next();
        ASSERT_TRUE(got);
        EXPECT_EQ((*got)["payload"], (Json{{"n", i}}));
    }
    EXPECT_EQ(countLines(node1_->log(), "connection restored"), 2) << node1_->log();
}

TEST_F(SignalClusterTest, FlushedRedisGetsLiveDesksBindingsBack) {
    auto x = registered(*node1_, "191919191", 'a');
    auto y = registered(*node1_, "212121212", 'b');
    auto z = registered(*node2_, "202020202", 'c');
    const std::string xHash = storedHash("191919191");
    ASSERT_EQ(xHash.size(), 64u) << xHash;

    ASSERT_EQ(redisCli("FLUSHALL"), "OK");
    // At once, before any node has noticed: the ID of a live desk, and a new
    // one, are both refused while the nodes put their desks' bindings back.
    auto early = connect(*node2_);
    const auto stolen = early->registerAs("191919191", secretOf('e'));
    EXPECT_TRUE(stolen == (Json{{"type", "error"}, {"error", "server_error"}}) ||
                stolen == (Json{{"type", "error"}, {"error", "id_owned"}}))
        << stolen.value_or(Json());
    auto fresh = connect(*node2_);
    EXPECT_EQ(fresh->registerAs("222222223", secretOf('f')),
              (Json{{"type", "error"}, {"error", "server_error"}}));
    // The wait is bounded: new IDs bind again within the grace period.
    const auto bindFrom = std::stoll("0" + redisCli("GET pellory:bind-from"));
    const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    EXPECT_GT(bindFrom, nowMs);
    EXPECT_LE(bindFrom, nowMs + 10'000);

    // Every live desk's binding comes back, the same salt and hash as before.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return storedHash("191919191") == xHash && storedHash("212121212").size() == 64 &&
                   storedHash("202020202").size() == 64;
        },
        10'000))
        << node1_->log();
    expectLiveDesksKeepTheirIds(x, z);
    expectNothingPending(*y);

    // Once the grace period is over (set here as if it were), new IDs bind.
    redisCli("SET pellory:bind-from 1");
    auto later = registered(*node2_, "222222223", 'f');
}

TEST_F(SignalClusterTest, RestartedEmptyRedisGetsLiveDesksBindingsBack) {
    auto x = registered(*node1_, "191919191", 'a');
    auto z = registered(*node2_, "202020202", 'c');
    ASSERT_TRUE(redis_.restart()) << redis_.error();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return storedHash("191919191").size() == 64 && storedHash("202020202").size() == 64;
        },
        15'000))
        << node1_->log();
    expectLiveDesksKeepTheirIds(x, z);
}

// A node puts back only a binding Redis lost: an ID bound to another secret
// meanwhile is left alone (and said once in the log, not at every refresh).
TEST_F(SignalClusterTest, RestoringNeverOverwritesAnotherBinding) {
    auto x = registered(*node1_, "191919191", 'a');
    const std::string other(64, '9');
    ASSERT_EQ(redisCli("HSET pellory:device:191919191 salt 00 hash " + other), "0");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return node1_->log().find("binds 191919191 to another secret") != std::string::npos;
        },
        5'000))
        << node1_->log();
    EXPECT_EQ(storedHash("191919191"), other);
    // Nor does the node keep announcing the desk under that ID: its presence
    // entry runs out, several refreshes later.
    EXPECT_TRUE(QTest::qWaitFor([&] { return redisCli("EXISTS pellory:online:191919191") == "0"; },
                                3 * kTtlMs));
    EXPECT_EQ(storedHash("191919191"), other);
    EXPECT_EQ(countLines(node1_->log(), "to another secret"), 1) << node1_->log();
}

TEST(SignalClusterStart, UnreachableRedisIsAClearErrorAndExitCodeOne) {
    const int redisPort = freeTcpPort();  // nothing listens there
    char dirTemplate[] = "/tmp/pellory-signal-noredis-XXXXXX";
    ASSERT_TRUE(mkdtemp(dirTemplate));
    const std::string dir = dirTemplate;
    ChildProcess::Options options;
    options.args = {SignalServerProcess::binaryPath(),
                    "--listen",
                    "127.0.0.1:" + std::to_string(freeTcpPort()),
                    "--db",
                    dir + "/signal.db",
                    "--redis",
                    "redis://127.0.0.1:" + std::to_string(redisPort)};
    options.logPath = dir + "/log";
    ChildProcess node(options);
    const auto status = node.waitForExit(15'000);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    std::ifstream in(dir + "/log");
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("cannot use Redis at 127.0.0.1:" + std::to_string(redisPort)),
              std::string::npos)
        << log.str();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pellory::test
