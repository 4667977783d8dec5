#include "redis_connection.h"

#include <memory>
#include <utility>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <sys/ioctl.h>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "log.h"

namespace pellory::signal {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

constexpr std::chrono::milliseconds kConnectTimeout{3000};

// Hooks hiredis' event callbacks into Asio: waits for readiness on hiredis'
// own descriptor (never closing it) and lets hiredis do all reading, writing
// and parsing. Owned by the hiredis context: freed in its cleanup hook.
class AsioEvents {
public:
    static void attach(redisAsyncContext* ac, asio::io_context& io) {
        auto* self = new AsioEvents(ac, io);
        ac->ev.data = self;
        ac->ev.addRead = [](void* p) { static_cast<AsioEvents*>(p)->addRead(); };
        ac->ev.delRead = [](void* p) { static_cast<AsioEvents*>(p)->reading_ = false; };
        ac->ev.addWrite = [](void* p) { static_cast<AsioEvents*>(p)->addWrite(); };
        ac->ev.delWrite = [](void* p) { static_cast<AsioEvents*>(p)->writing_ = false; };
        ac->ev.cleanup = [](void* p) { static_cast<AsioEvents*>(p)->cleanup(); };
    }

private:
    AsioEvents(redisAsyncContext* ac, asio::io_context& io)
        : ac_(ac), fd_(io, ac->c.fd), alive_(std::make_shared<bool>(true)) {}

    void addRead() {
        reading_ = true;
        if (readWaiting_) return;
        readWaiting_ = true;
        fd_.async_wait(asio::posix::descriptor_base::wait_read,
                       [this, alive = alive_](error_code ec) {
                           if (!*alive) return;
                           readWaiting_ = false;
                           if (ec || !reading_) return;
                           // hiredis reads at most one buffer per call; drain
                           // what the socket holds so that the next edge
                           // (epoll is edge-triggered under Asio) is not lost.
                           do {
                               redisAsyncHandleRead(ac_);
                           } while (*alive && reading_ && bytesWaiting() > 0);
                           if (*alive && reading_) addRead();
                       });
    }

    int bytesWaiting() const {
        int n = 0;
        if (::ioctl(ac_->c.fd, FIONREAD, &n) != 0) return 0;
        return n;
    }

    // Until connected, wait for the socket to become writable (the end of the
    // non-blocking connect). After that, write straight away, once per turn
    // of the event loop so that commands issued together go out together;
    // wait for writability only when the socket buffer is full. (A wait is
    // never relied on otherwise: under edge-triggered epoll a socket that is
    // already writable may not report it again.)
    void addWrite() {
        writing_ = true;
        if (inWrite_) return;  // hiredis has data left over: handled below
        if (!(ac_->c.flags & REDIS_CONNECTED)) return waitWritable();
        if (writePosted_) return;
        writePosted_ = true;
        asio::post(fd_.get_executor(), [this, alive = alive_] {
            if (!*alive) return;
            writePosted_ = false;
            handleWrite();
        });
    }

    void waitWritable() {
        if (writeWaiting_) return;
        writeWaiting_ = true;
        fd_.async_wait(asio::posix::descriptor_base::wait_write,
                       [this, alive = alive_](error_code ec) {
                           if (!*alive) return;
                           writeWaiting_ = false;
                           if (!ec) handleWrite();
                       });
    }

    void handleWrite() {
        if (!writing_) return;
        auto alive = alive_;
        inWrite_ = true;
        redisAsyncHandleWrite(ac_);
        if (!*alive) return;
        inWrite_ = false;
        if (writing_) waitWritable();  // socket full (or still connecting)
    }

    void cleanup() {
        *alive_ = false;
        fd_.release();  // the descriptor is hiredis' to close
        delete this;
    }

