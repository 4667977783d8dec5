#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include <qcoro/qcorotask.h>

#include "embedding/binary_messenger.h"
#include "embedding/standard_codec.h"

namespace pellory::embedding {

// The native side answered with an error reply.
class PlatformException : public std::runtime_error {
public:
    PlatformException(std::string code, std::string message, EncodableValue details)
        : std::runtime_error(code + ": " + message),
          code(std::move(code)),
          message(std::move(message)),
          details(std::move(details)) {}
    std::string code;
    std::string message;
    EncodableValue details;
};

// Nobody on the native side implements the method (or no plug-in is there).
class MissingPluginException : public std::runtime_error {
public:
    explicit MissingPluginException(const std::string& method)
        : std::runtime_error("no implementation found for method " + method) {}
};

// The application's end of a method channel, awaitable from coroutines.
// Without a messenger every call behaves as if no plug-in were registered.
class AppMethodChannel {
public:
    // Handles a call from the native side; the returned value is the reply.
    using CallHandler = std::function<EncodableValue(const MethodCall&)>;

    explicit AppMethodChannel(std::string name) : name_(std::move(name)) {}
    AppMethodChannel(const AppMethodChannel&) = delete;
    AppMethodChannel& operator=(const AppMethodChannel&) = delete;
    ~AppMethodChannel();

    const std::string& name() const { return name_; }

    // Attaches to (or with null detaches from) a messenger; an installed
    // call handler moves along.
    void setMessenger(BinaryMessenger* messenger);
    BinaryMessenger* messenger() const { return messenger_; }

    // Resolves with the result, or throws PlatformException,
    // MissingPluginException, or CodecError for a reply that cannot be read.
    QCoro::Task<EncodableValue> invokeMethod(std::string method,
                                             EncodableValue arguments = EncodableValue());

    void setMethodCallHandler(CallHandler handler);

private:
    void installHandler();

    std::string name_;
    BinaryMessenger* messenger_ = nullptr;
    CallHandler handler_;
};

}  // namespace pellory::embedding
