/*
 * Runs one client connection from the accepted socket to the close, over plain TCP or TLS through
 * the same template. A session does the TLS handshake if there is one and reads one HTTP request.
 * It then either answers /healthz or an unknown path with a short response, or upgrades /ws to a
 * WebSocket, after which it hands each message to the hub and writes the hub's outgoing texts one
 * at a time from a queue. A single deadline timer first bounds the handshake and is then re-armed
 * for registration. Each asynchronous handler holds a shared_ptr to the session, so the session
 * lives while any operation is pending; finish() runs at most once and reports the close to the
 * hub if the WebSocket had opened.
 */
#include "ws_session.h"

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "log.h"

namespace pellory::signal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using std::chrono::milliseconds;

using PlainStream = tcp::socket;
using TlsStream = beast::ssl_stream<tcp::socket>;

template <class NextLayer>
class WsSession final : public Connection,
                        public std::enable_shared_from_this<WsSession<NextLayer>> {
    // Selects the TLS-only steps, the handshake and the shutdown, at compile time.
    static constexpr bool kTls = std::is_same_v<NextLayer, TlsStream>;

public:
    template <class... StreamArgs>
    WsSession(Hub& hub, const Limits& limits, std::string address, std::uint64_t serial,
              StreamArgs&&... streamArgs)
        : Connection(std::move(address), serial),
          hub_(hub),
          limits_(limits),
          ws_(std::forward<StreamArgs>(streamArgs)...),
          deadline_(ws_.get_executor()) {
        // Paired with transportEnded in the destructor, so the hub hears of every session object's
        // start and end, whether or not its WebSocket ever opened.
        hub_.transportStarted();
    }

    ~WsSession() override { hub_.transportEnded(); }

    void start() {
        // This deadline covers TLS, the HTTP read and the WebSocket accept. Once opened_ is set it
        // does nothing, and onOpen re-arms the same timer, which cancels this wait.
        armDeadline(limits_.handshakeTimeoutMs, [](WsSession& self) {
            if (self.opened_) return;
            logInfo("handshake time-out #" + std::to_string(self.serial()) + " " +
                    self.remoteAddress());
            self.drop();
        });
        if constexpr (kTls) {
            ws_.next_layer().async_handshake(
                asio::ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
                    if (ec) {
                        logInfo("TLS handshake failed #" + std::to_string(self->serial()) + " " +
                                self->remoteAddress() + ": " + ec.message());
                        return self->drop();
                    }
                    self->readRequest();
                });
        } else {
            readRequest();
        }
    }

    // The limit is tested after the new text is counted. With a 1 MiB limit and 900 KiB queued, a
    // 200 KiB message drops the connection instead of being queued.
    void send(std::shared_ptr<const std::string> text) override {
        if (finished_ || closeStarted_) return;
        queuedBytes_ += text->size();
        if (queuedBytes_ > limits_.sendQueueBytes) {
            logWarn("send queue full, dropping slow consumer #" + std::to_string(serial()) + " " +
                    remoteAddress() + (peer.deviceId.empty() ? "" : " id " + peer.deviceId));
            // Dropped from the event loop, not from inside the hub's call.
            closeStarted_ = true;
            // closeStarted_ makes later sends and closes return at once, and peer.closing makes
            // the registration deadline skip this session.
            peer.closing = true;
            asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->drop(); });
            return;
        }
        queue_.push_back(std::move(text));
        if (!writing_) writeNext();
    }

    // A close requested during a write waits: writeNext starts it once the queue has drained, so
    // queued messages go out before the close frame.
    void close(CloseCode code) override {
        if (finished_ || closeStarted_ || closeRequested_) return;
        closeRequested_ = true;
        closeCode_ = code;
        if (!writing_) startClose();
    }

