#pragma once

#include <cstdint>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "hub.h"
#include "server_config.h"

namespace pellory::signal {

// Serves one accepted TCP connection: optional TLS, one HTTP request
// ("GET /healthz" or the WebSocket upgrade on "/ws"), then WebSocket text
// frames handed to the hub. Keeps itself alive while it has work pending.
void startSession(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls, Hub& hub,
                  const Limits& limits, std::uint64_t serial);

}  // namespace pellory::signal
