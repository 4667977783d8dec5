#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "embedding/binary_messenger.h"
#include "embedding/plugin_registrar_c.h"

namespace pellory::embedding {

// Base of every plug-in object; the registrar owns it.
class Plugin {
public:
    virtual ~Plugin() = default;
};

// A top-level window-message delegate: a value means "handled, with this
// result"; nothing lets the message go on.
using WindowProcDelegate = std::function<std::optional<std::intptr_t>(
    void* window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam)>;

// The plug-in side's view of a C registrar handle: the messenger, the view's
// window, window-message delegates and ownership of plug-in objects. Lives
// inside the plug-in library and talks to the host only through the C table.
class PluginRegistrar {
public:
    explicit PluginRegistrar(PelloryPluginRegistrarRef handle);
    ~PluginRegistrar();
    PluginRegistrar(const PluginRegistrar&) = delete;
    PluginRegistrar& operator=(const PluginRegistrar&) = delete;

    BinaryMessenger& messenger();
    void* viewWindow() const { return handle_->view_window; }

    // Returns the delegate's id (positive), or -1 when the host refused it.
    int registerTopLevelWindowProcDelegate(WindowProcDelegate delegate);
    void unregisterTopLevelWindowProcDelegate(int id);

    void addPlugin(std::unique_ptr<Plugin> plugin);

    // Whether the host queues window messages itself. Such a host delivers
    // them to the delegates whatever window they name, so a plug-in needs no
    // native window to post (the Linux programs have none to give).
    bool queuesWindowMessages() const;
    // Queues a message for the top-level window's delegates on the platform
    // thread; callable from any thread. False when the host offers no such
    // queue (then the plug-in posts through the OS, where there is one).
    bool postWindowMessage(void* window, std::uint32_t message, std::uintptr_t wparam,
                           std::intptr_t lparam);

private:
    class Messenger;
    static int cDelegate(void* window, std::uint32_t message, std::uintptr_t wparam,
                         std::intptr_t lparam, void* userData, std::intptr_t* result);

    PelloryPluginRegistrarRef handle_;
    std::unique_ptr<Messenger> messenger_;
    std::map<int, std::unique_ptr<WindowProcDelegate>> delegates_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
};

// One PluginRegistrar per C handle, made on first use and destroyed when
// the host destroys the handle (which destroys the plug-ins it owns).
class PluginRegistrarManager {
public:
    static PluginRegistrarManager& instance();
    PluginRegistrar& registrarFor(PelloryPluginRegistrarRef handle);

private:
    static void onDestroyed(void* userData);
    std::map<PelloryPluginRegistrarRef, std::unique_ptr<PluginRegistrar>> registrars_;
};

}  // namespace pellory::embedding
