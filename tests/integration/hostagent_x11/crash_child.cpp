// Registers the host agent plug-in as the runner does, switches display 0
// to the size on the command line and hides the cursor, reports "ready"
// and waits to be killed: the test then checks what the next registration
// repairs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "embedding/embedding_host.h"
#include "embedding/method_channel.h"
#include "hostagent_plugin/host_agent_plugin_c_api.h"

using namespace pellory::embedding;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    EmbeddingHost host;
    HostAgentPluginCApiRegisterWithRegistrar(host.registrarForPlugin("HostAgentPluginCApi"));
    MethodChannel app(host.appMessenger(), "remote_input");
    std::optional<bool> switched;
    app.invokeMethod(
        "setDisplayResolution",
        EncodableMap{
            {"displayIndex", 0}, {"width", std::atoi(argv[1])}, {"height", std::atoi(argv[2])}},
        [&switched](const standard_method_codec::Envelope& e) {
            if (const bool* b = e.result.getIf<bool>()) switched = *b;
        });
    app.invokeMethod("setCursorVisible", EncodableMap{{"visible", false}});
    std::printf("ready %d\n", switched.value_or(false) ? 1 : 0);
    std::fflush(stdout);
    for (;;) pause();
}