    redisAsyncContext* ac_;
    asio::posix::stream_descriptor fd_;
    std::shared_ptr<bool> alive_;
    bool reading_ = false;
    bool writing_ = false;
    bool readWaiting_ = false;
    bool writeWaiting_ = false;
    bool writePosted_ = false;
    bool inWrite_ = false;
};

std::string replyError(redisReply* reply) {
    if (!reply) return "no reply";
    if (reply->type == REDIS_REPLY_ERROR) return std::string(reply->str, reply->len);
    return {};
}

std::vector<std::vector<std::string>> loginCommands(const RedisEndpoint& endpoint) {
    std::vector<std::vector<std::string>> out;
    if (!endpoint.password.empty()) {
        if (endpoint.user.empty())
            out.push_back({"AUTH", endpoint.password});
        else
            out.push_back({"AUTH", endpoint.user, endpoint.password});
    }
    if (endpoint.db != 0) out.push_back({"SELECT", std::to_string(endpoint.db)});
    return out;
}

struct Argv {
    std::vector<const char*> ptrs;
    std::vector<std::size_t> lens;
    explicit Argv(const std::vector<std::string>& args) {
        for (const auto& a : args) {
            ptrs.push_back(a.data());
            lens.push_back(a.size());
        }
    }
};

}  // namespace

std::string checkRedisReachable(const RedisEndpoint& endpoint, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    std::unique_ptr<redisContext, decltype(&redisFree)> ctx(
        redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, tv), &redisFree);
    if (!ctx) return "out of memory";
    if (ctx->err) return ctx->errstr;
    redisSetTimeout(ctx.get(), tv);
    auto commands = loginCommands(endpoint);
    commands.push_back({"PING"});
    for (const auto& args : commands) {
        Argv argv(args);
        auto* reply = static_cast<redisReply*>(redisCommandArgv(
            ctx.get(), static_cast<int>(args.size()), argv.ptrs.data(), argv.lens.data()));
        if (!reply) return ctx->errstr[0] ? ctx->errstr : "connection lost";
        std::string error = replyError(reply);
        freeReplyObject(reply);
        // The command name is safe to show; its arguments may be a password.
        if (!error.empty()) return args.front() + " failed: " + error;
    }
    return {};
}

RedisConnection::RedisConnection(asio::io_context& io, RedisEndpoint endpoint, std::string label)
    : io_(io), endpoint_(std::move(endpoint)), label_(std::move(label)), timer_(io) {}

RedisConnection::~RedisConnection() { stop(); }

void RedisConnection::setGreeting(std::vector<std::vector<std::string>> commands,
                                  Callback onGreetingReply) {
    greeting_ = std::move(commands);
    onGreetingReply_ = std::move(onGreetingReply);
}

void RedisConnection::start() {
    stopped_ = false;
    connect();
}

void RedisConnection::stop() {
    stopped_ = true;
    timer_.cancel();
    if (ctx_) {
        redisAsyncContext* ctx = ctx_;
        ctx_ = nullptr;
        up_ = false;
        // Pending callbacks run with null from inside the free.
        redisAsyncFree(ctx);
    }
}

void RedisConnection::connect() {
    if (stopped_) return;
    redisAsyncContext* ctx = redisAsyncConnect(endpoint_.host.c_str(), endpoint_.port);
    if (!ctx) {
        lost("out of memory");
        return;
    }
    if (ctx->err) {
        const std::string why = ctx->errstr;
        redisAsyncFree(ctx);
        lost(why);
        return;
    }
    ctx->data = this;
    ctx_ = ctx;
    AsioEvents::attach(ctx, io_);
    redisAsyncSetConnectCallback(ctx, &RedisConnection::onConnect);
    redisAsyncSetDisconnectCallback(ctx, &RedisConnection::onDisconnect);
    // Queued now, sent as soon as the connection is made; their answers
    // arrive before those of any later command.
    for (const auto& args : loginCommands(endpoint_))
        send(args, &RedisConnection::onGreeting, nullptr);
    for (const auto& args : greeting_) send(args, &RedisConnection::onGreeting, this);
    timer_.expires_after(kConnectTimeout);
    timer_.async_wait([this, ctx](error_code ec) {
        if (ec || ctx_ != ctx || up_) return;
        ctx_ = nullptr;
        ctx->onConnect = nullptr;
        redisAsyncFree(ctx);
        lost("connect time-out");
    });
}

