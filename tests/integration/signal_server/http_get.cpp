/*
 * Opens a loopback TCP connection, sends one HTTP/1.1 GET and reads back the status code from the
 * first line of the answer. Every failure path leaves status at -1.
 */
#include "http_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pellory::test {

int httpGetStatus(int port, const std::string& path) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int status = -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            std::string answer;
            pollfd pfd{fd, POLLIN, 0};
            char buf[512];
            // Reads only until the status line has ended. Each poll waits up to 2000 ms, so a
            // silent server ends the loop early. For "HTTP/1.1 200 OK", the three characters from
            // offset 9 give 200.
            while (answer.find("\r\n") == std::string::npos && poll(&pfd, 1, 2000) > 0) {
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                answer.append(buf, static_cast<size_t>(n));
            }
            // "HTTP/1.1 200 OK"
            if (answer.rfind("HTTP/1.1 ", 0) == 0 && answer.size() >= 12)
                status = std::stoi(answer.substr(9, 3));
        }
    }
    // Runs whether or not connect and send worked, so each path closes the socket exactly once.
    close(fd);
    return status;
}

}  // namespace pellory::test
