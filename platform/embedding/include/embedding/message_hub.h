#pragma once

#include <map>
#include <memory>
#include <string>

#include "embedding/binary_messenger.h"

namespace pellory::embedding {

// The two ends of every channel inside one process: what the application
// sends on a channel reaches the plug-in side's handler of that channel and
// the other way round. A message that finds no handler is answered empty
// ("not implemented"). Messages are delivered synchronously on the calling
// thread; the Qt adapter moves them to the main thread.
class MessageHub {
public:
    MessageHub();
    ~MessageHub();
    MessageHub(const MessageHub&) = delete;
    MessageHub& operator=(const MessageHub&) = delete;

    BinaryMessenger& appSide();
    BinaryMessenger& pluginSide();

private:
    class Side;
    std::unique_ptr<Side> app_;
    std::unique_ptr<Side> plugin_;
};

}  // namespace pellory::embedding
