#include "embedding_qt/app_method_channel.h"

#include <coroutine>
#include <memory>

namespace pellory::embedding {
namespace {

using standard_method_codec::Envelope;

struct PendingReply {
    bool done = false;
    Envelope envelope;
    std::string decodeError;  // non-empty when the reply could not be read
    std::coroutine_handle<> waiter;
};

// Suspends until the reply arrives; a reply that came synchronously (the
// usual case for an in-process plug-in) needs no suspension at all.
// Not an aggregate, and awaited by name: GCC 12 destroys an aggregate
// temporary in a co_await expression twice, releasing `pending` twice.
class ReplyAwaiter {
public:
    explicit ReplyAwaiter(std::shared_ptr<PendingReply> pending) : pending(std::move(pending)) {}
    bool await_ready() const noexcept { return pending->done; }
    void await_suspend(std::coroutine_handle<> h) noexcept { pending->waiter = h; }
    Envelope await_resume() { return std::move(pending->envelope); }

private:
    std::shared_ptr<PendingReply> pending;
};

}  // namespace

AppMethodChannel::~AppMethodChannel() {
    if (messenger_ && handler_) messenger_->setMessageHandler(name_, nullptr);
}

void AppMethodChannel::setMessenger(BinaryMessenger* messenger) {
    if (messenger_ == messenger) return;
    if (messenger_ && handler_) messenger_->setMessageHandler(name_, nullptr);
    messenger_ = messenger;
    installHandler();
}

QCoro::Task<EncodableValue> AppMethodChannel::invokeMethod(std::string method,
                                                           EncodableValue arguments) {
    if (!messenger_) throw MissingPluginException(method);
    auto pending = std::make_shared<PendingReply>();
    ByteList bytes = standard_method_codec::encodeMethodCall(MethodCall{method, arguments});
    messenger_->send(name_, bytes.data(), bytes.size(),
                     [pending](const std::uint8_t* data, std::size_t size) {
                         try {
                             pending->envelope = standard_method_codec::decodeEnvelope(data, size);
                         } catch (const CodecError& e) {
                             pending->decodeError = e.what();
                             if (pending->decodeError.empty()) pending->decodeError = "bad reply";
                         }
                         pending->done = true;
                         if (pending->waiter) std::exchange(pending->waiter, {}).resume();
                     });
    ReplyAwaiter reply(pending);
    Envelope envelope = co_await reply;
    if (!pending->decodeError.empty()) throw CodecError(pending->decodeError);
    switch (envelope.kind) {
        case Envelope::Kind::success:
            co_return std::move(envelope.result);
        case Envelope::Kind::notImplemented:
            throw MissingPluginException(method);
        case Envelope::Kind::error:
            throw PlatformException(envelope.code, envelope.message, envelope.details);
    }
    throw MissingPluginException(method);
}

void AppMethodChannel::setMethodCallHandler(CallHandler handler) {
    handler_ = std::move(handler);
    if (!handler_) {
        if (messenger_) messenger_->setMessageHandler(name_, nullptr);
        return;
    }
    installHandler();
}

void AppMethodChannel::installHandler() {
    if (!messenger_ || !handler_) return;
    // Holds the handler by value: the channel object is a long-lived static,
    // but the messenger may outlive a replaced handler.
    messenger_->setMessageHandler(
        name_, [handler = handler_](const std::uint8_t* data, std::size_t size, BinaryReply reply) {
            ByteList answer;
            try {
                MethodCall call = standard_method_codec::decodeMethodCall(data, size);
                answer = standard_method_codec::encodeSuccessEnvelope(handler(call));
            } catch (const std::exception& e) {
                answer =
                    standard_method_codec::encodeErrorEnvelope("error", e.what(), EncodableValue());
            }
            if (reply) reply(answer.data(), answer.size());
        });
}

}  // namespace pellory::embedding
