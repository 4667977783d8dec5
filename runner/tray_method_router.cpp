/*
 * Wraps the plug-ins' messenger so the runner can answer some calls on the remote_input channel
 * itself and push its own events to the application. send offers each call to the CallHandler
 * first and replies with a success or error envelope. Calls the handler cannot decode or declines
 * go on to the plug-ins. setMessageHandler keeps the application's handler for that channel while
 * still registering it with the plug-ins, and sendEvent calls that kept handler with an encoded
 * method call. answerTrayMethod maps the tray's method names onto TrayService.
 */
#include "tray_method_router.h"

#include <QLoggingCategory>

#include "tray_service.h"

Q_LOGGING_CATEGORY(lcRouter, "pellory.runner")

namespace pellory {

using embedding::BinaryMessageHandler;
using embedding::BinaryReply;
using embedding::EncodableValue;
namespace codec = embedding::standard_method_codec;

TrayMethodRouter::TrayMethodRouter(embedding::BinaryMessenger& plugins, CallHandler handler)
    : plugins_(plugins), handler_(std::move(handler)) {}

void TrayMethodRouter::send(const std::string& channel, const std::uint8_t* data,
                            std::size_t size, BinaryReply reply) {
    // Only the shared channel is inspected, and only when a handler was given; every other message
    // goes straight through.
    if (channel == kChannel && handler_) {
        std::optional<EncodableValue> answer;
        try {
            // Bytes that do not decode as a method call throw CodecError, which leaves answer
            // empty and falls through to the plug-ins.
            answer = handler_(codec::decodeMethodCall(data, size));
        } catch (const embedding::CodecError&) {
            // Not a call this side can read: the plug-in answers it.
        } catch (const std::exception& error) {
            // Any other exception ends the call here: the reply gets an error envelope with code
            // "error" and the exception text, and nothing is forwarded.
            qCWarning(lcRouter) << "window method failed:" << error.what();
            if (reply) {
                const auto envelope =
                    codec::encodeErrorEnvelope("error", error.what(), EncodableValue());
                reply(envelope.data(), envelope.size());
            }
            return;
        }
        // An empty optional means the method is not the runner's, so the call falls through to the
        // plug-ins below.
        if (answer) {
            if (reply) {
                const auto envelope = codec::encodeSuccessEnvelope(*answer);
                reply(envelope.data(), envelope.size());
            }
            return;
        }
    }
    plugins_.send(channel, data, size, std::move(reply));
}

void TrayMethodRouter::setMessageHandler(const std::string& channel,
                                         BinaryMessageHandler handler) {
    // A copy is kept so that sendEvent can reach the application; the plug-ins still receive the
    // handler too.
    if (channel == kChannel) appHandler_ = handler;
    plugins_.setMessageHandler(channel, std::move(handler));
}

void TrayMethodRouter::sendEvent(const std::string& method, EncodableValue arguments) {
    if (!appHandler_) return;
    const auto bytes = codec::encodeMethodCall(embedding::MethodCall{method, arguments});
    // Events expect no answer, so the reply callback ignores whatever comes back.
    appHandler_(bytes.data(), bytes.size(), [](const std::uint8_t*, std::size_t) {});
}

}  // namespace pellory

namespace pellory {

namespace {

// Looks up a key in a map argument. Arguments that are not a map and keys that are missing both
// give null.
const EncodableValue* member(const EncodableValue& arguments, const char* name) {
    const auto* map = arguments.getIf<embedding::EncodableMap>();
    if (!map) return nullptr;
    const auto it = map->find(EncodableValue(name));
    return it == map->end() ? nullptr : &it->second;
}

// A missing key, or a value of another type, gives the fallback: an integer 1 for "enabled" reads
// as false.
bool boolMember(const EncodableValue& arguments, const char* name, bool fallback) {
    const EncodableValue* v = member(arguments, name);
    const bool* b = v ? v->getIf<bool>() : nullptr;
    return b ? *b : fallback;
}

// Missing or non-string values give an empty string, which configureBackgroundService takes as
// keeping the current tooltip.
QString stringMember(const EncodableValue& arguments, const char* name) {
    const EncodableValue* v = member(arguments, name);
    const std::string* s = v ? v->getIf<std::string>() : nullptr;
    return s ? QString::fromStdString(*s) : QString();
}

}  // namespace

std::optional<EncodableValue> answerTrayMethod(TrayService& tray,
                                               const embedding::MethodCall& call) {
    const std::string& m = call.method;
    // Methods that return nothing answer with an empty EncodableValue, which still counts as
    // handled.
    if (m == "configureBackgroundService") {
        tray.configureBackgroundService(boolMember(call.arguments, "runInBackground", true),
                                        stringMember(call.arguments, "tooltip"));
        return EncodableValue();
    }
    if (m == "hideToTray") {
        tray.hideToTray();
        return EncodableValue();
    }
    if (m == "showWindow") {
        tray.showWindow();
        return EncodableValue();
    }
    if (m == "getLaunchAtStartup") return EncodableValue(tray.launchAtStartup());
    if (m == "setLaunchAtStartup") {
        // Without arguments, start-up is disabled and start-minimised defaults to true.
        return EncodableValue(tray.setLaunchAtStartup(
            boolMember(call.arguments, "enabled", false),
            boolMember(call.arguments, "startMinimized", true)));
    }
    // Any other name reaches the plug-ins through the router.
    return std::nullopt;
}

}  // namespace pellory