private:
    template <class Fn>
    void armDeadline(int ms, Fn fn) {
        // expires_after cancels any earlier wait, whose handler then sees an error and returns.
        // The handler holds only a weak pointer, so a pending deadline does not keep the session
        // alive.
        deadline_.expires_after(milliseconds(ms));
        deadline_.async_wait([weak = this->weak_from_this(), fn](error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) fn(*self);
        });
    }

    void readRequest() {
        // Each request gets a fresh parser limited to 8 KiB of headers and no body. A request that
        // carries a body fails to read, and the socket is dropped.
        parser_ = std::make_unique<http::request_parser<http::empty_body>>();
        parser_->header_limit(8 * 1024);
        parser_->body_limit(0);
        http::async_read(ws_.next_layer(), buffer_, *parser_,
                         [self = this->shared_from_this()](error_code ec, std::size_t) {
                             if (ec) return self->drop();
                             self->onRequest();
                         });
    }

    void onRequest() {
        const auto& req = parser_->get();
        std::string_view target = req.target();
        // The query string is ignored when matching the path, so /ws?x=1 upgrades like /ws.
        if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);

        if (websocket::is_upgrade(req) && target == "/ws") return acceptWebSocket();
        if ((req.method() == http::verb::get || req.method() == http::verb::head) &&
            target == "/healthz")
            return respond(http::status::ok, "ok\n");
        // Anything else gets 404, including a WebSocket upgrade to another path.
        respond(http::status::not_found, "not found\n");
    }

    void respond(http::status status, const char* body) {
        // The response is held by the write handler's capture, so it outlives the async write.
        // keep_alive(false) ends the connection after this one answer.
        auto res =
            std::make_shared<http::response<http::string_body>>(status, parser_->get().version());
        res->set(http::field::content_type, "text/plain");
        res->set(http::field::cache_control, "no-store");
        res->keep_alive(false);
        res->body() = body;
        res->prepare_payload();
        // The parser is freed before the write; the request version it held was already copied
        // into the response.
        parser_.reset();
        http::async_write(
            ws_.next_layer(), *res,
            [self = this->shared_from_this(), res](error_code, std::size_t) { self->endHttp(); });
    }

    // On TLS the shutdown is attempted first; its result is ignored, and the socket is dropped
    // either way.
    void endHttp() {
        if constexpr (kTls) {
            ws_.next_layer().async_shutdown(
                [self = this->shared_from_this()](error_code) { self->drop(); });
        } else {
            drop();
        }
    }

    void acceptWebSocket() {
        // After the upgrade, Beast's own timeouts take over. With keep-alive pings, a silent peer
        // is pinged, and the read ends if nothing arrives within idleTimeoutMs.
        ws_.set_option(websocket::stream_base::timeout{milliseconds(limits_.handshakeTimeoutMs),
                                                       milliseconds(limits_.idleTimeoutMs),
                                                       /*keep_alive_pings=*/true});
        // A message larger than maxFrameBytes ends the read with message_too_big, which onMessage
        // logs.
        ws_.read_message_max(limits_.maxFrameBytes);
        // Each message goes out as one frame, straight from its string.
        ws_.auto_fragment(false);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "pellory-signal"); }));
        // The request already read is passed in, so the accept answers it without reading again.
        // The parser is freed whatever the result.
        ws_.async_accept(parser_->get(), [self = this->shared_from_this()](error_code ec) {
            self->parser_.reset();
            if (ec) return self->drop();
            self->onOpen();
        });
    }

    void onOpen() {
        opened_ = true;
        // The hub learns of the connection only now, and closed() is reported only after this
        // point, so the two calls always pair.
        hub_.opened(*this);
        // Re-arming replaces the handshake deadline: a connection still unregistered after
        // registerTimeoutMs is closed with policyViolation.
        armDeadline(limits_.registerTimeoutMs, [](WsSession& self) {
            if (Hub::isRegistered(self) || self.peer.closing) return;
            logInfo("registration time-out #" + std::to_string(self.serial()) + " " +
                    self.remoteAddress());
            self.peer.closing = true;
            self.close(CloseCode::policyViolation);
        });
        readMessage();
    }

    void readMessage() {
        // Only one read is pending at a time; the next starts only after the hub has handled this
        // message.
        ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, std::size_t) {
            self->onMessage(ec);
        });
    }

    void onMessage(error_code ec) {
        if (ec) {
            if (ec == websocket::error::message_too_big)
                logInfo("frame too big from #" + std::to_string(serial()) + " " + remoteAddress());
            return finish();
        }
        if (ws_.got_text()) {
            const auto data = buffer_.data();
            // The view points into buffer_, which is cleared right after this call, so the hub
            // must use or copy the text during it.
            hub_.textReceived(*this,
                              std::string_view(static_cast<const char*>(data.data()), data.size()));
        } else {
            // Binary messages reach the hub without their payload.
            hub_.binaryReceived(*this);
        }
        // Idle connections hold no read buffer: Beast reads frames into its
        // own fixed buffer and fills ours only when a message arrives.
        buffer_.clear();
        buffer_.shrink_to_fit();
        // If handling the message finished the session, no further read is started.
        if (!finished_) readMessage();
    }

    void writeNext() {
        if (finished_) return;
        // queueHead_ marks the next unsent entry. Once every entry is sent, the vector is cleared
        // and, if it grew past 16 slots, shrunk; a close that waited for the queue starts here.
        if (queueHead_ == queue_.size()) {
            queue_.clear();
            if (queue_.capacity() > 16) queue_.shrink_to_fit();
            queueHead_ = 0;
            if (closeRequested_) startClose();
            return;
        }
        // writing_ keeps send() from starting a second write while this one is pending.
        writing_ = true;
        ws_.text(true);
        const auto& text = *queue_[queueHead_];
        ws_.async_write(asio::buffer(text),
                        [self = this->shared_from_this()](error_code ec, std::size_t) {
                            self->writing_ = false;
                            if (ec) return self->drop();
                            // The sent entry's bytes leave the count, and its string is released
                            // before the next write starts.
                            self->queuedBytes_ -= self->queue_[self->queueHead_]->size();
                            self->queue_[self->queueHead_++].reset();
                            self->writeNext();
                        });
    }

    void startClose() {
        if (closeStarted_ || finished_) return;
        closeStarted_ = true;
        // The hub's CloseCode is sent as the numeric WebSocket close code.
        ws_.async_close(websocket::close_reason(static_cast<std::uint16_t>(closeCode_)),
                        [self = this->shared_from_this()](error_code) {
                            // The pending read ends with "closed" (or the
                            // close time-out) and finishes the session.
                        });
    }

    // Abrupt end: the socket goes, pending operations fail.
    void drop() {
        error_code ignored;
        // Closing the lowest layer makes pending reads, writes and handshakes complete with
        // errors, so their handlers run and the last shared owner goes.
        beast::get_lowest_layer(ws_).close(ignored);
        finish();
    }

    void finish() {
        if (finished_) return;
        finished_ = true;
        // Cancelling stops whichever deadline is armed, and the queued strings are released at
        // once.
        deadline_.cancel();
        queue_.clear();
        queuedBytes_ = 0;
        // Reported only for sessions the hub saw open, matching the opened() call in onOpen.
        if (opened_) hub_.closed(*this);
        error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
    }

    Hub& hub_;
    // A reference, so the Limits object must outlive every session.
    const Limits& limits_;
    websocket::stream<NextLayer> ws_;
    asio::steady_timer deadline_;
    beast::flat_buffer buffer_;
    std::unique_ptr<http::request_parser<http::empty_body>> parser_;  // only until the upgrade
    // Entries before queueHead_ are already sent and have been reset to null; the rest wait their
    // turn.
    std::vector<std::shared_ptr<const std::string>> queue_;
    std::size_t queueHead_ = 0;
    // The bytes of texts queued but not yet fully written, tested against sendQueueBytes in
    // send().
    std::size_t queuedBytes_ = 0;
    CloseCode closeCode_ = CloseCode::normal;
    bool opened_ = false;
    bool writing_ = false;
    bool closeRequested_ = false;
    bool closeStarted_ = false;
    bool finished_ = false;
};

}  // namespace

// A socket whose peer address cannot be read is abandoned without a session, and it closes as it
// goes out of scope. Otherwise this temporary is the session's first owner, and start() passes
// ownership to the operations it begins.
void startSession(tcp::socket socket, asio::ssl::context* tls, Hub& hub, const Limits& limits,
                  std::uint64_t serial) {
    error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec) return;
    std::string address = endpoint.address().to_string();
    if (tls) {
        std::make_shared<WsSession<TlsStream>>(hub, limits, std::move(address), serial,
                                               std::move(socket), *tls)
            ->start();
    } else {
        std::make_shared<WsSession<PlainStream>>(hub, limits, std::move(address), serial,
                                                 std::move(socket))
            ->start();
    }
}

}  // namespace pellory::signal
