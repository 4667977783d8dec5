// The hub's limit on connect requests: one peer asking one host again and
// again is cut off, others are not, and time gives the pair its turn back.
// Real hub and SQLite store, connections that record what they are sent,
// and a hand-moved clock.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hub.h"
#include "registration_store.h"

namespace pellory::signal {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class RecordingConnection final : public Connection {
public:
    RecordingConnection(std::string address, std::uint64_t serial)
        : Connection(std::move(address), serial) {}
    void send(std::shared_ptr<const std::string> text) override {
        received.push_back(Json::parse(*text));
    }
    void close(CloseCode) override { closed = true; }

    // What arrived since the last call.
    std::vector<Json> take() { return std::exchange(received, {}); }

    std::vector<Json> received;
    bool closed = false;
};

class ConnectRequestLimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/pellory-connect-limit-XXXXXX";
        ASSERT_TRUE(mkdtemp(name));
        dir_ = name;
        std::string error;
        store_ = RegistrationStore::open(dir_ + "/signal.db", error);
        ASSERT_TRUE(store_) << error;
        config_.limits.connectBurstPerPair = 3;
        config_.limits.connectIntervalMsPerPair = 10'000;
        config_.limits.connectBurstPerRequester = 6;
        config_.limits.connectIntervalMsPerRequester = 2'000;
        hub_ = std::make_unique<Hub>(config_, *store_, [this] { return now_; });
    }
    void TearDown() override {
        for (auto& c : connections_) hub_->closed(*c);
        std::filesystem::remove_all(dir_);
    }

    RecordingConnection& desk(const std::string& id, char secret) {
        connections_.push_back(
            std::make_unique<RecordingConnection>("10.0.0." + id.substr(0, 1), ++serial_));
        RecordingConnection& c = *connections_.back();
        hub_->opened(c);
        hub_->textReceived(
            c, Json{{"type", "register"}, {"deviceId", id}, {"secret", std::string(64, secret)}}
                   .dump());
        const auto answers = c.take();
        EXPECT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers.empty() ? Json() : answers[0]["type"], "registered") << id;
        return c;
    }

    void ask(RecordingConnection& from, const std::string& target, const std::string& session) {
        hub_->textReceived(from, Json{{"type", "connect_request"},
                                      {"targetId", target},
                                      {"sessionId", session},
                                      {"payload", Json::object()}}
                                     .dump());
    }

    // Sends `count` requests (one session each) and splits the outcome into
    // the sessions the target saw and the refusals the sender got.
    struct Outcome {
        std::vector<std::string> delivered;
        std::vector<Json> refusals;
    };
    Outcome flood(RecordingConnection& from, RecordingConnection& to, const std::string& target,
                  int count, const std::string& tag) {
        for (int i = 0; i < count; ++i) ask(from, target, tag + std::to_string(i));
        Outcome out;
        for (const auto& m : to.take()) {
            EXPECT_EQ(m["type"], "connect_request");
            out.delivered.push_back(m["sessionId"]);
        }
        out.refusals = from.take();
        return out;
    }

    static Json refusal(const std::string& session, std::int64_t retryAfterMs) {
        return {{"type", "error"},
                {"error", "rate_limited"},
                {"sessionId", session},
                {"reason", "too_many_connect_requests"},
                {"retryAfterMs", retryAfterMs}};
    }

    std::string dir_;
    ServerConfig config_;
    std::unique_ptr<RegistrationStore> store_;
    std::unique_ptr<Hub> hub_;
    SteadyTime now_{std::chrono::hours(1)};
    std::uint64_t serial_ = 0;
    std::vector<std::unique_ptr<RecordingConnection>> connections_;
};

TEST_F(ConnectRequestLimitTest, FloodFromOnePeerIsCutToTheBurstAndOthersStillReachTheHost) {
    auto& host = desk("100000001", 'a');
    auto& pest = desk("200000002", 'b');
    auto& friendly = desk("300000003", 'c');

    const auto flooded = flood(pest, host, "100000001", 50, "p");
    EXPECT_EQ(flooded.delivered, (std::vector<std::string>{"p0", "p1", "p2"}));
    ASSERT_EQ(flooded.refusals.size(), 47u);
    // A full interval to wait: the burst is spent and nothing refilled yet.
    EXPECT_EQ(flooded.refusals.front(), refusal("p3", 10'000));
    EXPECT_EQ(flooded.refusals.back(), refusal("p49", 10'000));
    EXPECT_FALSE(pest.closed) << "a refused request is not a reason to drop the desk";

    // Another requester reaches the same host at once.
    const auto other = flood(friendly, host, "100000001", 1, "f");
    EXPECT_EQ(other.delivered, (std::vector<std::string>{"f0"}));
    EXPECT_TRUE(other.refusals.empty());

    // The rest of the session's messages still pass for the pest: only the
    // request that raises a prompt is limited.
    hub_->textReceived(pest, Json{{"type", "session_end"},
                                  {"targetId", "100000001"},
                                  {"sessionId", "p0"},
                                  {"payload", Json::object()}}
                                 .dump());
    const auto ended = host.take();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["type"], "session_end");
}

TEST_F(ConnectRequestLimitTest, ThePairMayAskAgainAsTimePasses) {
    auto& host = desk("100000001", 'a');
    auto& pest = desk("200000002", 'b');
    ASSERT_EQ(flood(pest, host, "100000001", 10, "a").delivered.size(), 3u);

    now_ += 4s;  // part of an interval: still refused, told how long is left
    auto early = flood(pest, host, "100000001", 1, "b");
    EXPECT_TRUE(early.delivered.empty());
    ASSERT_EQ(early.refusals.size(), 1u);
    EXPECT_EQ(early.refusals[0], refusal("b0", 6'000));

    now_ += 6s;  // one interval since the flood: exactly one more
    EXPECT_EQ(flood(pest, host, "100000001", 5, "c").delivered, (std::vector<std::string>{"c0"}));

    now_ += 10min;  // long quiet: the whole burst is back, and no more
    EXPECT_EQ(flood(pest, host, "100000001", 5, "d").delivered,
              (std::vector<std::string>{"d0", "d1", "d2"}));
}

// Fresh targets each come with a fresh pair burst; the requester's own
// budget caps what they add up to.
TEST_F(ConnectRequestLimitTest, OneRequesterAcrossManyHostsIsCappedOverall) {
    auto& pest = desk("200000002", 'b');
    std::vector<RecordingConnection*> hosts;
    for (int i = 0; i < 4; ++i) hosts.push_back(&desk("10000000" + std::to_string(i + 1), 'a' + i));

    std::size_t delivered = 0;
    for (int i = 0; i < 4; ++i) {
        const std::string target = "10000000" + std::to_string(i + 1);
        delivered += flood(pest, *hosts[i], target, 2, "h" + std::to_string(i)).delivered.size();
    }
    EXPECT_EQ(delivered, 6u) << "the requester's burst of 6 over all hosts";

    // The requester's refill (2 s) comes before the pair's (10 s).
    now_ += 2s;
    EXPECT_EQ(flood(pest, *hosts[3], "100000004", 3, "late").delivered.size(), 1u);

    // Another requester is not held back by the first one's spending.
    auto& friendly = desk("300000003", 'f');
    EXPECT_EQ(flood(friendly, *hosts[0], "100000001", 3, "f").delivered.size(), 3u);
}

}  // namespace
}  // namespace pellory::signal
