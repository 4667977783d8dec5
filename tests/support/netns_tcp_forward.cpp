/*
 * Relays TCP connections from a listening socket made inside a named network namespace to a
 * loopback port in the caller's own namespace. The constructor makes the listener on a short-lived
 * helper thread, then starts one relay thread that polls an eventfd, the listener and every joined
 * pair of sockets. setOpen, setTarget and the destructor reach that thread only through atomics,
 * and wake() writes the eventfd so a change acts at once instead of after the one-second poll
 * timeout. Each accepted connection is joined to a fresh outbound one, and the pair lives until a
 * receive or send on either side fails.
 */
#include "netns_tcp_forward.h"

#include <arpa/inet.h>
#include <cstdint>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace pellory::test {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Creates the listening socket on a thread of its own that enters the
// namespace, so that no other thread of the test changes its namespace; the
// socket stays in the namespace it was made in.
int listenInside(const QString& netns, int port, QString& error) {
    int fd = -1;
    // The captures by reference stay valid because join() below waits for the thread; setns
    // changes only this thread's namespace, and the socket keeps that namespace after the thread
    // ends.
    std::thread maker([&] {
        const QByteArray path = "/var/run/netns/" + netns.toLocal8Bit();
        const int ns = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) {
            error = QStringLiteral("open %1: %2").arg(QString::fromLocal8Bit(path), strerror(errno));
            return;
        }
        if (::setns(ns, CLONE_NEWNET) != 0) {
            error = QStringLiteral("setns: %1").arg(strerror(errno));
            ::close(ns);
            return;
        }
        ::close(ns);
        // Made after setns, so it belongs to `netns`; SO_REUSEADDR lets the port be bound again
        // while earlier connections linger in TIME_WAIT.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        const auto address = loopback(port);
        // Any failure of socket, bind or listen leaves fd at -1 with error set, which is what the
        // constructor checks.
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 16) != 0) {
            error = QStringLiteral("listen on port %1 in %2: %3").arg(port).arg(netns, strerror(errno));
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    });
    maker.join();
    return fd;
}

// One relayed connection: the socket accepted inside the namespace and the one connected to the
// target outside.
struct Joined {
    int inside;
    int outside;
};

// Copies what is waiting on `from` to `to`; false when the connection ended.
bool pass(int from, int to) {
    // Reads at most one 64 KiB chunk per call, then sends until all of it is written, so a partial
    // send loses nothing; MSG_NOSIGNAL makes a closed peer an error instead of SIGPIPE.
    char buffer[65536];
    const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    for (ssize_t sent = 0; sent < n;) {
        const ssize_t w = ::send(to, buffer + sent, std::size_t(n - sent), MSG_NOSIGNAL);
        if (w <= 0) return false;
        sent += w;
    }
    return true;
}

}  // namespace

NetnsTcpForward::NetnsTcpForward(const QString& netns, int listenPort, int target)
    : target_(target) {
    listenFd_ = listenInside(netns, listenPort, error_);
    // On failure no eventfd or thread is made, so the destructor has nothing to join.
    if (listenFd_ < 0) return;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

NetnsTcpForward::~NetnsTcpForward() {
    if (thread_.joinable()) {
        // stop_ is set before the wake so the thread sees it when poll returns.
        stop_ = true;
        wake();
        thread_.join();
    }
    if (listenFd_ >= 0) ::close(listenFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void NetnsTcpForward::setOpen(bool open) {
    open_ = open;
    // Only a flag: the relay thread owns the joined list and closes the pairs itself.
    if (!open) dropAll_ = true;
    wake();
}

void NetnsTcpForward::wake() {
    const std::uint64_t one = 1;
    // The eventfd counter just adds up, so several wakes before the thread reads collapse into
    // one.
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

void NetnsTcpForward::run() {
    std::vector<Joined> joined;
    const auto closeAll = [&] {
        for (const auto& j : joined) {
            ::close(j.inside);
            ::close(j.outside);
        }
        joined.clear();
    };
    while (!stop_) {
        if (dropAll_.exchange(false)) closeAll();
        // Rebuilt every turn: 0 is the eventfd, 1 the listener, then pair i at 2+2i (inside) and
        // 3+2i (outside).
        std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        for (const auto& j : joined) {
            fds.push_back({j.inside, POLLIN, 0});
            fds.push_back({j.outside, POLLIN, 0});
        }
        // The one-second timeout keeps stop_ checked even when nobody wakes the thread.
        if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
        if (fds[0].revents) {
            std::uint64_t count;
            (void)!::read(wakeFd_, &count, sizeof count);
        }
        if (fds[1].revents & POLLIN) {
            const int inside = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (inside >= 0) {
                // While closed no outbound socket is made and the accepted one is closed at once;
                // target_ is read here, so setTarget affects only later connections.
                const int outside = open_ ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
                const auto address = loopback(target_);
                if (outside >= 0 &&
                    ::connect(outside, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                    joined.push_back({inside, outside});
                } else {
                    // Turned away: the desk sees its connection closed at once.
                    if (outside >= 0) ::close(outside);
                    ::close(inside);
                }
            }
        }
        // Only the connections polled above (an accepted one is polled next
        // time round).
        const std::size_t polled = (fds.size() - 2) / 2;
        std::vector<Joined> keep;
        for (std::size_t i = 0; i < polled; ++i) {
            const Joined j = joined[i];
            const short in = fds[2 + 2 * i].revents;
            const short out = fds[3 + 2 * i].revents;
            bool alive = true;
            // Any revents, POLLHUP or POLLERR included, leads to a recv that returns 0 or -1 and
            // ends the pair.
            if (in) alive = pass(j.inside, j.outside);
            if (alive && out) alive = pass(j.outside, j.inside);
            if (alive) {
                keep.push_back(j);
            } else {
                ::close(j.inside);
                ::close(j.outside);
            }
        }
        // With two pairs polled and one accepted this turn, fds has 6 entries, polled is 2, and
        // joined[2] is carried over untouched.
        for (std::size_t i = polled; i < joined.size(); ++i) keep.push_back(joined[i]);
        joined.swap(keep);
    }
    // Closes the remaining pairs; the destructor then closes the listener and eventfd.
    closeAll();
}

}  // namespace pellory::test
