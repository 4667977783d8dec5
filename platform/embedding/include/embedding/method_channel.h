#pragma once

#include <functional>
#include <memory>
#include <string>

#include "embedding/binary_messenger.h"
#include "embedding/standard_codec.h"

namespace pellory::embedding {

// The answer to one incoming method call. Exactly one reply is sent: the
// first call of success/error/notImplemented wins, and a result dropped
// without one answers "not implemented" so that a caller never waits forever.
class MethodResult {
public:
    explicit MethodResult(BinaryReply reply) : reply_(std::move(reply)) {}
    MethodResult(const MethodResult&) = delete;
    MethodResult& operator=(const MethodResult&) = delete;
    ~MethodResult();

    void success() { success(EncodableValue()); }
    void success(const EncodableValue& result);
    void error(const std::string& code, const std::string& message = {},
               const EncodableValue& details = EncodableValue());
    void notImplemented();

    bool answered() const { return !reply_; }

private:
    void send(const ByteList& bytes);
    BinaryReply reply_;
};

using MethodCallHandler = std::function<void(const MethodCall&, std::unique_ptr<MethodResult>)>;

// A named channel on a messenger, with the standard method codec.
class MethodChannel {
public:
    MethodChannel(BinaryMessenger& messenger, std::string name)
        : messenger_(messenger), name_(std::move(name)) {}
    ~MethodChannel();
    MethodChannel(const MethodChannel&) = delete;
    MethodChannel& operator=(const MethodChannel&) = delete;

    const std::string& name() const { return name_; }

    // An empty handler removes it.
    void setMethodCallHandler(MethodCallHandler handler);

    // Calls a method on the other side. Without `onReply` nothing is waited
    // for (events). `onReply` receives the decoded envelope; a reply that
    // cannot be decoded arrives as an error with code "decode".
    void invokeMethod(const std::string& method, const EncodableValue& arguments,
                      std::function<void(const standard_method_codec::Envelope&)> onReply = {});

private:
    BinaryMessenger& messenger_;
    std::string name_;
    bool hasHandler_ = false;
};

}  // namespace pellory::embedding
