#pragma once

#include <deque>
#include <optional>
#include <string>

#include <QByteArray>
#include <QSslConfiguration>
#include <QWebSocket>

#include <nlohmann/json.hpp>

namespace pellory::test {

// A plain WebSocket client for driving the signaling server from tests:
// received text frames are queued and taken one by one, in order.
class WsTestClient {
public:
    using Json = nlohmann::ordered_json;

    WsTestClient();
    ~WsTestClient();

    // Opens ws:// or wss:// (with `ssl` for the trust settings).
    bool open(const std::string& url, int timeoutMs = 5000,
              const std::optional<QSslConfiguration>& ssl = std::nullopt);
    bool isOpen() const;

    void send(const Json& message);
    void sendText(const QByteArray& utf8);
    void sendBinary(const QByteArray& data);
    void abort();

    // The next received text frame, parsed; nullopt after timeoutMs.
    std::optional<Json> next(int timeoutMs = 5000);
    // Waits for the server to close the connection.
    bool waitClosed(int timeoutMs = 5000);
    int closeCode() const { return static_cast<int>(socket_.closeCode()); }

    // Sends "register" and returns the server's answer.
    std::optional<Json> registerAs(const std::string& deviceId, const std::string& secret,
                                   const std::string& name = "Desk", bool unattended = false,
                                   const std::string& platform = "windows");

private:
    QWebSocket socket_;
    std::deque<QString> received_;
    bool closed_ = false;
};

// 64 hex characters built from one repeated character, e.g. secretOf('a').
inline std::string secretOf(char c) { return std::string(64, c); }

}  // namespace pellory::test
