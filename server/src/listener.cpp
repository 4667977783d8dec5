/*
 * Binds the listening socket in the constructor, then keeps exactly one asynchronous accept
 * pending at a time. Each accepted socket goes to the hub for admission by remote address, and
 * admitted ones start a session with the next serial. stop sets a flag, closes the acceptor and
 * cancels the retry timer, so pending handlers return without re-arming.
 */
#include "listener.h"

#include "log.h"
#include "ws_session.h"

namespace pellory::signal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Listener::Listener(asio::io_context& io, const ServerConfig& config, Hub& hub,
                   asio::ssl::context* tls)
    : io_(io), config_(config), hub_(hub), tls_(tls), acceptor_(io), retry_(io) {
    const tcp::endpoint endpoint(asio::ip::make_address(config.listenHost), config.listenPort);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    // Read back after binding, so a configured port of 0 reports the port actually assigned.
    port_ = acceptor_.local_endpoint().port();
}

void Listener::start() { acceptNext(); }

void Listener::stop() {
    stopped_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
}

void Listener::acceptNext() {
    if (stopped_) return;
    acceptor_.async_accept(io_, [this](boost::system::error_code ec, tcp::socket socket) {
        // Closing the acceptor completes the pending accept with an error; without this check that
        // error would start the retry loop.
        if (stopped_) return;
        if (ec) {
            // Out of descriptors or memory: back off briefly instead of
            // spinning on the error.
            logWarn("accept failed: " + ec.message());
            retry_.expires_after(std::chrono::milliseconds(100));
            retry_.async_wait([this](boost::system::error_code waitEc) {
                if (!waitEc) acceptNext();
            });
            return;
        }
        boost::system::error_code addressEc;
        const auto remote = socket.remote_endpoint(addressEc);
        // A socket whose address cannot be read, or which the hub refuses, is simply destroyed at
        // the end of the handler, which closes it.
        if (!addressEc && hub_.admitConnection(remote.address().to_string())) {
            socket.set_option(tcp::no_delay(true), addressEc);
            // Pre-increment: the first session gets serial 1 and 0 is never handed out.
            startSession(std::move(socket), tls_, hub_, config_.limits, ++serial_);
        }
        acceptNext();
    });
}

}  // namespace pellory::signal
