// Measures a network path with UDP, for the path emulator's test.
//   path_probe echo <port>                                   answers every datagram
//   path_probe rtt <host> <port> <count> <intervalMs>        one line: round trips in ms
//   path_probe sink <port> <idleMs>                          counts a blast, see below
//   path_probe blast <host> <port> <bit/s> <durationMs> <bytes>   paced datagrams
// "echo" and "sink" print "ready" once bound. The sink stops when nothing
// has come for idleMs after the first datagram and prints
//   received <n> ip_bytes <b> span_us <first to last arrival> reordered <r>
//   sent_max <highest sequence + 1> loss_runs <runs of missing sequences>
//   buckets_100ms <IP bytes received in each 100 ms from the first arrival>...
// Sizes count the IP packet (payload + 28 bytes of IPv4 and UDP headers).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr int kHeaders = 28;

std::int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int boundSocket(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("bind");
        std::exit(2);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return fd;
}

int connectedSocket(const char* host, int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || inet_pton(AF_INET, host, &to.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::perror("connect");
        std::exit(2);
    }
    return fd;
}

int echo(int port) {
    const int fd = boundSocket(port);
    char buffer[2048];
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0)
            sendto(fd, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

// Pings one at a time; a ping not answered within 1 s is left out.
int rtt(const char* host, int port, int count, int intervalMs) {
    const int fd = connectedSocket(host, port);
    std::string line;
    for (int i = 0; i < count; ++i) {
        const std::int64_t sent = nowNs();
        std::uint32_t sequence = static_cast<std::uint32_t>(i);
        char payload[100] = {};
        std::memcpy(payload, &sequence, sizeof sequence);
        send(fd, payload, sizeof payload, 0);
        const std::int64_t deadline = sent + 1'000'000'000;
        for (;;) {
            const std::int64_t left = deadline - nowNs();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left / 1'000'000) + 1) <= 0) break;
            char reply[2048];
            const ssize_t n = recv(fd, reply, sizeof reply, 0);
            std::uint32_t echoed;
            if (n < 4) continue;
            std::memcpy(&echoed, reply, sizeof echoed);
            if (echoed != sequence) continue;
            char value[32];
            std::snprintf(value, sizeof value, "%.3f ", static_cast<double>(nowNs() - sent) / 1e6);
            line += value;
            break;
        }
        const std::int64_t next = sent + std::int64_t{intervalMs} * 1'000'000;
        while (nowNs() < next) usleep(static_cast<useconds_t>((next - nowNs()) / 1000 + 1));
    }
    std::printf("%s\n", line.c_str());
    return 0;
}

int blast(const char* host, int port, double rate, int durationMs, int bytes) {
    const int fd = connectedSocket(host, port);
    const int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    // A full device queue then fails the send instead of dropping silently.
    const int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    std::vector<char> payload(static_cast<std::size_t>(bytes), 'x');
    const double spacingNs = (bytes + kHeaders) * 8 * 1e9 / rate;
    const std::int64_t start = nowNs();
    const std::int64_t end = start + std::int64_t{durationMs} * 1'000'000;
    std::uint32_t sequence = 0;
    for (;;) {
        const std::int64_t due = start + static_cast<std::int64_t>(sequence * spacingNs);
        if (due >= end) break;
        const std::int64_t now = nowNs();
        if (due > now) {
            timespec wait{0, static_cast<long>(due - now)};
            nanosleep(&wait, nullptr);
            continue;
        }
        std::memcpy(payload.data(), &sequence, sizeof sequence);
        if (send(fd, payload.data(), payload.size(), 0) == static_cast<ssize_t>(payload.size()))
            ++sequence;
        else
            usleep(100);  // the device's queue is full: wait, do not lose
    }
    std::printf("sent %u\n", sequence);
    return 0;
}

int sink(int port, int idleMs) {
    const int fd = boundSocket(port);
    std::vector<char> seen;
    std::vector<std::uint64_t> buckets;
    std::uint64_t received = 0, ipBytes = 0, reordered = 0;
    std::int64_t first = -1, last = -1;
    std::int64_t highest = -1;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, first < 0 ? -1 : idleMs) <= 0) break;
        char buffer[2048];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 4) continue;
        const std::int64_t now = nowNs();
        if (first < 0) first = now;
        last = now;
        std::uint32_t sequence;
        std::memcpy(&sequence, buffer, sizeof sequence);
        ++received;
        ipBytes += static_cast<std::uint64_t>(n + kHeaders);
        if (static_cast<std::int64_t>(sequence) < highest) ++reordered;
        highest = std::max<std::int64_t>(highest, sequence);
        if (seen.size() <= sequence) seen.resize(sequence + 1, 0);
        seen[sequence] = 1;
        const auto bucket = static_cast<std::size_t>((now - first) / 100'000'000);
        if (buckets.size() <= bucket) buckets.resize(bucket + 1, 0);
        buckets[bucket] += static_cast<std::uint64_t>(n + kHeaders);
    }
    std::uint64_t runs = 0;
    for (std::size_t i = 0; i < seen.size(); ++i)
        if (!seen[i] && (i == 0 || seen[i - 1])) ++runs;
    std::printf(
        "received %llu ip_bytes %llu span_us %lld reordered %llu sent_max %lld loss_runs "
        "%llu\nbuckets_100ms",
        static_cast<unsigned long long>(received), static_cast<unsigned long long>(ipBytes),
        static_cast<long long>((last - first) / 1000), static_cast<unsigned long long>(reordered),
        static_cast<long long>(highest + 1), static_cast<unsigned long long>(runs));
    for (std::uint64_t bytes : buckets)
        std::printf(" %llu", static_cast<unsigned long long>(bytes));
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "echo" && argc == 3) return echo(std::atoi(argv[2]));
    if (mode == "rtt" && argc == 6)
        return rtt(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    if (mode == "sink" && argc == 4) return sink(std::atoi(argv[2]), std::atoi(argv[3]));
    if (mode == "blast" && argc == 7)
        return blast(argv[2], std::atoi(argv[3]), std::atof(argv[4]), std::atoi(argv[5]),
                     std::atoi(argv[6]));
    std::fprintf(stderr, "usage: see the comment at the top of path_probe.cpp\n");
    return 2;
}
