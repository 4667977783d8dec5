#include "plugin_registration.h"

#include "hostagent_plugin/host_agent_plugin_c_api.h"

namespace pellory::win32 {

namespace {

using RegisterFn = void (*)(PelloryPluginRegistrarRef);

struct NativePlugin {
    const char* registrarName;
    // Null for a plug-in the toolkit's platform packages provide; they are
    // not part of this build, so their registrars stay unused.
    RegisterFn registerWith;
};

constexpr NativePlugin kPlugins[] = {
    {"DesktopDropPlugin", nullptr},
    {"SecureStoragePlugin", nullptr},
    {"WebRtcPlugin", nullptr},
    {"HostAgentPluginCApi", &HostAgentPluginCApiRegisterWithRegistrar},
};

}  // namespace

void registerPlugins(ViewController& controller) {
    for (const NativePlugin& plugin : kPlugins) {
        if (plugin.registerWith)
            plugin.registerWith(controller.registrarForPlugin(plugin.registrarName));
    }
}

}  // namespace pellory::win32
