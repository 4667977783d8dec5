#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace remote_input {

struct PulseMainloopFree {
    void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct PulseContextUnref {
    void operator()(pa_context* c) const {
        pa_context_disconnect(c);
        pa_context_unref(c);
    }
};
struct PulseStreamUnref {
    void operator()(pa_stream* s) const {
        pa_stream_disconnect(s);
        pa_stream_unref(s);
    }
};
using PulseMainloopHandle = std::unique_ptr<pa_mainloop, PulseMainloopFree>;
using PulseContextHandle = std::unique_ptr<pa_context, PulseContextUnref>;
using PulseStreamHandle = std::unique_ptr<pa_stream, PulseStreamUnref>;

// One connection to the sound server, driven by its owner's thread: nothing
// runs in the background, events are handled when the owner pumps or waits.
// Never starts a server of its own.
class PulseConnection {
public:
    // None when no server answers within `timeout`.
    static std::unique_ptr<PulseConnection> connect(const char* clientName,
                                                    std::chrono::milliseconds timeout);
    ~PulseConnection();

    pa_context* context() const { return context_.get(); }

    // Handles whatever is pending without waiting; false once the
    // connection has failed.
    bool pump();
    // Handles events until `ready` holds; false on failure or timeout.
    bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout);
    bool good() const;

    // The default sink's name and its monitor source's name.
    struct DefaultSink {
        std::string sink;
        std::string monitor;
    };
    std::optional<DefaultSink> defaultSink(std::chrono::milliseconds timeout);

private:
    PulseConnection() = default;

    PulseMainloopHandle mainloop_;
    PulseContextHandle context_;
};

}  // namespace remote_input
