/*
 * Tests SafeIoWebSocketChannel against real loopback servers, with time driven by a ManualClock
 * instead of the wall clock. Recorder captures what the channel emits. EchoFreeServer is a Qt
 * WebSocket server that records the texts it receives and its disconnects. RawWsServer speaks the
 * handshake by hand, so a test can withhold the answer; it never answers pings, and it records the
 * opcodes of client frames. Network events are awaited with QTest::qWaitFor, while timeouts are
 * triggered by advancing the clock, and several checks expect their effects right after
 * clock.advance without running the event loop.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

#include <memory>
#include <vector>

#include "manual_clock.h"
#include "run_task.h"
#include "services/signaling/ws_connector_io.h"

using namespace std::chrono_literals;
using pellory::SafeIoWebSocketChannel;
using pellory::SignalingChannel;
using pellory::SignalingChannelClosed;
using pellory::test::ManualClock;

namespace {

// Records everything a channel emits.
struct Recorder {
    // Each signal appends to its own vector so tests can check both contents and order.
    explicit Recorder(SignalingChannel& channel) {
        QObject::connect(&channel, &SignalingChannel::textReceived,
                         [this](const QString& t) { texts.push_back(t); });
        QObject::connect(&channel, &SignalingChannel::binaryReceived,
                         [this](const QByteArray& b) { binaries.push_back(b); });
        QObject::connect(&channel, &SignalingChannel::errorOccurred,
                         [this](const QString& e) { errors.push_back(e); });
        QObject::connect(&channel, &SignalingChannel::finished, [this] { ++finished; });
    }
    std::vector<QString> texts;
    std::vector<QByteArray> binaries;
    std::vector<QString> errors;
    // Counted rather than flagged, so a second end would show up as 2.
    int finished = 0;
};

// A real Qt WebSocket server on a free loopback port.
class EchoFreeServer {
public:
    // Port 0 lets the system pick a free port, and url() reads the chosen port back.
    EchoFreeServer() : server_("test", QWebSocketServer::NonSecureMode) {
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server_, &QWebSocketServer::newConnection, [this] {
            // Drains every pending connection, because one newConnection signal may stand for
            // several sockets.
            while (auto* s = server_.nextPendingConnection()) {
                QObject::connect(s, &QWebSocket::textMessageReceived,
                                 [this](const QString& t) { received.push_back(t); });
                QObject::connect(s, &QWebSocket::disconnected, [this] { ++disconnects; });
                clients.emplace_back(s);
            }
        });
    }
    QUrl url() const {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(server_.serverPort()));
    }

    QWebSocketServer server_;
    std::vector<std::unique_ptr<QWebSocket>> clients;
    std::vector<QString> received;
    int disconnects = 0;
};

// A TCP server that speaks just enough WebSocket by hand: it can leave the
// opening handshake unanswered and it never answers pings, and it records
// the opcodes of the client's frames.
class RawWsServer {
public:
    // With answerHandshake false, the client's upgrade request is read but left unanswered until
    // answerHandshakeNow() is called.
    explicit RawWsServer(bool answerHandshake) : answer_(answerHandshake) {
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (auto* s = server_.nextPendingConnection()) {
                // Only the most recent connection is kept, and answerHandshakeNow() writes to that
                // one.
                socket = s;
                QObject::connect(s, &QTcpSocket::readyRead, [this, s] { onRead(s); });
                QObject::connect(s, &QTcpSocket::disconnected, [this] { ++disconnects; });
            }
        });
    }
    QUrl url() const {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(server_.serverPort()));
    }

    // The accept value follows RFC 6455: base64 of the SHA-1 of the client key joined with the
    // fixed GUID. It does nothing until a connection exists and its key has been parsed.
    void answerHandshakeNow() {
        if (!socket || key.isEmpty()) return;
        const QByteArray accept =
            QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                     QCryptographicHash::Sha1)
                .toBase64();
        socket->write(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
            accept + "\r\n\r\n");
        // From here on, onRead treats incoming bytes as frames instead of headers.
        upgraded = true;
    }

    QTcpServer server_;
    QTcpSocket* socket = nullptr;
    QByteArray key;
    bool upgraded = false;
    int disconnects = 0;
    // Low nibble of each client frame's first byte, in arrival order; 0x9 is a ping.
    std::vector<int> opcodes;

private:
    // Bytes build up in buffer_ across reads until the header block ends with a blank line.
    // mid(18) skips the 18 characters of "sec-websocket-key:", and trimmed() removes the '\r' that
    // splitting on '\n' leaves behind.
    void onRead(QTcpSocket* s) {
        buffer_ += s->readAll();
        if (!upgraded) {
            const int end = buffer_.indexOf("\r\n\r\n");
            if (end < 0) return;
            for (const auto& line : buffer_.left(end).split('\n')) {
                if (line.toLower().startsWith("sec-websocket-key:")) key = line.mid(18).trimmed();
            }
            // Drops the headers and the 4-byte CRLFCRLF, so frame parsing starts at the first
            // frame.
            buffer_.remove(0, end + 4);
            if (answer_) answerHandshakeNow();
        }
        // Client frames are masked; payloads here are small (< 126 bytes).
        while (upgraded && buffer_.size() >= 2) {
            // A masked frame with a short payload takes 2 header bytes, then a 4-byte mask, then
            // the payload. An empty ping is 6 bytes, and the text "1" is 7.
            const int len = buffer_[1] & 0x7f;
            if (buffer_.size() < 2 + 4 + len) return;
            opcodes.push_back(buffer_[0] & 0x0f);
            buffer_.remove(0, 2 + 4 + len);
        }
    }

    bool answer_;
    QByteArray buffer_;
};

// Binds a free port and closes it again, so a connection attempt to that port finds nothing
// listening and is refused.
quint16 refusedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

}  // namespace

// 65 messages are added before the socket opens. Only 64 are queued, and the 65th is dropped. Once
// open, the queue is flushed in order, so "after-open" arrives 65th.
TEST(SafeIoWebSocketChannel, QueuedMessagesArriveInOrderAfterOpenAndThe65thIsLost) {
    ManualClock clock;
    EchoFreeServer server;
    SafeIoWebSocketChannel channel(server.url(), clock);
    for (int i = 1; i <= 65; ++i) channel.add(QString::number(i));
    EXPECT_EQ(channel.pendingCount(), 64);

    ASSERT_TRUE(QTest::qWaitFor([&] { return channel.isOpen(); }, 5000));
    EXPECT_TRUE(channel.ready().isCompleted());
    channel.add("after-open");
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.received.size() >= 65; }, 5000));
    for (int i = 0; i < 64; ++i) EXPECT_EQ(server.received[i], QString::number(i + 1));
    EXPECT_EQ(server.received[64], "after-open");
}

// The server closes with code 1008 (policy violated). The channel reports that code and its
// reason, ends once, and emits no error.
TEST(SafeIoWebSocketChannel, DeliversFramesAndEndsWithTheServersCloseCode) {
    ManualClock clock;
    EchoFreeServer server;
    SafeIoWebSocketChannel channel(server.url(), clock);
    Recorder rec(channel);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server.clients.empty() && channel.isOpen(); }, 5000));

    server.clients[0]->sendTextMessage(R"({"type":"pong"})");
    server.clients[0]->sendBinaryMessage(QByteArray("\x01\x02", 2));
    server.clients[0]->close(QWebSocketProtocol::CloseCodePolicyViolated, "bye");
    ASSERT_TRUE(QTest::qWaitFor([&] { return rec.finished > 0; }, 5000));

    EXPECT_EQ(rec.texts, std::vector<QString>{R"({"type":"pong"})"});
    EXPECT_EQ(rec.binaries.size(), 1u);
    // The text after << is built only when the check fails, that is, when errors is non-empty, so
    // front() is valid there.
    EXPECT_TRUE(rec.errors.empty()) << rec.errors.front().toStdString();
    EXPECT_EQ(rec.finished, 1);
    EXPECT_EQ(channel.closeCode(), 1008);
    EXPECT_EQ(channel.closeReason(), "bye");
    EXPECT_TRUE(channel.done().isCompleted());
}

// A refused connection still completes both ready and done. Unlike after an explicit close, add()
// does not throw here.
TEST(SafeIoWebSocketChannel, RefusedPortGivesOneErrorThenTheEnd) {
    ManualClock clock;
    SafeIoWebSocketChannel channel(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(refusedPort())),
                                   clock);
    Recorder rec(channel);
    channel.add("queued");
    ASSERT_TRUE(QTest::qWaitFor([&] { return rec.finished > 0; }, 5000));
    // Keeps the event loop running so that a second error or a second finished would be counted.
    QTest::qWait(50);  // a late duplicate error would show up here
    EXPECT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.finished, 1);
    EXPECT_TRUE(channel.ready().isCompleted());
    EXPECT_TRUE(channel.done().isCompleted());
    EXPECT_NO_THROW(channel.add("still accepted, never sent"));
}

// The Recorder is connected after the factory returns and still sees the error, so the failure is
// emitted later through the event loop instead of being thrown.
TEST(SafeIoWebSocketChannel, InvalidUrlFailsAsAnEventNotAnException) {
    ManualClock clock;
    std::shared_ptr<SignalingChannel> channel;
    ASSERT_NO_THROW(channel = pellory::connectSignalingSocket(QUrl("http://[bad"), clock));
    Recorder rec(*channel);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rec.finished > 0; }, 5000));
    EXPECT_EQ(rec.errors.size(), 1u);
    EXPECT_TRUE(channel->ready().isCompleted());
}

TEST(SafeIoWebSocketChannel, HandshakeThatNeverCompletesFailsAfterTenSeconds) {
    ManualClock clock;
    RawWsServer server(/*answerHandshake=*/false);
    SafeIoWebSocketChannel channel(server.url(), clock);
    Recorder rec(channel);
    // A non-empty key means the upgrade request has reached the server.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server.key.isEmpty(); }, 5000));

    clock.advance(9'999ms);
    // Runs the event loop so a timeout delivered through queued events would also show up.
    QTest::qWait(20);
    EXPECT_EQ(rec.finished, 0);
    EXPECT_FALSE(channel.ready().isCompleted());

    // The 10 s limit is reached exactly here. The error and the end are checked with no wait, so
    // advancing the clock fires them directly.
    clock.advance(1ms);
    EXPECT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.finished, 1);
    EXPECT_TRUE(channel.ready().isCompleted());
    // The half-open connection is gone on the server's side too.
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.disconnects == 1; }, 5000));
}

