#pragma once

#include "unique_fd.h"

#include <string>

namespace pellory::test::path {

struct TunConfig {
    std::string netns;      // a name under /run/netns
    std::string interface;  // e.g. "pel0"
    std::string local;      // IPv4 address of this end
    std::string peer;       // IPv4 address of the other end
    int mtu = 1500;
};

// Creates a TUN device (IP packets, no packet information header) inside
// the network namespace `config.netns`, point-to-point from `local` to
// `peer`, up, with loopback up too; returns its non-blocking descriptor.
// The device lives as long as the descriptor and stays in that namespace;
// the calling thread is back in its own namespace on return. On failure the
// descriptor is empty and `error` says why.
UniqueFd openTunInNamespace(const TunConfig& config, std::string* error);

}  // namespace pellory::test::path
