#pragma once

#include <memory>

#include "embedding/binary_messenger.h"

namespace pellory::embedding {

// The application's messenger: wraps the engine's end of the channels and
// makes sure that everything the application sees — incoming messages and
// replies — runs on the Qt main thread. Work that is already on the main
// thread goes straight through, so a synchronous plug-in answers without a
// trip through the event loop; anything arriving from another thread is
// copied and queued to the main thread.
class QtMessenger : public BinaryMessenger {
public:
    explicit QtMessenger(BinaryMessenger& engine);
    ~QtMessenger() override;

    void send(const std::string& channel, const std::uint8_t* data, std::size_t size,
              BinaryReply reply) override;
    void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override;

private:
    BinaryMessenger& engine_;
    // Cleared on destruction so that queued work for a dead adapter is dropped.
    std::shared_ptr<bool> alive_;
};

}  // namespace pellory::embedding
