/*
 * Bridges plug-ins to a host exposed as a table of C function pointers plus a context value. The
 * nested Messenger maps channel handlers and reply callbacks onto those functions by passing heap
 * objects as user data. PluginRegistrar owns the messenger, the plug-ins and the window-procedure
 * delegates for one host handle. PluginRegistrarManager keeps one registrar per handle, creating
 * it on first lookup and destroying it when the host reports that the handle is destroyed.
 */
#include "embedding/plugin_registrar.h"

#include <cstddef>

namespace pellory::embedding {

// The messenger over the host's C functions. Handlers and pending replies
// live on the heap and their addresses travel as user data.
class PluginRegistrar::Messenger : public BinaryMessenger {
public:
    explicit Messenger(PelloryPluginRegistrarRef handle) : handle_(handle) {}

    ~Messenger() override {
        // Every channel is unregistered with the host before the Entry objects are freed, so the
        // host is not left holding their addresses.
        for (auto& [channel, handler] : handlers_) {
            handle_->messenger_set_handler(handle_->context, channel.c_str(), nullptr, nullptr);
        }
    }

    void send(const std::string& channel, const std::uint8_t* data, std::size_t size,
              BinaryReply reply) override {
        if (!reply) {
            handle_->messenger_send(handle_->context, channel.c_str(), data, size, nullptr,
                                    nullptr);
            return;
        }
        // The reply is boxed on the heap and its address travels as user data; onReply takes
        // ownership and frees it after it runs.
        auto* pending = new BinaryReply(std::move(reply));
        handle_->messenger_send(handle_->context, channel.c_str(), data, size, &onReply, pending);
    }

    void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override {
        if (!handler) {
            handle_->messenger_set_handler(handle_->context, channel.c_str(), nullptr, nullptr);
            handlers_.erase(channel);
            return;
        }
        // The Entry is stored before the host learns its address. Storing it under an existing
        // channel destroys that channel's previous Entry.
        auto entry = std::make_unique<Entry>(Entry{this, std::move(handler)});
        Entry* raw = entry.get();
        handlers_[channel] = std::move(entry);
        handle_->messenger_set_handler(handle_->context, channel.c_str(), &onMessage, raw);
    }

private:
    struct Entry {
        Messenger* self;
        BinaryMessageHandler handler;
    };

    static void onReply(const std::uint8_t* data, std::size_t size, void* userData) {
        // The box is freed as soon as this call returns, so each reply pointer is expected to be
        // called exactly once.
        std::unique_ptr<BinaryReply> reply(static_cast<BinaryReply*>(userData));
        (*reply)(data, size);
    }

    static void onMessage(const std::uint8_t* data, std::size_t size,
                          PelloryMessageResponseHandle* response, void* userData) {
        auto* entry = static_cast<Entry*>(userData);
        PelloryPluginRegistrarRef handle = entry->self->handle_;
        BinaryMessageHandler handler = entry->handler;  // may be replaced while it runs
        // The response handle is captured so the handler may answer later; its bytes go straight
        // back to the host through messenger_send_response.
        handler(data, size, [handle, response](const std::uint8_t* d, std::size_t n) {
            handle->messenger_send_response(handle->context, response, d, n);
        });
    }

    PelloryPluginRegistrarRef handle_;
    std::map<std::string, std::unique_ptr<Entry>> handlers_;
};

PluginRegistrar::PluginRegistrar(PelloryPluginRegistrarRef handle)
    : handle_(handle), messenger_(std::make_unique<Messenger>(handle)) {}

BinaryMessenger& PluginRegistrar::messenger() { return *messenger_; }

PluginRegistrar::~PluginRegistrar() {
    // Plug-ins first: their teardown may still use the messenger and
    // unregister their delegates.
    while (!plugins_.empty()) plugins_.pop_back();
    // Every delegate still registered is then removed from the host while its storage is still
    // alive.
    for (auto& [id, delegate] : delegates_) {
        handle_->unregister_window_proc_delegate(handle_->context, id);
    }
}

int PluginRegistrar::registerTopLevelWindowProcDelegate(WindowProcDelegate delegate) {
    auto owned = std::make_unique<WindowProcDelegate>(std::move(delegate));
    // The delegate's address is the user data that cDelegate receives. If the host refuses it,
    // owned frees the delegate on return.
    std::int32_t id =
        handle_->register_window_proc_delegate(handle_->context, &cDelegate, owned.get());
    // A non-positive id from the host is reported as -1.
    if (id <= 0) return -1;
    delegates_[id] = std::move(owned);
    return id;
}

void PluginRegistrar::unregisterTopLevelWindowProcDelegate(int id) {
    auto it = delegates_.find(id);
    // Unknown ids, including ones already removed, are ignored.
    if (it == delegates_.end()) return;
    handle_->unregister_window_proc_delegate(handle_->context, id);
    delegates_.erase(it);
}

void PluginRegistrar::addPlugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
}

int PluginRegistrar::cDelegate(void* window, std::uint32_t message, std::uintptr_t wparam,
                               std::intptr_t lparam, void* userData, std::intptr_t* result) {
    auto* delegate = static_cast<WindowProcDelegate*>(userData);
    std::optional<std::intptr_t> answer = (*delegate)(window, message, wparam, lparam);
    // Returning 0 tells the host the message was not handled. Returning 1 means it was handled,
    // and *result holds the answer when a result pointer is given.
    if (!answer) return 0;
    if (result) *result = *answer;
    return 1;
}

PluginRegistrarManager& PluginRegistrarManager::instance() {
    static PluginRegistrarManager manager;
    return manager;
}

PluginRegistrar& PluginRegistrarManager::registrarFor(PelloryPluginRegistrarRef handle) {
    auto it = registrars_.find(handle);
    if (it != registrars_.end()) return *it->second;
    auto registrar = std::make_unique<PluginRegistrar>(handle);
    PluginRegistrar& ref = *registrar;
    registrars_[handle] = std::move(registrar);
    // The destruction handler is set only on a handle's first lookup; the handle itself is the
    // user data, so onDestroyed can find its registrar.
    handle->set_destruction_handler(handle->context, &onDestroyed, handle);
    return ref;
}

void PluginRegistrarManager::onDestroyed(void* userData) {
    auto handle = static_cast<PelloryPluginRegistrarRef>(userData);
    auto& registrars = instance().registrars_;
    auto it = registrars.find(handle);
    if (it == registrars.end()) return;
    // The registrar is taken out of the map before it is destroyed, so the map no longer lists it
    // while its destructor runs.
    std::unique_ptr<PluginRegistrar> registrar = std::move(it->second);
    registrars.erase(it);
    registrar.reset();
}

bool PluginRegistrar::queuesWindowMessages() const {
    // post_window_message is used only when struct_size reaches past the end of that field and the
    // pointer is set, which allows a host table shorter than this header's.
    constexpr std::size_t kNeeded = offsetof(PelloryPluginRegistrar, post_window_message) +
                                    sizeof(handle_->post_window_message);
    return handle_->struct_size >= kNeeded && handle_->post_window_message != nullptr;
}

bool PluginRegistrar::postWindowMessage(void* window, std::uint32_t message, std::uintptr_t wparam,
                                        std::intptr_t lparam) {
    if (!queuesWindowMessages()) return false;
    return handle_->post_window_message(handle_->context, window, message, wparam, lparam) != 0;
}

}  // namespace pellory::embedding