TEST(SafeIoWebSocketChannel, CloseDuringHandshakeLeavesNoSocketAndNoError) {
    ManualClock clock;
    RawWsServer server(/*answerHandshake=*/false);
    SafeIoWebSocketChannel channel(server.url(), clock);
    Recorder rec(channel);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server.key.isEmpty(); }, 5000));

    // Closing while the handshake is pending completes ready and done and drops the TCP
    // connection.
    pellory::test::runTask(channel.close(), 2s);
    EXPECT_TRUE(channel.ready().isCompleted());
    EXPECT_TRUE(channel.done().isCompleted());
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.disconnects == 1; }, 5000));

    // A late answer finds no client and opens nothing.
    server.answerHandshakeNow();
    QTest::qWait(50);
    // Moves past both the 10 s handshake limit and the 15 s ping interval, so any leftover timer
    // would act now.
    clock.advance(20s);
    EXPECT_FALSE(channel.isOpen());
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_EQ(rec.finished, 1);
    // No frames at all reached the server, not even a close frame.
    EXPECT_EQ(server.opcodes.size(), 0u);
    // After an explicit close, add() throws, whereas after a failed connect it does not.
    EXPECT_THROW(channel.add("x"), SignalingChannelClosed);
    EXPECT_NO_THROW(pellory::test::runTask(channel.close(), 1s));  // second close is harmless
}

