#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace pellory::embedding {

// Answer to a message; an empty answer means that nobody handled it.
using BinaryReply = std::function<void(const std::uint8_t* data, std::size_t size)>;
using BinaryMessageHandler =
    std::function<void(const std::uint8_t* data, std::size_t size, BinaryReply reply)>;

// Messages keyed by channel name. Each side of a channel installs one
// handler; a message to a channel without a handler is answered empty.
class BinaryMessenger {
public:
    virtual ~BinaryMessenger() = default;
    // `reply` may be empty when no answer is wanted (events).
    virtual void send(const std::string& channel, const std::uint8_t* data, std::size_t size,
                      BinaryReply reply) = 0;
    // An empty handler removes the channel's handler.
    virtual void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;
};

}  // namespace pellory::embedding
