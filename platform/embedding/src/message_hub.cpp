/*
 * Connects two in-process BinaryMessenger endpoints back to back: a message sent on one side goes
 * straight to the handler registered for that channel on the other side. The constructor
 * cross-links the two sides, and each side keeps its own channel-to-handler table.
 */
#include "embedding/message_hub.h"

namespace pellory::embedding {

class MessageHub::Side : public BinaryMessenger {
public:
    Side* other = nullptr;

    void send(const std::string& channel, const std::uint8_t* data, std::size_t size,
              BinaryReply reply) override {
        // Delivery runs synchronously on the peer; other is set by the MessageHub constructor
        // before either side is handed out.
        other->deliver(channel, data, size, std::move(reply));
    }

    void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override {
        if (handler) {
            handlers_[channel] = std::make_shared<BinaryMessageHandler>(std::move(handler));
        } else {
            handlers_.erase(channel);
        }
    }

private:
    void deliver(const std::string& channel, const std::uint8_t* data, std::size_t size,
                 BinaryReply reply) {
        auto it = handlers_.find(channel);
        if (it == handlers_.end()) {
            // With no handler on the channel, the sender still gets an empty reply, so its
            // callback is not left pending.
            if (reply) reply(nullptr, 0);
            return;
        }
        // Held by value so that a handler may replace or remove itself.
        std::shared_ptr<BinaryMessageHandler> handler = it->second;
        (*handler)(data, size, reply ? std::move(reply) : BinaryReply([](auto, auto) {}));
    }

    std::map<std::string, std::shared_ptr<BinaryMessageHandler>> handlers_;
};

MessageHub::MessageHub() : app_(std::make_unique<Side>()), plugin_(std::make_unique<Side>()) {
    app_->other = plugin_.get();
    plugin_->other = app_.get();
}

MessageHub::~MessageHub() = default;

BinaryMessenger& MessageHub::appSide() { return *app_; }
BinaryMessenger& MessageHub::pluginSide() { return *plugin_; }

}  // namespace pellory::embedding
