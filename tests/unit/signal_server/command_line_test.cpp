#include <fstream>

#include <gtest/gtest.h>

#include "command_line.h"

namespace pellory::signal {
namespace {

using Env = std::map<std::string, std::string>;

TEST(SignalCommandLine, DefaultsWorkWithoutFlags) {
    const auto result = parseCommandLine({}, {{"HOME", "/home/u"}});
    ASSERT_TRUE(result.config) << result.error;
    EXPECT_EQ(result.config->listenHost, "127.0.0.1");
    EXPECT_EQ(result.config->listenPort, 8787);
    EXPECT_EQ(result.config->dbPath, "/home/u/.local/state/Pellory/signal.db");
    EXPECT_EQ(result.config->limits.idleTimeoutMs, 45'000);
    EXPECT_EQ(result.config->limits.maxFrameBytes, 64u * 1024u);
    EXPECT_EQ(result.config->limits.maxJsonDepth, 32);
}

TEST(SignalCommandLine, DbDefaultFollowsXdgStateHome) {
    EXPECT_EQ(defaultDbPath({{"XDG_STATE_HOME", "/s"}, {"HOME", "/home/u"}}),
              "/s/Pellory/signal.db");
}

TEST(SignalCommandLine, ListenAddresses) {
    struct Case {
        std::string arg;
        std::string host;
        int port;  // -1: rejected
    };
    const Case cases[] = {
        {"127.0.0.1:8787", "127.0.0.1", 8787},
        {"0.0.0.0:0", "0.0.0.0", 0},
        {"[::1]:9000", "::1", 9000},
        {"127.0.0.1", "", -1},
        {"127.0.0.1:65536", "", -1},
        {":80", "", -1},
        {"[::1]9000", "", -1},
        {"host:8x", "", -1},
    };
    for (const auto& c : cases) {
        const auto result = parseCommandLine({"--listen", c.arg}, {});
        if (c.port < 0) {
            EXPECT_FALSE(result.config) << c.arg;
            continue;
        }
        ASSERT_TRUE(result.config) << c.arg << ": " << result.error;
        EXPECT_EQ(result.config->listenHost, c.host);
        EXPECT_EQ(result.config->listenPort, c.port);
    }
}

TEST(SignalCommandLine, TurnPasswordSourcesInOrderFileFlagEnvironment) {
    const std::string file = testing::TempDir() + "/turn-pass";
    std::ofstream(file) << "from-file\r\n";
    const std::vector<std::string> base = {"--turn-url", "turn:h:3478", "--turn-user", "u"};
    auto with = [&](std::vector<std::string> extra) {
        extra.insert(extra.begin(), base.begin(), base.end());
        return extra;
    };
    const Env env = {{"PELLORY_TURN_PASSWORD", "from-env"}};
    EXPECT_EQ(parseCommandLine(with({"--turn-password-file", file}), env).config->turn.password,
              "from-file");
    EXPECT_EQ(parseCommandLine(with({"--turn-password=from-flag"}), env).config->turn.password,
              "from-flag");
    EXPECT_EQ(parseCommandLine(with({}), env).config->turn.password, "from-env");
}

TEST(SignalCommandLine, ErrorsNeverRepeatTheValue) {
    const auto result = parseCommandLine({"--turn-ttl", "hunter2"}, {});
    EXPECT_FALSE(result.config);
    EXPECT_EQ(result.error.find("hunter2"), std::string::npos);
    EXPECT_NE(result.error.find("--turn-ttl"), std::string::npos);
}

TEST(SignalCommandLine, LimitFlagsOverrideDefaults) {
    const auto result = parseCommandLine({"--idle-timeout-ms",
                                          "300",
                                          "--msg-rate",
                                          "2.5",
                                          "--conn-burst",
                                          "7",
                                          "--send-queue-bytes=4096",
                                          "--register-fail-limit",
                                          "3",
                                          "--presence-ids-per-minute",
                                          "50",
                                          "--new-ids-per-hour=4",
                                          "--expire-unused-days",
                                          "30",
                                          "--connect-burst",
                                          "2",
                                          "--connect-interval-ms",
                                          "20000",
                                          "--connect-burst-per-desk=5",
                                          "--connect-interval-per-desk-ms",
                                          "4000"},
                                         {});
    ASSERT_TRUE(result.config) << result.error;
    const Limits& l = result.config->limits;
    EXPECT_EQ(l.idleTimeoutMs, 300);
    EXPECT_DOUBLE_EQ(l.messagesPerSecond, 2.5);
    EXPECT_DOUBLE_EQ(l.connectionBurstPerIp, 7);
    EXPECT_EQ(l.sendQueueBytes, 4096u);
    EXPECT_EQ(l.registerFailuresBeforeLockout, 3);
    EXPECT_EQ(l.presenceIdsPerMinute, 50u);
    EXPECT_EQ(l.newBindingsPerHourPerIp, 4);
    EXPECT_EQ(l.unusedBindingDays, 30);
    EXPECT_EQ(l.connectBurstPerPair, 2);
    EXPECT_EQ(l.connectIntervalMsPerPair, 20'000);
    EXPECT_EQ(l.connectBurstPerRequester, 5);
    EXPECT_EQ(l.connectIntervalMsPerRequester, 4'000);
    EXPECT_FALSE(parseCommandLine({"--connect-burst", "0"}, {}).config);
    EXPECT_FALSE(parseCommandLine({"--new-ids-per-hour", "0"}, {}).config);
    EXPECT_FALSE(parseCommandLine({"--msg-rate", "0"}, {}).config);
    EXPECT_TRUE(parseCommandLine({"--help"}, {}).helpRequested);
}

}  // namespace
}  // namespace pellory::signal
