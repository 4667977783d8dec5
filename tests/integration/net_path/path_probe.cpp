// Measures a network path with UDP, for the path emulator's test.
//   path_probe ping <host> <count> <intervalMs>              one line: round trips in ms
//   path_probe sink <port> <idleMs>                          counts a blast, see below
//   path_probe blast <host> <port> <bit/s> <durationMs> <bytes>   paced datagrams
// "sink" prints "ready" once bound. The sink stops when nothing
// has come for idleMs after the first datagram and prints
//   received <n> ip_bytes <b> span_us <first to last arrival> reordered <r>
//   sent_max <highest sequence + 1> loss_runs <runs of missing sequences>
//   buckets_100ms <IP bytes received in each 100 ms from the first arrival>...
// Sizes count the IP packet (payload + 28 bytes of IPv4 and UDP headers).
// Arrival times are the kernel's (SO_TIMESTAMPNS), and "ping" is answered by
// the other side's kernel: a busy machine delays the probes' own processes
// without changing what they measure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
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

std::int64_t realNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Asks the kernel to stamp each datagram with its arrival (CLOCK_REALTIME).
void stampArrivals(int fd) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

// Receives one datagram and the kernel's arrival time (realNs() clock).
ssize_t receiveStamped(int fd, char* buffer, std::size_t size, std::int64_t* arrival) {
    iovec io{buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &message, 0);
    *arrival = realNs();
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts;
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            *arrival = std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
        }
    }
    return n;
}

int boundSocket(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    stampArrivals(fd);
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

std::uint16_t checksum(const void* data, std::size_t size) {
    std::uint32_t sum = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i + 1 < size; i += 2) sum += (bytes[i] << 8) | bytes[i + 1];
    if (size % 2) sum += bytes[size - 1] << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return htons(static_cast<std::uint16_t>(~sum));
}

// ICMP echo through a raw socket (root): answered by the kernel on the
// other side, so no process there has to be scheduled. 100 bytes of IP.
int ping(const char* host, int count, int intervalMs) {
    const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (fd < 0 || inet_pton(AF_INET, host, &to.sin_addr) != 1) {
        std::perror("ping socket");
        return 2;
    }
    stampArrivals(fd);
    const auto id = static_cast<std::uint16_t>(getpid());
    std::string line;
    for (int i = 0; i < count; ++i) {
        char request[100 - 20] = {};
        icmphdr header{};
        header.type = ICMP_ECHO;
        header.un.echo.id = htons(id);
        header.un.echo.sequence = htons(static_cast<std::uint16_t>(i));
        std::memcpy(request, &header, sizeof header);
        header.checksum = checksum(request, sizeof request);
        std::memcpy(request, &header, sizeof header);
        const std::int64_t sent = nowNs();
        const std::int64_t sentReal = realNs();
        sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        const std::int64_t deadline = sent + 1'000'000'000;
        for (;;) {
            const std::int64_t left = deadline - nowNs();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left / 1'000'000) + 1) <= 0) break;
            char reply[2048];
            std::int64_t arrival;
            const ssize_t n = receiveStamped(fd, reply, sizeof reply, &arrival);
            if (n < 20) continue;
            const std::size_t ipHeader = (reply[0] & 0x0f) * 4u;
            icmphdr answer;
            if (static_cast<std::size_t>(n) < ipHeader + sizeof answer) continue;
            std::memcpy(&answer, reply + ipHeader, sizeof answer);
            if (answer.type != ICMP_ECHOREPLY || ntohs(answer.un.echo.id) != id ||
                ntohs(answer.un.echo.sequence) != i)
                continue;
            char value[32];
            std::snprintf(value, sizeof value, "%.3f ",
                          static_cast<double>(arrival - sentReal) / 1e6);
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
        std::int64_t now;
        const ssize_t n = receiveStamped(fd, buffer, sizeof buffer, &now);
        if (n < 4) continue;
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
    // Like the emulator, the probes must keep their pace on a busy machine:
    // a sender that stalls lets the path's queue run dry and the measured
    // rate drop. They sleep between packets.
    sched_param realtime{};
    realtime.sched_priority = 1;
    sched_setscheduler(0, SCHED_FIFO, &realtime);
    if (mode == "ping" && argc == 5) return ping(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "sink" && argc == 4) return sink(std::atoi(argv[2]), std::atoi(argv[3]));
    if (mode == "blast" && argc == 7)
        return blast(argv[2], std::atoi(argv[3]), std::atof(argv[4]), std::atoi(argv[5]),
                     std::atoi(argv[6]));
    std::fprintf(stderr, "usage: see the comment at the top of path_probe.cpp\n");
    return 2;
}
