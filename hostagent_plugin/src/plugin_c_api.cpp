/*
 * Registers the plugin with one process-wide set of host services, built from the platform
 * backends on first use and shared by every later registration.
 */
#include "hostagent_plugin/host_agent_plugin_c_api.h"

#include "core/host_agent_plugin.h"

namespace remote_input {

HostServices& processHostServices() {
    static HostServices services(makePlatformBackends());
    return services;
}

}  // namespace remote_input

void HostAgentPluginCApiRegisterWithRegistrar(PelloryPluginRegistrarRef registrar) {
    remote_input::RegisterHostAgentPlugin(registrar, remote_input::processHostServices());
}
