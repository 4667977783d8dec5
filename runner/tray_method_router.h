#pragma once

#include <functional>
#include <optional>
#include <string>

#include "embedding/binary_messenger.h"
#include "embedding/standard_codec.h"

namespace pellory {

// Sits between the application's messenger and the plug-ins. On Linux the
// window and the tray belong to this Qt program, not to the host agent
// library, so the calls of channel "remote_input" that are about them are
// answered here; every other message goes on to the plug-ins unchanged.
// Events of the runner reach the application through the same channel, so
// the application cannot tell where an answer came from.
class TrayMethodRouter final : public embedding::BinaryMessenger {
public:
    // Answers a call, or nothing for a method that is not the runner's.
    using CallHandler =
        std::function<std::optional<embedding::EncodableValue>(const embedding::MethodCall&)>;

    static constexpr const char* kChannel = "remote_input";

    TrayMethodRouter(embedding::BinaryMessenger& plugins, CallHandler handler);

    void send(const std::string& channel, const std::uint8_t* data, std::size_t size,
              embedding::BinaryReply reply) override;
    void setMessageHandler(const std::string& channel,
                           embedding::BinaryMessageHandler handler) override;

    // Sends an event to the application's end of the channel; dropped while
    // the application listens to none.
    void sendEvent(const std::string& method, embedding::EncodableValue arguments);

private:
    embedding::BinaryMessenger& plugins_;
    CallHandler handler_;
    embedding::BinaryMessageHandler appHandler_;
};

}  // namespace pellory

namespace pellory {

class TrayService;

// The tray's channel methods: "configureBackgroundService",
// "hideToTray", "showWindow", "getLaunchAtStartup" and "setLaunchAtStartup";
// nothing for any other method.
std::optional<embedding::EncodableValue> answerTrayMethod(TrayService& tray,
                                                          const embedding::MethodCall& call);

}  // namespace pellory
