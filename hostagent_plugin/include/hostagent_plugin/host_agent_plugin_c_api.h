#ifndef HOSTAGENT_PLUGIN_HOST_AGENT_PLUGIN_C_API_H_
#define HOSTAGENT_PLUGIN_HOST_AGENT_PLUGIN_C_API_H_

#include "embedding/plugin_registrar_c.h"

#if defined(_WIN32)
#ifdef HOSTAGENT_PLUGIN_IMPLEMENTATION
#define HOSTAGENT_PLUGIN_EXPORT __declspec(dllexport)
#else
#define HOSTAGENT_PLUGIN_EXPORT __declspec(dllimport)
#endif
#else
#define HOSTAGENT_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the host agent with the host program's registrar: repairs what
 * a crash left (display modes, hidden cursors), then opens channel
 * "remote_input". Called once, after the engine is running. */
HOSTAGENT_PLUGIN_EXPORT void HostAgentPluginCApiRegisterWithRegistrar(
    PelloryPluginRegistrarRef registrar);

#ifdef __cplusplus
}
#endif

#endif
