#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "embedding/message_hub.h"
#include "embedding/plugin_registrar_c.h"

namespace pellory::embedding {

// The host program's side of plug-in registration: it hands out one C
// registrar per plug-in name, routes the plug-ins' channels through a
// MessageHub, keeps their top-level window-message delegates and destroys
// the registrars (and with them the plug-ins) at engine shutdown.
class EmbeddingHost {
public:
    // Runs a function later on the thread that owns the host; must be
    // callable from any thread.
    using Dispatcher = std::function<void(std::function<void()>)>;

    explicit EmbeddingHost(void* viewWindow = nullptr);
    EmbeddingHost(void* viewWindow, Dispatcher dispatcher);
    ~EmbeddingHost();
    EmbeddingHost(const EmbeddingHost&) = delete;
    EmbeddingHost& operator=(const EmbeddingHost&) = delete;

    // The registrar for `pluginName`, created on first request.
    PelloryPluginRegistrarRef registrarForPlugin(const std::string& pluginName);

    // The application's end of every channel.
    BinaryMessenger& appMessenger() { return hub_.appSide(); }

    // Offers a message of the top-level window to every delegate in
    // registration order; the first one that answers decides the result.
    std::optional<std::intptr_t> handleTopLevelWindowMessage(void* window, std::uint32_t message,
                                                             std::uintptr_t wparam,
                                                             std::intptr_t lparam);

    // Engine shutdown: runs every registrar's destruction handler once, in
    // reverse order of registration. Also done by the destructor.
    void destroyRegistrars();

private:
    struct Registrar;
    struct Delegate {
        std::int32_t id;
        PelloryWindowProcDelegate fn;
        void* userData;
    };

    static void cSend(void* context, const char* channel, const std::uint8_t* data,
                      std::size_t size, PelloryBinaryReplyCallback reply, void* replyUserData);
    static void cSetHandler(void* context, const char* channel,
                            PelloryBinaryMessageCallback handler, void* userData);
    static void cSendResponse(void* context, PelloryMessageResponseHandle* response,
                              const std::uint8_t* data, std::size_t size);
    static std::int32_t cRegisterDelegate(void* context, PelloryWindowProcDelegate fn,
                                          void* userData);
    static void cUnregisterDelegate(void* context, std::int32_t id);
    static void cSetDestructionHandler(void* context, PelloryRegistrarDestroyedCallback handler,
                                       void* userData);
    static int cPostWindowMessage(void* context, void* window, std::uint32_t message,
                                  std::uintptr_t wparam, std::intptr_t lparam);

    void* viewWindow_;
    Dispatcher dispatcher_;
    // Lets posted messages that arrive after the host is gone do nothing.
    std::shared_ptr<EmbeddingHost*> self_;
    MessageHub hub_;
    std::vector<std::unique_ptr<Registrar>> registrars_;
    std::vector<Delegate> delegates_;
    std::int32_t nextDelegateId_ = 1;
};

}  // namespace pellory::embedding
