// wss:// and https:// with a certificate made for the test by the openssl
// command-line tool.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <QSslCertificate>
#include <QSslSocket>
#include <QTest>

#include "signal_server_process.h"
#include "ws_test_client.h"

namespace pellory::test {
namespace {

using Json = WsTestClient::Json;

// Each test gets its own temporary directory holding a fresh self-signed certificate and key, plus
// a signal server started with them; TearDown undoes both in the reverse order.
class SignalServerTlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the trailing XXXXXX in place, so the template must be a writable array
        // rather than a string literal; a null return means the directory was not made.
        char name[] = "/tmp/pellory-signal-tls-XXXXXX";
        ASSERT_TRUE(mkdtemp(name));
        dir_ = name;
        cert_ = dir_ + "/cert.pem";
        key_ = dir_ + "/key.pem";
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
            key_ + "' -out '" + cert_ + "' >/dev/null 2>&1";
        // A nonzero exit from the shell, such as a missing tool, skips the test rather than
        // failing it. The server is never started, so TearDown then resets a null server_.
        if (std::system(command.c_str()) != 0) GTEST_SKIP() << "the openssl tool is not available";
        SignalServerProcess::Options options;
        options.extraArgs = {"--tls-cert", cert_, "--tls-key", key_};
        server_ = std::make_unique<SignalServerProcess>(options);
        ASSERT_TRUE(server_->ok()) << server_->error();
    }
    void TearDown() override {
        // The server is stopped before its certificate and key directory is deleted.
        server_.reset();
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::filesystem::remove_all(dir_, ec);
    }

    // Replaces the CA list with the test certificate alone, so the self-signed certificate
    // verifies as its own root. Clients without this configuration are refused.
    QSslConfiguration trusting() const {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(cert_)));
        return config;
    }
    std::string wssUrl() const {
        return "wss://127.0.0.1:" + std::to_string(server_->port()) + "/ws";
    }

    std::string dir_, cert_, key_;
    std::unique_ptr<SignalServerProcess> server_;
};

// Both desks register over wss, then an offer sent by one arrives at the other with fromId set to
// the sender's ID.
TEST_F(SignalServerTlsTest, DesksRegisterAndRelayOverWss) {
    WsTestClient client, host;
    ASSERT_TRUE(client.open(wssUrl(), 5000, trusting()));
    ASSERT_TRUE(host.open(wssUrl(), 5000, trusting()));
    EXPECT_EQ(client.registerAs("910000001", secretOf('1'))->at("type"), "registered");
    EXPECT_EQ(host.registerAs("910000002", secretOf('2'))->at("type"), "registered");
    client.send({{"type", "webrtc_offer"},
                 {"targetId", "910000002"},
                 {"sessionId", "t"},
                 {"payload", {{"sdp", "v=0"}, {"type", "offer"}}}});
    const auto got = host.next();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["fromId"], "910000001");
    EXPECT_EQ((*got)["payload"]["sdp"], "v=0");
}

TEST_F(SignalServerTlsTest, HealthzOverHttps) {
    QSslSocket socket;
    socket.setSslConfiguration(trusting());
    socket.connectToHostEncrypted("127.0.0.1", static_cast<quint16>(server_->port()));
    ASSERT_TRUE(socket.waitForEncrypted(5000)) << socket.errorString().toStdString();
    socket.write("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray answer;
    // Reads until the blank line that ends the headers. Only the status line is checked, so the
    // body is never awaited.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            answer += socket.readAll();
            return answer.contains("\r\n\r\n");
        },
        5000));
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.toStdString();
}

TEST_F(SignalServerTlsTest, UntrustedOrPlainClientsDoNotGetIn) {
    WsTestClient untrusting, plain;
    // The default configuration does not trust the test certificate, so the handshake fails and
    // open returns false.
    EXPECT_FALSE(untrusting.open(wssUrl(), 5000));  // self-signed, not trusted
    EXPECT_FALSE(plain.open(server_->wsUrl(), 5000));
    // After both refused attempts, the server still answers a trusted client: a ping comes back as
    // a pong.
    WsTestClient good;
    ASSERT_TRUE(good.open(wssUrl(), 5000, trusting()));
    good.send({{"type", "ping"}});
    EXPECT_EQ(good.next(), (Json{{"type", "pong"}}));
}

}  // namespace
}  // namespace pellory::test
