#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cluster.h"
#include "redis_connection.h"

namespace pellory::signal {

// Several nodes sharing one Redis. Keys (nothing a desk sends is ever used
// as a pattern; IDs only ever follow a fixed prefix):
//   pellory:device:<id>  hash: salt, hash (of the device secret), name,
//                        platform, unattended, created, lastSeen; expires
//                        when nobody registers with it for the unused time
//   pellory:online:<id>  "<node>|<connection serial>|<unattended 0/1>", with
//                        a TTL the holding node refreshes; the holding node
//                        also puts the device hash back if Redis lost it
// and one pub/sub channel per node, pellory:node:<node>, that carries
// messages for the desks connected to it. Commands go over one connection,
// so messages from one sender reach the other node in the order sent.
class RedisCluster final : public Cluster {
public:
    RedisCluster(boost::asio::io_context& io, RedisEndpoint endpoint,
                 std::chrono::milliseconds presenceTtl, std::chrono::seconds keepUnused,
                 ClusterInbox& inbox);
    ~RedisCluster() override;

    void start();
    void stop();
    std::size_t pendingCommands() const { return commands_.pending(); }

    const std::string& nodeId() const override { return nodeId_; }
    bool available() const override { return commands_.up() && subscriber_.up(); }
    void claim(const ClaimRequest& request, std::function<void(ClaimOutcome)> done) override;
    void release(const std::string& deviceId, std::uint64_t serial) override;
    void presence(const std::vector<std::string>& deviceIds,
                  std::function<void(std::optional<std::vector<RemotePresence>>)> done) override;
    void sendToDevice(const std::string& deviceId, const std::string& envelope,
                      std::function<void(bool delivered)> done) override;
    void sendToNode(const std::string& nodeId, const std::string& envelope) override;

private:
    // What a desk on this node is bound with in Redis, kept so that the node
    // can put the binding back when Redis loses it. Never the secret itself.
    struct Binding {
        std::string salt;  // hex, as stored
        std::string hash;  // hex, as stored
        std::uint64_t serial = 0;
        std::string name;
        std::string platform;
    };

    void attemptClaim(std::shared_ptr<const ClaimRequest> request, Binding expected,
                      std::shared_ptr<const std::pair<std::string, std::string>> fresh, int attempt,
                      std::function<void(ClaimOutcome)> done);
    static Binding bindingOf(std::string salt, std::string hash);
    void remember(const ClaimRequest& request, Binding binding);
    void refreshAll();
    std::chrono::milliseconds bindingGrace() const;
    void scheduleRefresh();
    std::string onlineValue(std::uint64_t serial, bool unattended) const;

    ClusterInbox& inbox_;
    std::chrono::milliseconds ttl_;
    std::chrono::seconds keepUnused_;  // a binding unused this long expires
    std::string nodeId_;
    RedisConnection commands_;
    RedisConnection subscriber_;
    std::unordered_map<std::string, Binding> bindings_;  // by device ID
    std::unordered_set<std::string> conflicts_;          // logged once each
    bool started_ = false;                               // connected at least once
    boost::asio::steady_timer refresh_;
    bool stopped_ = false;
};

}  // namespace pellory::signal
