#include "server_main.h"

#include <csignal>
#include <memory>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "hub.h"
#include "listener.h"
#include "log.h"
#include "registration_store.h"

namespace pellory::signal {
namespace {

namespace asio = boost::asio;

// Every connection is a descriptor: allow as many as the hard limit does.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::unique_ptr<asio::ssl::context> makeTlsContext(const ServerConfig& config) {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    ctx->use_certificate_chain_file(config.tlsCertFile);
    ctx->use_private_key_file(config.tlsKeyFile, asio::ssl::context::pem);
    return ctx;
}

}  // namespace

int runServer(const ServerConfig& config) {
    setLogLevel(config.logLevel);
    ::umask(077);
    std::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();

    std::string error;
    auto store = RegistrationStore::open(config.dbPath, error);
    if (!store) {
        logError(error);
        return 1;
    }

    std::unique_ptr<asio::ssl::context> tls;
    if (!config.tlsCertFile.empty()) {
        try {
            tls = makeTlsContext(config);
        } catch (const std::exception& e) {
            logError(std::string("cannot load the TLS certificate or key: ") + e.what());
            return 1;
        }
    }

    Hub hub(config, *store);
    asio::io_context io(1);
    std::unique_ptr<Listener> listener;
    try {
        listener = std::make_unique<Listener>(io, config, hub, tls.get());
    } catch (const std::exception& e) {
        logError("cannot listen on " + config.listenHost + ":" + std::to_string(config.listenPort) +
                 ": " + e.what());
        return 1;
    }
    listener->start();
    const std::string scheme = tls ? "wss" : "ws";
    logInfo("listening on " + scheme + "://" + config.listenHost + ":" +
            std::to_string(listener->port()) + "/ws");

    // Shutdown: stop accepting, close every WebSocket with "going away", give
    // the close handshakes a moment, then stop.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    asio::steady_timer grace(io);
    int pollsLeft = 40;
    std::function<void()> waitForClosed = [&] {
        grace.expires_after(std::chrono::milliseconds(50));
        grace.async_wait([&](boost::system::error_code ec) {
            if (ec) return;
            if (hub.openConnections() == 0 || --pollsLeft == 0) return io.stop();
            waitForClosed();
        });
    };
    signals.async_wait([&](boost::system::error_code ec, int signal) {
        if (ec) return;
        logInfo(std::string("shutting down on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
        listener->stop();
        hub.closeAll();
        waitForClosed();
    });

    io.run();
    logInfo("stopped");
    return 0;
}

}  // namespace pellory::signal