// close() runs before the event loop gets a chance to start the connection, so the server never
// sees a client.
TEST(SafeIoWebSocketChannel, CloseBeforeTheEventLoopRunsNeverConnects) {
    ManualClock clock;
    EchoFreeServer server;
    SafeIoWebSocketChannel channel(server.url(), clock);
    pellory::test::runTask(channel.close(), 1s);
    QTest::qWait(100);
    EXPECT_TRUE(server.clients.empty());
    EXPECT_TRUE(channel.done().isCompleted());
}

TEST(SafeIoWebSocketChannel, SendAfterCloseRaisesWebSocketIsClosed) {
    ManualClock clock;
    EchoFreeServer server;
    SafeIoWebSocketChannel channel(server.url(), clock);
    ASSERT_TRUE(QTest::qWaitFor([&] { return channel.isOpen(); }, 5000));
    // Connected only after the channel is open, so only errors from closing would be counted.
    Recorder rec(channel);
    pellory::test::runTask(channel.close(), 2s);
    try {
        channel.add("x");
        FAIL() << "add after close must raise";
    } catch (const SignalingChannelClosed& e) {
        EXPECT_STREQ(e.what(), "WebSocket is closed");
    }
    // The server saw a proper close, and the channel emitted no error.
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.disconnects == 1; }, 5000));
    EXPECT_TRUE(rec.errors.empty());
}

// The first ping is due exactly 15 000 ms after opening; at 14 999 ms nothing has been sent yet.
TEST(SafeIoWebSocketChannel, PingsEveryFifteenSecondsAndDropsAConnectionWithoutPong) {
    ManualClock clock;
    RawWsServer server(/*answerHandshake=*/true);
    SafeIoWebSocketChannel channel(server.url(), clock);
    Recorder rec(channel);
    ASSERT_TRUE(QTest::qWaitFor([&] { return channel.isOpen(); }, 5000));

    clock.advance(14'999ms);
    QTest::qWait(50);
    EXPECT_TRUE(server.opcodes.empty());
    clock.advance(1ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.opcodes.size() == 1; }, 5000));
    EXPECT_EQ(server.opcodes[0], 0x9) << "protocol-level ping";

    // The raw server never answers; one interval later the channel gives up.
    clock.advance(15s);
    EXPECT_EQ(rec.finished, 1);
    EXPECT_EQ(channel.closeCode(), 1001);
}

TEST(SafeIoWebSocketChannel, AnsweredPingsKeepTheConnection) {
    ManualClock clock;
    EchoFreeServer server;  // QWebSocket answers pings itself
    SafeIoWebSocketChannel channel(server.url(), clock);
    Recorder rec(channel);
    ASSERT_TRUE(QTest::qWaitFor([&] { return channel.isOpen(); }, 5000));
    // Over four intervals, each advance sends a ping and sets awaitingPong, and the pong from
    // QWebSocket clears it before the next advance.
    for (int i = 0; i < 4; ++i) {
        clock.advance(15s);
        EXPECT_TRUE(channel.awaitingPong());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !channel.awaitingPong(); }, 5000));
    }
    EXPECT_EQ(rec.finished, 0);
    EXPECT_TRUE(channel.isOpen());
}
