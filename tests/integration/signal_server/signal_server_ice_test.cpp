// The ICE servers the server announces in "registered", from its flags, and
// the start-up checks of those flags.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <QMessageAuthenticationCode>

#include "signal_server_process.h"
#include "ws_test_client.h"

namespace pellory::test {
namespace {

using Json = WsTestClient::Json;

// Gives each test its own directory under /tmp, created by mkdtemp and removed with everything in
// it when the object goes out of scope; path is empty if creation failed.
struct TempDir {
    TempDir() {
        char name[] = "/tmp/pellory-signal-ice-XXXXXX";
        // mkdtemp overwrites the six X's of name in place and returns name on success, so copying
        // name after the call yields the created directory's path.
        path = mkdtemp(name) ? name : "";
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports failure through ec instead of throwing, so a failed
        // removal cannot throw out of the destructor.
        std::filesystem::remove_all(path, ec);
    }
    // Creates or truncates name inside the directory and returns its full path, ready to pass as a
    // flag value; the temporary stream is flushed and closed at the end of its statement, before
    // the path is returned.
    std::string write(const std::string& name, const std::string& content) const {
        const std::string file = path + "/" + name;
        std::ofstream(file) << content;
        return file;
    }
    std::string path;
};

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Registers a fresh connection as 123123123 and returns the iceServers member of the reply, or a
// null Json when no reply came, so the caller's comparison fails instead of dereferencing nothing.
// EXPECT is used because ASSERT cannot return from a function that returns a value.
Json registeredIceServers(SignalServerProcess& server) {
    WsTestClient client;
    EXPECT_TRUE(client.open(server.wsUrl()));
    const auto reply = client.registerAs("123123123", secretOf('e'));
    EXPECT_TRUE(reply && (*reply)["type"] == "registered") << (reply ? reply->dump() : "none");
    return reply ? (*reply)["iceServers"] : Json();
}

TEST(SignalServerIce, StaticTurnCredentialsFromFileOrEnvironment) {
    TempDir dir;
    // The file ends with a newline while the expected credential does not, so this case also
    // requires the server to drop the trailing newline.
    const std::string passwordFile = dir.write("turn-password", "s3cret-from-file\n");
    // Expected result: the two STUN URLs form one entry with no credentials and the two TURN URLs
    // a second entry with username and credential, each in flag order.
    const std::vector<std::string> common = {"--stun-url",  "stun:stun.example.org:19302",
                                             "--stun-url",  "stun:127.0.0.1:3478",
                                             "--turn-url",  "turn:127.0.0.1:3478?transport=udp",
                                             "--turn-url",  "turns:turn.example.org:5349",
                                             "--turn-user", "alice"};
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string password;
    };
    // Each case gives the password one way only: the first by the file flag, the second only
    // through PELLORY_TURN_PASSWORD in the environment.
    const Case cases[] = {
        {{"--turn-password-file", passwordFile}, {}, "s3cret-from-file"},
        {{}, {"PELLORY_TURN_PASSWORD=s3cret-from-env"}, "s3cret-from-env"},
    };
    for (const auto& c : cases) {
        SignalServerProcess::Options options;
        options.extraArgs = common;
        options.extraArgs.insert(options.extraArgs.end(), c.args.begin(), c.args.end());
        options.env = c.env;
        SignalServerProcess server(options);
        ASSERT_TRUE(server.ok()) << server.error();
        EXPECT_EQ(
            registeredIceServers(server),
            (Json{{{"urls", {"stun:stun.example.org:19302", "stun:127.0.0.1:3478"}}},
                  {{"urls", {"turn:127.0.0.1:3478?transport=udp", "turns:turn.example.org:5349"}},
                   {"username", "alice"},
                   {"credential", c.password}}}));
        // Neither the process list nor the log shows the password.
        EXPECT_EQ(readFile("/proc/" + std::to_string(server.pid()) + "/cmdline").find(c.password),
                  std::string::npos);
        // The /proc cmdline check above needs the process still running; the log is searched only
        // after stop so that it covers all output up to exit.
        server.stop();
        EXPECT_EQ(server.log().find(c.password), std::string::npos);
    }
}

// With a shared secret the username is "<expiry>:<deviceId>" and the credential is Base64 of
// HMAC-SHA1 over that username keyed with the secret; for example, registering at time 1000 with
// --turn-ttl 3600 gives the username "4600:123123123".
TEST(SignalServerIce, TimeLimitedTurnCredentialsFromASharedSecret) {
    TempDir dir;
    const std::string secret = "shared-turn-secret";
    const std::string secretFile = dir.write("turn-secret", secret + "\n");
    for (const bool fromFile : {true, false}) {
        SignalServerProcess::Options options;
        options.extraArgs = {"--turn-url", "turn:127.0.0.1:3478", "--turn-ttl", "3600"};
        if (fromFile) {
            options.extraArgs.insert(options.extraArgs.end(), {"--turn-secret-file", secretFile});
        } else {
            options.env = {"PELLORY_TURN_SECRET=" + secret};
        }
        SignalServerProcess server(options);
        ASSERT_TRUE(server.ok()) << server.error();
        // now is read after start-up but before registering, and the expiry is checked within five
        // seconds either side of now + 3600 to absorb that gap.
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        const Json ice = registeredIceServers(server);
        // Only a TURN URL was given, so no STUN entry is expected.
        ASSERT_EQ(ice.size(), 1u) << ice.dump();
        EXPECT_EQ(ice[0]["urls"], Json({"turn:127.0.0.1:3478"}));
        const std::string username = ice[0]["username"];
        std::smatch m;
        ASSERT_TRUE(std::regex_match(username, m, std::regex("^([0-9]+):123123123$"))) << username;
        const long long expiry = std::stoll(m[1]);
        EXPECT_GE(expiry, now + 3600 - 5);
        EXPECT_LE(expiry, now + 3600 + 5);
        // The key is the secret without the file's trailing newline, so a match in the file case
        // also shows the newline was stripped.
        const QByteArray expected = QMessageAuthenticationCode::hash(
                                        QByteArray::fromStdString(username),
                                        QByteArray::fromStdString(secret), QCryptographicHash::Sha1)
                                        .toBase64();
        EXPECT_EQ(ice[0]["credential"], expected.toStdString());
        server.stop();
        EXPECT_EQ(server.log().find(secret), std::string::npos);
    }
}

TEST(SignalServerIce, InconsistentFlagsStopTheServerWithAnError) {
    TempDir dir;
    // Each entry is the whole set of extra flags for one run; its first element names the case in
    // failure messages.
    const std::vector<std::vector<std::string>> cases = {
        {"--turn-url", "turn:127.0.0.1:3478"},           // no credentials
        {"--turn-url", "turn:h:1", "--turn-user", "u"},  // no password
        {"--turn-url", "turn:h:1", "--turn-user", "u", "--turn-password", "p", "--turn-secret-file",
         dir.write("s", "x")},                      // both kinds
        {"--stun-url", "http://example.org"},       // not a STUN URL
        {"--tls-cert", dir.write("cert.pem", "")},  // key missing
        {"--turn-password-file", dir.path + "/missing"},
        {"--listen", "127.0.0.1"},
        {"--idle-timeout-ms", "-5"},
        {"--no-such-flag"},
    };
    for (const auto& extra : cases) {
        ChildProcess::Options options;
        // Only --db plus the case's flags are passed, so each run carries just the one
        // inconsistency under test.
        options.args = {SignalServerProcess::binaryPath(), "--db", dir.path + "/db"};
        options.args.insert(options.args.end(), extra.begin(), extra.end());
        options.logPath = dir.path + "/log";
        ChildProcess child(options);
        // An empty result means the process had not exited within five seconds.
        const auto status = child.waitForExit(5000);
        ASSERT_TRUE(status) << extra.front();
        // Status 2 must come from a normal exit; a death by signal fails WIFEXITED.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << extra.front();
    }
}

TEST(SignalServerIce, HelpDescribesTheFlags) {
    TempDir dir;
    ChildProcess::Options options;
    options.args = {SignalServerProcess::binaryPath(), "--help"};
    // logPath receives the help text, which is read back from that file below.
    options.logPath = dir.path + "/out";
    ChildProcess child(options);
    const auto status = child.waitForExit(5000);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    const std::string text = readFile(dir.path + "/out");
    // Only a sample of the flags is checked, not the full list.
    for (const char* flag : {"--listen", "--db", "--tls-cert", "--turn-secret-file", "--stun-url"})
        EXPECT_NE(text.find(flag), std::string::npos) << flag;
}

}  // namespace
}  // namespace pellory::test
