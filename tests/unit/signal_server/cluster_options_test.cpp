// The options that make pellory-signal one node of several: the Redis
// address, where its password may come from, and the cluster timings.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "command_line.h"
#include "redis_endpoint.h"

namespace pellory::signal {
namespace {

TEST(RedisUrl, AcceptedAndRefusedForms) {
    struct Case {
        std::string url;
        bool ok;
        std::string host;
        int port;
        int db;
        std::string user;
    };
    const Case cases[] = {
        {"redis://127.0.0.1:6380", true, "127.0.0.1", 6380, 0, ""},
        {"redis://127.0.0.1:6380/3", true, "127.0.0.1", 6380, 3, ""},
        {"redis://cache.internal", true, "cache.internal", 6379, 0, ""},
        {"redis://[::1]:7000/1", true, "::1", 7000, 1, ""},
        {"redis://signal@10.0.0.5:6379", true, "10.0.0.5", 6379, 0, "signal"},
        {"redis://:hunter2@10.0.0.5:6379", false, "", 0, 0, ""},      // password in the URL
        {"redis://user:hunter2@10.0.0.5:6379", false, "", 0, 0, ""},  // likewise
        {"rediss://10.0.0.5:6379", false, "", 0, 0, ""},              // no TLS in the client
        {"http://10.0.0.5:6379", false, "", 0, 0, ""},
        {"redis://", false, "", 0, 0, ""},
        {"redis://host:0", false, "", 0, 0, ""},
        {"redis://host:70000", false, "", 0, 0, ""},
        {"redis://host:63x9", false, "", 0, 0, ""},
        {"redis://host:6379/-1", false, "", 0, 0, ""},
        {"redis://host:6379/db", false, "", 0, 0, ""},
        {"redis://[::1:6379", false, "", 0, 0, ""},
    };
    for (const auto& c : cases) {
        RedisEndpoint e;
        std::string error;
        EXPECT_EQ(parseRedisUrl(c.url, e, error), c.ok) << c.url << ": " << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.url;
            // The refusal never repeats a password back.
            EXPECT_EQ(error.find("hunter2"), std::string::npos) << c.url;
            continue;
        }
        EXPECT_EQ(e.host, c.host) << c.url;
        EXPECT_EQ(e.port, c.port) << c.url;
        EXPECT_EQ(e.db, c.db) << c.url;
        EXPECT_EQ(e.user, c.user) << c.url;
        EXPECT_TRUE(e.password.empty()) << c.url;
    }
}

TEST(ClusterCommandLine, OffByDefaultAndTimingsParsed) {
    auto plain = parseCommandLine({}, {{"HOME", "/h"}});
    ASSERT_TRUE(plain.config) << plain.error;
    EXPECT_FALSE(plain.config->cluster.enabled());

    auto node = parseCommandLine({"--redis", "redis://127.0.0.1:6390/2", "--presence-ttl-ms",
                                  "1500", "--drain-timeout-ms=700"},
                                 {{"HOME", "/h"}});
    ASSERT_TRUE(node.config) << node.error;
    EXPECT_TRUE(node.config->cluster.enabled());
    EXPECT_EQ(node.config->cluster.redis.port, 6390);
    EXPECT_EQ(node.config->cluster.redis.db, 2);
    EXPECT_EQ(node.config->cluster.presenceTtlMs, 1500);
    EXPECT_EQ(node.config->cluster.drainTimeoutMs, 700);
}

TEST(ClusterCommandLine, PasswordComesFromFileOrEnvironmentOnly) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("pellory-cluster-opts-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = (dir / "redis-password").string();
    std::ofstream(file) << "from-file\n";

    auto fromFile =
        parseCommandLine({"--redis", "redis://127.0.0.1:6379", "--redis-password-file", file},
                         {{"HOME", "/h"}, {"PELLORY_REDIS_PASSWORD", "from-env"}});
    ASSERT_TRUE(fromFile.config) << fromFile.error;
    EXPECT_EQ(fromFile.config->cluster.redis.password, "from-file");

    auto fromEnv = parseCommandLine({"--redis", "redis://127.0.0.1:6379"},
                                    {{"HOME", "/h"}, {"PELLORY_REDIS_PASSWORD", "from-env"}});
    ASSERT_TRUE(fromEnv.config) << fromEnv.error;
    EXPECT_EQ(fromEnv.config->cluster.redis.password, "from-env");

    auto inUrl = parseCommandLine({"--redis", "redis://:secret@127.0.0.1:6379"}, {{"HOME", "/h"}});
    EXPECT_FALSE(inUrl.config);
    EXPECT_NE(inUrl.error.find("--redis-password-file"), std::string::npos) << inUrl.error;
    EXPECT_EQ(inUrl.error.find("secret@"), std::string::npos) << inUrl.error;

    auto missing = parseCommandLine(
        {"--redis", "redis://127.0.0.1:6379", "--redis-password-file", (dir / "none").string()},
        {{"HOME", "/h"}});
    EXPECT_FALSE(missing.config);

    auto withoutRedis = parseCommandLine({"--redis-password-file", file}, {{"HOME", "/h"}});
    EXPECT_FALSE(withoutRedis.config);

    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pellory::signal
