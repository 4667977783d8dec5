/*
 * Speaks WebSocket by hand over one blocking loopback socket. connectTcp must come first, since it
 * creates fd_. Then come handshake and any number of sendText calls. closedByServer drains
 * whatever is queued without waiting. The destructor closes fd_ if one was opened.
 */
#include "raw_ws_client.h"

#include <cstdint>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pellory::test {

RawWsClient::~RawWsClient() {
    if (fd_ >= 0) close(fd_);
}

bool RawWsClient::connectTcp(int port, bool smallReceiveBuffer) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (smallReceiveBuffer) {
        const int size = 4096;
        // Asks for 4096 bytes before connecting. The kernel may round the value, and the result is
        // not checked.
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // On failure fd_ stays open and is closed by the destructor.
    return connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool RawWsClient::handshake() {
    const std::string request =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return false;
    // Read byte by byte up to the end of the headers, so no frame is eaten.
    std::string answer;
    pollfd pfd{fd_, POLLIN, 0};
    while (answer.find("\r\n\r\n") == std::string::npos) {
        // Each byte may take up to 3 s. A timeout, an error or an early close fails the handshake.
        if (poll(&pfd, 1, 3000) <= 0) return false;
        char c;
        if (recv(fd_, &c, 1, 0) != 1) return false;
        answer.push_back(c);
    }
    // Only the status line is checked. Other answer headers are not looked at.
    return answer.rfind("HTTP/1.1 101", 0) == 0;
}

bool RawWsClient::sendText(const std::string& text) {
    // 0x81 is FIN plus the text opcode.
    std::vector<unsigned char> frame = {0x81};
    // Short payloads put their length in 7 bits next to the mask bit. Longer ones use 126 plus a
    // 16-bit big-endian length. For example, 300 bytes gives 0xFE, 0x01, 0x2C.
    if (text.size() < 126) {
        frame.push_back(static_cast<unsigned char>(0x80 | text.size()));
    } else {
        frame.push_back(0x80 | 126);
        frame.push_back(static_cast<unsigned char>(text.size() >> 8));
        frame.push_back(static_cast<unsigned char>(text.size() & 0xff));
    }
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.insert(frame.end(), mask, mask + 4);
    // Client frames must be masked: payload byte i is XORed with mask[i % 4].
    for (std::size_t i = 0; i < text.size(); ++i)
        frame.push_back(static_cast<unsigned char>(text[i]) ^ mask[i % 4]);
    return send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(frame.size());
}

bool RawWsClient::closedByServer() {
    pollfd pfd{fd_, POLLIN, 0};
    char buf[4096];
    // A zero timeout makes poll return at once. Pending data is read and dropped. recv giving 0 or
    // an error means the server closed.
    while (poll(&pfd, 1, 0) > 0) {
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
    return false;
}

}  // namespace pellory::test
