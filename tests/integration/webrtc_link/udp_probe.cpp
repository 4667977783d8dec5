// A tiny UDP reachability probe for the network-namespace harness test.
//   udp_probe echo <port>                            answers every datagram
//   udp_probe ping <host> <port> <count> <timeoutMs>  prints replies received
// Exit code of "ping": 0 when every ping was answered, 1 otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Binds UDP `port` on all addresses and sends each datagram back to its sender, forever; returns 2
// only when the socket or the bind fails.
int echo(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("bind");
        return 2;
    }
    // Flushed at once because stdout is a pipe to the harness, which waits for this line before it
    // pings.
    std::printf("ready\n");
    std::fflush(stdout);
    char buffer[1500];
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n =
            recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Empty or failed receives are ignored, and the loop keeps serving.
        if (n > 0)
            sendto(fd, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

// Sends `count` numbered datagrams one at a time and waits up to timeoutMs for each reply; a host
// that is not a dotted IPv4 address gives 2.
int ping(const char* host, int port, int count, int timeoutMs) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || inet_pton(AF_INET, host, &to.sin_addr) != 1) return 2;
    int answered = 0;
    for (int i = 0; i < count; ++i) {
        const std::string payload = "ping " + std::to_string(i);
        sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) > 0) {
            char buffer[1500];
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            // A reply counts only when it matches this round's payload byte for byte; a late
            // answer to an earlier ping does not count.
            if (n == static_cast<ssize_t>(payload.size()) &&
                std::memcmp(buffer, payload.data(), payload.size()) == 0) {
                ++answered;
            }
        }
    }
    std::printf("%d\n", answered);
    // For example, count 2 with one reply prints "1" and returns 1.
    return answered == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Any other argument count or mode falls through to the usage message and exit code 2.
    if (argc == 3 && std::strcmp(argv[1], "echo") == 0) return echo(std::atoi(argv[2]));
    if (argc == 6 && std::strcmp(argv[1], "ping") == 0) {
        return ping(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    }
    std::fprintf(stderr, "usage: udp_probe echo <port> | ping <host> <port> <count> <timeoutMs>\n");
    return 2;
}
