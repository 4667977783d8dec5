#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "hub.h"
#include "server_config.h"

namespace pellory::signal {

// Accepts TCP connections and starts a session for each one the hub admits.
class Listener {
public:
    // Throws boost::system::system_error when the address cannot be bound.
    Listener(boost::asio::io_context& io, const ServerConfig& config, Hub& hub,
             boost::asio::ssl::context* tls);

    void start();
    void stop();
    std::uint16_t port() const { return port_; }

private:
    void acceptNext();

    boost::asio::io_context& io_;
    const ServerConfig& config_;
    Hub& hub_;
    boost::asio::ssl::context* tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    std::uint16_t port_ = 0;
    std::uint64_t serial_ = 0;
    bool stopped_ = false;
};

}  // namespace pellory::signal
