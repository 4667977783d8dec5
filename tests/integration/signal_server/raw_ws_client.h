#pragma once

#include <string>

namespace pellory::test {

// A deliberately minimal WebSocket client on a blocking socket, for clients
// that misbehave: it answers nothing by itself (no pongs) and reads only
// when asked, so it can stall, stay silent or never finish a handshake.
class RawWsClient {
public:
    RawWsClient() = default;
    RawWsClient(const RawWsClient&) = delete;
    RawWsClient& operator=(const RawWsClient&) = delete;
    ~RawWsClient();

    // smallReceiveBuffer keeps the socket's receive window tiny, so the
    // server's sends back up quickly when this client does not read.
    bool connectTcp(int port, bool smallReceiveBuffer = false);
    // Sends the upgrade request for /ws and reads the 101 answer.
    bool handshake();
    // One masked text frame.
    bool sendText(const std::string& text);
    // Without blocking: true once the server has closed the connection
    // (frames that arrived before the end are read and discarded).
    bool closedByServer();

private:
    int fd_ = -1;
};

}  // namespace pellory::test
