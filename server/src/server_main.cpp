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
#include "redis_cluster.h"
#include "redis_connection.h"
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

    const bool clustered = config.cluster.enabled();
    std::string error;
    std::unique_ptr<RegistrationStore> store;
    if (clustered) {
        // Refuse to start rather than serve desks that no other node can see.
        error = checkRedisReachable(config.cluster.redis, std::chrono::seconds(5));
        if (!error.empty()) {
            logError("cannot use Redis at " + config.cluster.redis.describe() + ": " + error);
            return 1;
        }
    } else {
        store = RegistrationStore::open(config.dbPath, error);
        if (!store) {
            logError(error);
            return 1;
        }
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

    // The hub outlives the io_context: sessions still held by its handlers
    // tell the hub when they go.
    std::unique_ptr<Hub> hubOwner =
        clustered ? std::make_unique<Hub>(config) : std::make_unique<Hub>(config, *store);
    Hub& hub = *hubOwner;
    asio::io_context io(1);
    std::unique_ptr<RedisCluster> cluster;
    if (clustered) {
        cluster = std::make_unique<RedisCluster>(
            io, config.cluster.redis, std::chrono::milliseconds(config.cluster.presenceTtlMs),
            std::chrono::hours(24) * config.limits.unusedBindingDays, hub);
        hub.attachCluster(cluster.get());
        cluster->start();
        logInfo("node " + cluster->nodeId() + " sharing Redis at " +
                config.cluster.redis.describe());
    }
    std::unique_ptr<Listener> listener;
    try {
        listener = std::make_unique<Listener>(io, config, hub, tls.get());
    } catch (const std::exception& e) {
        logError("cannot listen on " + config.listenHost + ":" + std::to_string(config.listenPort) +
                 ": " + e.what());
        return 1;
    }
    if (cluster) {
        // Bound already, so desks queue in the backlog; accept them once the
        // Redis connections are up rather than refuse their registrations.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!cluster->available() && std::chrono::steady_clock::now() < deadline)
            io.run_one_for(std::chrono::milliseconds(50));
        if (io.stopped()) io.restart();
    }
    listener->start();
    const std::string scheme = tls ? "wss" : "ws";
    logInfo("listening on " + scheme + "://" + config.listenHost + ":" +
            std::to_string(listener->port()) + "/ws");

    // Shutdown: stop accepting, close every WebSocket with "going away", give
    // the close handshakes a moment, then stop. A node of several drains on
    // SIGTERM instead: its desks are told to reconnect (to another node), and
    // it waits up to the drain time for them to leave and for Redis to have
    // forgotten them.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    asio::steady_timer grace(io);
    int pollsLeft = 40;
    std::function<void()> waitForClosed = [&] {
        grace.expires_after(std::chrono::milliseconds(50));
        grace.async_wait([&](boost::system::error_code ec) {
            if (ec) return;
            const bool done =
                hub.openConnections() == 0 && (!cluster || cluster->pendingCommands() == 0);
            if (done || --pollsLeft == 0) {
                if (cluster) cluster->stop();
                return io.stop();
            }
            waitForClosed();
        });
    };
    signals.async_wait([&](boost::system::error_code ec, int signal) {
        if (ec) return;
        listener->stop();
        if (cluster && signal == SIGTERM) {
            logInfo("draining on SIGTERM: desks reconnect elsewhere");
            pollsLeft = std::max(1, config.cluster.drainTimeoutMs / 50);
            hub.drain();
        } else {
            logInfo(std::string("shutting down on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
            hub.closeAll();
        }
        waitForClosed();
    });

    io.run();
    logInfo("stopped");
    return 0;
}

}  // namespace pellory::signal
