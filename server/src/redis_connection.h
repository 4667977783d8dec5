#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "redis_endpoint.h"

struct redisAsyncContext;
struct redisReply;

namespace pellory::signal {

// The longest wait between two reconnect attempts.
inline constexpr std::chrono::milliseconds kMaxReconnectBackoff{5000};

// Connects once, synchronously, logs in and pings: the start-up check that
// turns a wrong address or password into a clear error. Empty on success.
std::string checkRedisReachable(const RedisEndpoint& endpoint, std::chrono::milliseconds timeout);

// One hiredis asynchronous connection driven by the server's io_context
// (no thread of its own), re-established with back-off when lost. Commands
// are argument vectors, so nothing a client sends is ever parsed as part of
// a command.
class RedisConnection {
public:
    // The reply, or null when the command failed (connection down or lost).
    using Callback = std::function<void(redisReply*)>;

    RedisConnection(boost::asio::io_context& io, RedisEndpoint endpoint, std::string label);
    ~RedisConnection();
    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;

    // Sent first on every new connection, after logging in (SUBSCRIBE,
    // SCRIPT LOAD). Each is sent again after a reconnect.
    void setGreeting(std::vector<std::vector<std::string>> commands, Callback onGreetingReply);
    // Called when the connection comes up (also after a reconnect) and when
    // it is lost.
    void setOnUp(std::function<void()> fn) { onUp_ = std::move(fn); }
    void setOnDown(std::function<void()> fn) { onDown_ = std::move(fn); }

    void start();
    void stop();
    bool up() const { return up_; }
    // Commands sent and not yet answered.
    std::size_t pending() const { return pending_; }

    // Sends one command. While the connection is down the callback runs soon
    // after with null, from the event loop.
    void command(const std::vector<std::string>& args, Callback callback = nullptr);

private:
    static void onConnect(const redisAsyncContext* ctx, int status);
    static void onDisconnect(const redisAsyncContext* ctx, int status);
    static void onReply(redisAsyncContext* ctx, void* reply, void* privdata);
    static void onGreeting(redisAsyncContext* ctx, void* reply, void* privdata);

    void connect();
    void lost(const std::string& why);
    void scheduleReconnect();
    bool send(const std::vector<std::string>& args, void (*fn)(redisAsyncContext*, void*, void*),
              void* privdata);

    boost::asio::io_context& io_;
    RedisEndpoint endpoint_;
    std::string label_;
    std::vector<std::vector<std::string>> greeting_;
    Callback onGreetingReply_;
    std::function<void()> onUp_;
    std::function<void()> onDown_;
    boost::asio::steady_timer timer_;
    redisAsyncContext* ctx_ = nullptr;
    std::chrono::milliseconds backoff_{100};
    std::size_t pending_ = 0;
    bool up_ = false;
    bool stopped_ = false;
    bool everUp_ = false;
    bool lossLogged_ = false;
};

}  // namespace pellory::signal
