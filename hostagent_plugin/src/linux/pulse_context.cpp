/*
 * Wraps a PulseAudio main loop and context that the caller drives synchronously. connect blocks
 * until the context is ready. pump handles whatever is pending without sleeping. waitFor runs the
 * loop in short slices until a condition holds, the context fails or a deadline passes.
 * defaultSink uses waitFor to turn two asynchronous server queries into one blocking call that
 * returns the default sink's name and its monitor source.
 */
#include "linux/pulse_context.h"

namespace remote_input {

std::unique_ptr<PulseConnection> PulseConnection::connect(const char* clientName,
                                                          std::chrono::milliseconds timeout) {
    std::unique_ptr<PulseConnection> c(new PulseConnection());
    c->mainloop_.reset(pa_mainloop_new());
    if (!c->mainloop_) return nullptr;
    c->context_.reset(pa_context_new(pa_mainloop_get_api(c->mainloop_.get()), clientName));
    if (!c->context_) return nullptr;
    // With PA_CONTEXT_NOAUTOSPAWN no server is started when none runs. The context then fails and
    // waitFor returns false.
    if (pa_context_connect(c->context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return nullptr;
    }
    const bool ready = c->waitFor(
        [&c] { return pa_context_get_state(c->context_.get()) == PA_CONTEXT_READY; }, timeout);
    // On any failure the partly built connection is destroyed by unique_ptr, context before main
    // loop.
    if (!ready) return nullptr;
    return c;
}

PulseConnection::~PulseConnection() {
    // The context goes first: it still refers to the main loop's API.
    context_.reset();
    mainloop_.reset();
}

bool PulseConnection::good() const {
    return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()));
}

bool PulseConnection::pump() {
    // A zero timeout dispatches what is already queued and returns 0 once nothing is left, so this
    // never sleeps. A negative result also ends the loop.
    while (pa_mainloop_iterate(mainloop_.get(), 0, nullptr) > 0) {
    }
    return good();
}

bool PulseConnection::waitFor(const std::function<bool()>& ready,
                              std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // The state is checked before the condition each round, so a dropped server ends the wait
        // at once instead of at the deadline.
        if (!good()) return false;
        if (ready()) return true;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        // A bounded wait: the main loop would otherwise sleep until the
        // next event, which may never come.
        const auto slice =
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20));
        pa_mainloop* m = mainloop_.get();
        // One main-loop iteration split into prepare, poll and dispatch so the poll timeout, in
        // microseconds, can be set.
        if (pa_mainloop_prepare(
                m, static_cast<int>(
                       std::chrono::duration_cast<std::chrono::microseconds>(slice).count())) < 0 ||
            pa_mainloop_poll(m) < 0 || pa_mainloop_dispatch(m) < 0) {
            return false;
        }
    }
}

std::optional<PulseConnection::DefaultSink> PulseConnection::defaultSink(
    std::chrono::milliseconds timeout) {
    // Query lives on this stack frame and both callbacks write into it, hence the cancels before
    // it goes out of scope.
    struct Query {
        bool serverDone = false;
        bool sinkDone = false;
        std::optional<DefaultSink> result;
    } query;
    pa_operation* op = pa_context_get_server_info(
        context_.get(),
        [](pa_context*, const pa_server_info* info, void* user) {
            auto* q = static_cast<Query*>(user);
            if (info && info->default_sink_name)
                q->result = DefaultSink{info->default_sink_name, {}};
            q->serverDone = true;
        },
        &query);
    if (!op) return std::nullopt;
    const bool served = waitFor([&query] { return query.serverDone; }, timeout);
    // A late answer must not reach the query once it is gone.
    if (!query.serverDone) pa_operation_cancel(op);
    pa_operation_unref(op);
    // When the server names no default sink, the lookup ends here without the second query.
    if (!served || !query.result) return std::nullopt;

    op = pa_context_get_sink_info_by_name(
        context_.get(), query.result->sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
            auto* q = static_cast<Query*>(user);
            // The callback runs once per result and once more with eol set. The monitor name comes
            // from a result call, and sinkDone is set only on eol.
            if (info && info->monitor_source_name) q->result->monitor = info->monitor_source_name;
            if (eol != 0) q->sinkDone = true;
        },
        &query);
    if (!op) return std::nullopt;
    const bool found = waitFor([&query] { return query.sinkDone; }, timeout);
    if (!query.sinkDone) pa_operation_cancel(op);
    pa_operation_unref(op);
    // An error (eol < 0) or a sink without a monitor leaves monitor empty, which fails the lookup.
    if (!found || query.result->monitor.empty()) return std::nullopt;
    return query.result;
}

}  // namespace remote_input
