/*
 * Builds named method calls on top of a BinaryMessenger using the standard method codec. Incoming
 * bytes are decoded into a MethodCall and handed to the user handler together with a MethodResult
 * that owns the reply. Outgoing calls are encoded, and their reply bytes are decoded into an
 * Envelope for the caller's callback.
 */
#include "embedding/method_channel.h"

namespace pellory::embedding {

MethodResult::~MethodResult() {
    // A result destroyed without an answer replies not-implemented, so the caller is not left
    // waiting.
    if (reply_) notImplemented();
}

void MethodResult::send(const ByteList& bytes) {
    if (!reply_) return;
    // The reply is moved out and reply_ is cleared before it is called, so each MethodResult
    // answers at most once and later success or error calls are ignored.
    BinaryReply reply = std::move(reply_);
    reply_ = nullptr;
    reply(bytes.data(), bytes.size());
}

void MethodResult::success(const EncodableValue& result) {
    send(standard_method_codec::encodeSuccessEnvelope(result));
}

void MethodResult::error(const std::string& code, const std::string& message,
                         const EncodableValue& details) {
    send(standard_method_codec::encodeErrorEnvelope(code, message, details));
}

// An empty reply is what decodeEnvelope reads as not implemented.
void MethodResult::notImplemented() { send(ByteList{}); }

MethodChannel::~MethodChannel() {
    // Unregisters only if this channel set a handler, so a channel that never registered does not
    // remove another handler on the same name.
    if (hasHandler_) messenger_.setMessageHandler(name_, nullptr);
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) {
    if (!handler) {
        messenger_.setMessageHandler(name_, nullptr);
        hasHandler_ = false;
        return;
    }
    hasHandler_ = true;
    messenger_.setMessageHandler(
        name_, [handler = std::move(handler)](const std::uint8_t* data, std::size_t size,
                                              BinaryReply reply) {
            MethodCall call;
            try {
                call = standard_method_codec::decodeMethodCall(data, size);
            } catch (const CodecError& e) {
                // A call that fails to decode is answered with a "decode" error carrying the
                // codec's message, and the user handler is not run.
                MethodResult(std::move(reply)).error("decode", e.what());
                return;
            }
            handler(call, std::make_unique<MethodResult>(std::move(reply)));
        });
}

void MethodChannel::invokeMethod(
    const std::string& method, const EncodableValue& arguments,
    std::function<void(const standard_method_codec::Envelope&)> onReply) {
    ByteList bytes = standard_method_codec::encodeMethodCall(MethodCall{method, arguments});
    BinaryReply reply;
    if (onReply) {
        reply = [onReply = std::move(onReply)](const std::uint8_t* data, std::size_t size) {
            standard_method_codec::Envelope envelope;
            try {
                envelope = standard_method_codec::decodeEnvelope(data, size);
            } catch (const CodecError& e) {
                envelope.kind = standard_method_codec::Envelope::Kind::error;
                envelope.code = "decode";
                envelope.message = e.what();
            }
            onReply(envelope);
        };
    }
    // With no onReply, an empty BinaryReply is passed, so the messenger sends without a reply
    // callback.
    messenger_.send(name_, bytes.data(), bytes.size(), std::move(reply));
}

}  // namespace pellory::embedding
