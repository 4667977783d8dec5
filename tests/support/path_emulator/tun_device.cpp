/*
 * Creates a TUN device inside a named network namespace and configures it there.
 * openTunInNamespace keeps a descriptor for the process's own namespace, enters the target with
 * setns, runs createAndConfigure, and then switches back whether or not configuration worked. The
 * helpers above each build an ifreq for the interface name and issue ioctls on a short-lived IPv4
 * datagram socket. Errors reach the caller as text plus strerror through `error`, and every
 * failing path returns an empty descriptor.
 */
#include "tun_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace pellory::test::path {

namespace {

// Reads errno when called, so it is called straight after the failing system call.
std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

ifreq request(const std::string& interface) {
    ifreq ifr{};
    // Copies at most IFNAMSIZ-1 bytes into the zeroed ifreq, so the name always ends in NUL; a
    // longer name is cut short.
    std::strncpy(ifr.ifr_name, interface.c_str(), IFNAMSIZ - 1);
    return ifr;
}

// `which` picks the ioctl: SIOCSIFADDR for this end's address, SIOCSIFDSTADDR for the
// point-to-point peer. inet_pton returns 1 only for a valid dotted IPv4 string.
bool setAddress(int socket, const std::string& interface, unsigned long which,
                const std::string& address, std::string* error) {
    ifreq ifr = request(interface);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1) {
        *error = "not an IPv4 address: " + address;
        return false;
    }
    // ifr_addr is a generic sockaddr, so the sockaddr_in is copied into it byte for byte.
    std::memcpy(&ifr.ifr_addr, &in, sizeof in);
    if (ioctl(socket, which, &ifr) != 0) {
        *error = failure("setting an address of " + interface);
        return false;
    }
    return true;
}

// Reads the flags first and only ORs in IFF_UP, so the device's other flags are kept.
bool bringUp(int socket, const std::string& interface, std::string* error) {
    ifreq ifr = request(interface);
    if (ioctl(socket, SIOCGIFFLAGS, &ifr) != 0) {
        *error = failure("reading the flags of " + interface);
        return false;
    }
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(socket, SIOCSIFFLAGS, &ifr) != 0) {
        *error = failure("bringing up " + interface);
        return false;
    }
    return true;
}

// Runs while the thread is inside the target namespace.
UniqueFd createAndConfigure(const TunConfig& config, std::string* error) {
    // Non-blocking, so the caller can poll the returned descriptor for packets.
    UniqueFd tun(open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!tun) {
        *error = failure("opening /dev/net/tun");
        return {};
    }
    ifreq ifr = request(config.interface);
    // IFF_NO_PI makes each read and write a bare IP packet with no extra header.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (ioctl(tun.get(), TUNSETIFF, &ifr) != 0) {
        *error = failure("creating TUN device " + config.interface);
        return {};
    }
    // Interface ioctls need a socket in the current namespace, which is the target one at this
    // point; it closes on return.
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        *error = failure("opening a configuration socket");
        return {};
    }
    // No IPv6 on the path: the kernel's own IPv6 chatter (router
    // solicitations, MLD) would otherwise show up in the counters. /proc/sys
    // answers for the namespace of whoever opens it.
    if (const int sysctl =
            open(("/proc/sys/net/ipv6/conf/" + config.interface + "/disable_ipv6").c_str(),
                 O_WRONLY | O_CLOEXEC);
        sysctl >= 0) {
        (void)!write(sysctl, "1", 1);
        // A failed open or write is ignored, and configuration carries on.
        close(sysctl);
    }
    ifreq mtu = request(config.interface);
    mtu.ifr_mtu = config.mtu;
    if (ioctl(socket.get(), SIOCSIFMTU, &mtu) != 0) {
        *error = failure("setting the MTU of " + config.interface);
        return {};
    }
    // Runs in order: local address, peer, device up, loopback up. The || chain stops at the first
    // failure, whose message stays in `error`.
    if (!setAddress(socket.get(), config.interface, SIOCSIFADDR, config.local, error) ||
        !setAddress(socket.get(), config.interface, SIOCSIFDSTADDR, config.peer, error) ||
        !bringUp(socket.get(), config.interface, error) || !bringUp(socket.get(), "lo", error))
        return {};
    // Only the configuration socket closes here; the TUN descriptor, and with it the device, goes
    // to the caller.
    return tun;
}

}  // namespace

UniqueFd openTunInNamespace(const TunConfig& config, std::string* error) {
    // Opened before switching, because it is the only way back once the thread is in the target
    // namespace.
    UniqueFd own(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!own) {
        *error = failure("opening this process's network namespace");
        return {};
    }
    const std::string path = "/run/netns/" + config.netns;
    UniqueFd target(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!target) {
        *error = failure("opening " + path);
        return {};
    }
    // setns moves only the calling thread.
    if (setns(target.get(), CLONE_NEWNET) != 0) {
        *error = failure("entering " + config.netns);
        return {};
    }
    // `tun` may be empty with `error` set; either way, the thread returns to its own namespace
    // before the result is handed on.
    UniqueFd tun = createAndConfigure(config, error);
    if (setns(own.get(), CLONE_NEWNET) != 0) {
        // Going on from inside a test namespace would forward the wrong
        // devices; give up.
        *error = failure("returning from " + config.netns);
        return {};
    }
    return tun;
}

}  // namespace pellory::test::path