void RedisConnection::onConnect(const redisAsyncContext* ctx, int status) {
    auto* self = static_cast<RedisConnection*>(ctx->data);
    if (!self || self->ctx_ != ctx) return;
    if (status != REDIS_OK) {
        // hiredis frees the context after this returns.
        self->ctx_ = nullptr;
        self->lost(ctx->errstr);
        return;
    }
    self->timer_.cancel();
    self->up_ = true;
    self->backoff_ = std::chrono::milliseconds(100);
    if (self->everUp_ || self->lossLogged_)
        logInfo("Redis " + self->label_ + " connection restored");
    self->everUp_ = true;
    self->lossLogged_ = false;
    if (self->onUp_) self->onUp_();
}

void RedisConnection::onDisconnect(const redisAsyncContext* ctx, int) {
    auto* self = static_cast<RedisConnection*>(ctx->data);
    if (!self || self->ctx_ != ctx) return;
    self->ctx_ = nullptr;
    self->lost(ctx->err ? ctx->errstr : "closed by the server");
}

void RedisConnection::lost(const std::string& why) {
    const bool wasUp = up_;
    up_ = false;
    if (stopped_) return;
    // One line per outage, not one per attempt.
    if (!lossLogged_) {
        logWarn("Redis " + label_ + " connection to " + endpoint_.describe() + " lost (" + why +
                "); cross-node relays answer peer_offline until it is back, retrying");
        lossLogged_ = true;
    }
    if (wasUp && onDown_) onDown_();
    scheduleReconnect();
}

void RedisConnection::scheduleReconnect() {
    timer_.expires_after(backoff_);
    backoff_ = std::min(backoff_ * 2, kMaxReconnectBackoff);
    timer_.async_wait([this](error_code ec) {
        if (!ec && !ctx_) connect();
    });
}

void RedisConnection::onReply(redisAsyncContext* ctx, void* reply, void* privdata) {
    std::unique_ptr<Callback> callback(static_cast<Callback*>(privdata));
    if (auto* self = static_cast<RedisConnection*>(ctx->data)) --self->pending_;
    if (*callback) (*callback)(static_cast<redisReply*>(reply));
}

void RedisConnection::onGreeting(redisAsyncContext* ctx, void* reply, void* privdata) {
    auto* r = static_cast<redisReply*>(reply);
    auto* self = static_cast<RedisConnection*>(ctx->data);
    if (!self) return;
    if (r && r->type == REDIS_REPLY_ERROR) {
        // A refused login or SELECT: drop the connection and try again later
        // rather than run without it.
        logError("Redis " + self->label_ + " set-up command failed: " + replyError(r));
        if (self->ctx_ == ctx) redisAsyncDisconnect(ctx);
        return;
    }
    if (privdata && self->onGreetingReply_) self->onGreetingReply_(r);
}

bool RedisConnection::send(const std::vector<std::string>& args,
                           void (*fn)(redisAsyncContext*, void*, void*), void* privdata) {
    Argv argv(args);
    return redisAsyncCommandArgv(ctx_, fn, privdata, static_cast<int>(args.size()),
                                 argv.ptrs.data(), argv.lens.data()) == REDIS_OK;
}

void RedisConnection::command(const std::vector<std::string>& args, Callback callback) {
    if (!up_ || !ctx_) {
        if (callback) asio::post(io_, [cb = std::move(callback)] { cb(nullptr); });
        return;
    }
    auto* held = new Callback(std::move(callback));
    if (!send(args, &RedisConnection::onReply, held)) {
        std::unique_ptr<Callback> owned(held);
        if (*owned) asio::post(io_, [cb = std::move(*owned)] { cb(nullptr); });
        return;
    }
    ++pending_;
}

}  // namespace pellory::signal
