/*
 * Implements the host side of the C plug-in boundary: each plug-in name gets a Registrar whose
 * PelloryPluginRegistrar table points at static members, and these recover the Registrar from
 * `context`. Messages go to the hub's plug-in side. Handlers a plug-in installs receive a
 * heap-allocated response handle, which cSendResponse frees. All registrars share one delegate
 * list, consulted by handleTopLevelWindowMessage; cPostWindowMessage defers calls to it through
 * the dispatcher.
 */
#include "embedding/embedding_host.h"

#include <algorithm>

// Defined at global scope to complete the C header's opaque type; it carries the hub's reply until
// the plug-in answers.
struct PelloryMessageResponseHandle {
    pellory::embedding::BinaryReply reply;
};

namespace pellory::embedding {

// Heap-allocated so that the table's address, given to the plug-in and used as its own context,
// stays fixed while registrars_ grows.
struct EmbeddingHost::Registrar {
    EmbeddingHost* host = nullptr;
    std::string name;
    PelloryPluginRegistrar c{};
    PelloryRegistrarDestroyedCallback onDestroyed = nullptr;
    void* onDestroyedUserData = nullptr;
};

EmbeddingHost::EmbeddingHost(void* viewWindow) : EmbeddingHost(viewWindow, nullptr) {}

EmbeddingHost::EmbeddingHost(void* viewWindow, Dispatcher dispatcher)
    : viewWindow_(viewWindow),
      dispatcher_(std::move(dispatcher)),
      self_(std::make_shared<EmbeddingHost*>(this)) {}

EmbeddingHost::~EmbeddingHost() {
    // Registrars go first, so destruction handlers that call back into the table still find a live
    // host; only then are deferred window messages cut off.
    destroyRegistrars();
    *self_ = nullptr;
}

PelloryPluginRegistrarRef EmbeddingHost::registrarForPlugin(const std::string& pluginName) {
    // A repeated name returns the existing table.
    for (auto& r : registrars_) {
        if (r->name == pluginName) return &r->c;
    }
    auto r = std::make_unique<Registrar>();
    r->host = this;
    r->name = pluginName;
    r->c.struct_size = sizeof(PelloryPluginRegistrar);
    r->c.context = r.get();
    r->c.view_window = viewWindow_;
    r->c.messenger_send = &EmbeddingHost::cSend;
    r->c.messenger_set_handler = &EmbeddingHost::cSetHandler;
    r->c.messenger_send_response = &EmbeddingHost::cSendResponse;
    r->c.register_window_proc_delegate = &EmbeddingHost::cRegisterDelegate;
    r->c.unregister_window_proc_delegate = &EmbeddingHost::cUnregisterDelegate;
    r->c.set_destruction_handler = &EmbeddingHost::cSetDestructionHandler;
    // A null entry tells the plug-in that this host has no message queue.
    r->c.post_window_message = dispatcher_ ? &EmbeddingHost::cPostWindowMessage : nullptr;
    registrars_.push_back(std::move(r));
    return &registrars_.back()->c;
}

std::optional<std::intptr_t> EmbeddingHost::handleTopLevelWindowMessage(void* window,
                                                                        std::uint32_t message,
                                                                        std::uintptr_t wparam,
                                                                        std::intptr_t lparam) {
    // A copy: a delegate may unregister itself or others while it runs.
    std::vector<Delegate> delegates = delegates_;
    // Delegates are asked in registration order, and the first to return nonzero decides the
    // result.
    for (const Delegate& d : delegates) {
        std::intptr_t result = 0;
        if (d.fn(window, message, wparam, lparam, d.userData, &result)) return result;
    }
    return std::nullopt;
}

void EmbeddingHost::destroyRegistrars() {
    while (!registrars_.empty()) {
        // Taken from the back, so registrars are destroyed in reverse creation order. Each stays
        // alive in r while its handler runs, but it is already out of registrars_.
        std::unique_ptr<Registrar> r = std::move(registrars_.back());
        registrars_.pop_back();
        if (r->onDestroyed) r->onDestroyed(r->onDestroyedUserData);
    }
}

void EmbeddingHost::cSend(void* context, const char* channel, const std::uint8_t* data,
                          std::size_t size, PelloryBinaryReplyCallback reply, void* replyUserData) {
    auto* r = static_cast<Registrar*>(context);
    BinaryReply binaryReply;
    if (reply) {
        binaryReply = [reply, replyUserData](const std::uint8_t* d, std::size_t n) {
            reply(d, n, replyUserData);
        };
    }
    r->host->hub_.pluginSide().send(channel, data, size, std::move(binaryReply));
}

void EmbeddingHost::cSetHandler(void* context, const char* channel,
                                PelloryBinaryMessageCallback handler, void* userData) {
    auto* r = static_cast<Registrar*>(context);
    if (!handler) {
        r->host->hub_.pluginSide().setMessageHandler(channel, nullptr);
        return;
    }
    r->host->hub_.pluginSide().setMessageHandler(
        channel, [handler, userData](const std::uint8_t* d, std::size_t n, BinaryReply reply) {
            // Ownership of this handle passes to the plug-in until it calls cSendResponse.
            auto* response = new PelloryMessageResponseHandle{std::move(reply)};
            handler(d, n, response, userData);
        });
}

void EmbeddingHost::cSendResponse(void*, PelloryMessageResponseHandle* response,
                                  const std::uint8_t* data, std::size_t size) {
    if (!response) return;
    // The handle is freed whether or not it holds a reply; size 0 is passed on as "not
    // implemented".
    std::unique_ptr<PelloryMessageResponseHandle> owned(response);
    if (owned->reply) owned->reply(data, size);
}

std::int32_t EmbeddingHost::cRegisterDelegate(void* context, PelloryWindowProcDelegate fn,
                                              void* userData) {
    auto* r = static_cast<Registrar*>(context);
    if (!fn) return -1;
    EmbeddingHost* host = r->host;
    // Ids come from one host-wide counter, so registrars never share an id.
    std::int32_t id = host->nextDelegateId_++;
    host->delegates_.push_back(Delegate{id, fn, userData});
    return id;
}

void EmbeddingHost::cUnregisterDelegate(void* context, std::int32_t id) {
    EmbeddingHost* host = static_cast<Registrar*>(context)->host;
    auto& ds = host->delegates_;
    // An unknown id erases nothing.
    ds.erase(std::remove_if(ds.begin(), ds.end(), [id](const Delegate& d) { return d.id == id; }),
             ds.end());
}

void EmbeddingHost::cSetDestructionHandler(void* context, PelloryRegistrarDestroyedCallback handler,
                                           void* userData) {
    auto* r = static_cast<Registrar*>(context);
    r->onDestroyed = handler;
    r->onDestroyedUserData = userData;
}

int EmbeddingHost::cPostWindowMessage(void* context, void* window, std::uint32_t message,
                                      std::uintptr_t wparam, std::intptr_t lparam) {
    EmbeddingHost* host = static_cast<Registrar*>(context)->host;
    // Only the dispatcher and the shared guard are touched off the owner's
    // thread; both are fixed for the host's life.
    std::weak_ptr<EmbeddingHost*> guard = host->self_;
    // Runs later; the weak guard fails once the host is gone, and *alive is null during its
    // destruction, so a late message is dropped.
    host->dispatcher_([guard, window, message, wparam, lparam] {
        std::shared_ptr<EmbeddingHost*> alive = guard.lock();
        if (alive && *alive) (*alive)->handleTopLevelWindowMessage(window, message, wparam, lparam);
    });
    // Reports success at queueing time; the message may still be dropped if the host is destroyed
    // first.
    return 1;
}

}  // namespace pellory::embedding
