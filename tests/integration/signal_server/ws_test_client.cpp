/*
 * Wraps one QWebSocket for tests. The constructor hooks its signals so that each incoming text
 * frame is appended to received_ and a disconnect sets closed_. open, next and waitClosed pump the
 * Qt event loop with QTest::qWaitFor until a condition holds or the timeout passes, which is what
 * lets those signals fire while a test runs synchronously. send serializes JSON to a text frame
 * and flushes it at once. registerAs is send followed by next, so it returns the first queued
 * frame, whatever its type.
 */
#include "ws_test_client.h"

#include <QTest>
#include <QUrl>

namespace pellory::test {

WsTestClient::WsTestClient() {
    QObject::connect(&socket_, &QWebSocket::textMessageReceived,
                     [this](const QString& text) { received_.push_back(text); });
    QObject::connect(&socket_, &QWebSocket::disconnected, [this] { closed_ = true; });
}

WsTestClient::~WsTestClient() {
    // Cuts every connection from socket_ before abort. Members are destroyed after this body,
    // received_ and closed_ before socket_, so a late disconnected signal would otherwise reach
    // lambdas writing to destroyed members.
    socket_.disconnect();
    socket_.abort();
}

bool WsTestClient::open(const std::string& url, int timeoutMs,
                        const std::optional<QSslConfiguration>& ssl) {
    // Without ssl, the socket keeps whatever configuration it already has.
    if (ssl) socket_.setSslConfiguration(*ssl);
    socket_.open(QUrl(QString::fromStdString(url)));
    // The wait also ends when closed_ turns true, so a refused connection returns early instead of
    // using up the whole timeout. The state is then checked again because that early end is a
    // failure.
    return QTest::qWaitFor(
               [this] { return socket_.state() == QAbstractSocket::ConnectedState || closed_; },
               timeoutMs) &&
           socket_.state() == QAbstractSocket::ConnectedState;
}

bool WsTestClient::isOpen() const { return socket_.state() == QAbstractSocket::ConnectedState; }

void WsTestClient::send(const Json& message) {
    sendText(QByteArray::fromStdString(message.dump()));
}

void WsTestClient::sendText(const QByteArray& utf8) {
    socket_.sendTextMessage(QString::fromUtf8(utf8));
    // flush writes the frame out now instead of waiting for the event loop to run.
    socket_.flush();
}

void WsTestClient::sendBinary(const QByteArray& data) {
    socket_.sendBinaryMessage(data);
    socket_.flush();
}

void WsTestClient::abort() { socket_.abort(); }

std::optional<WsTestClient::Json> WsTestClient::next(int timeoutMs) {
    // A frame already queued is returned without pumping the event loop.
    if (received_.empty() && !QTest::qWaitFor([this] { return !received_.empty(); }, timeoutMs))
        return std::nullopt;
    const QString text = received_.front();
    received_.pop_front();
    // With exceptions off, bad JSON yields a discarded value instead of throwing. It is wrapped as
    // {"unparsable": text} so that nullopt keeps meaning only a timeout.
    Json parsed = Json::parse(text.toStdString(), nullptr, false);
    if (parsed.is_discarded()) return Json{{"unparsable", text.toStdString()}};
    return parsed;
}

bool WsTestClient::waitClosed(int timeoutMs) {
    // closed_ is never reset, so after a close this returns true at once.
    return QTest::qWaitFor([this] { return closed_; }, timeoutMs);
}

std::optional<WsTestClient::Json> WsTestClient::registerAs(const std::string& deviceId,
                                                           const std::string& secret,
                                                           const std::string& name, bool unattended,
                                                           const std::string& platform) {
    send({{"type", "register"},
          {"deviceId", deviceId},
          {"name", name},
          {"platform", platform},
          {"unattendedEnabled", unattended},
          {"secret", secret}});
    return next();
}

}  // namespace pellory::test
