#pragma once

#include <gst/gst.h>

#include <coroutine>
#include <functional>
#include <memory>

#include "webrtc/gst/gst_handles.h"
#include "webrtc/gst/marshal.h"

namespace pellory::webrtc::gst {

// `co_await PromiseAwaiter(marshal, start)`: calls `start` with a fresh
// GstPromise and resumes on the owner's thread with the promise's reply
// (a copy, possibly null) once webrtcbin answers it.
class PromiseAwaiter {
public:
    struct Outcome {
        GstPromiseResult result = GST_PROMISE_RESULT_PENDING;
        StructurePtr reply;
    };

    PromiseAwaiter(MarshalPtr marshal, std::function<void(GstPromise*)> start)
        : marshal_(std::move(marshal)),
          start_(std::move(start)),
          state_(std::make_shared<State>()) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
        state_->waiting = waiting;
        auto* context = new Context{marshal_, state_};
        GstPromise* promise = gst_promise_new_with_change_func(
            [](GstPromise* p, gpointer data) {
                auto* ctx = static_cast<Context*>(data);
                const GstStructure* reply = gst_promise_get_reply(p);
                auto state = ctx->state;
                state->outcome.result = gst_promise_wait(p);
                if (reply) state->outcome.reply.reset(gst_structure_copy(reply));
                ctx->marshal->post([state] {
                    if (auto h = std::exchange(state->waiting, {})) h.resume();
                });
            },
            context, [](gpointer data) { delete static_cast<Context*>(data); });
        start_(promise);
        gst_promise_unref(promise);
    }
    Outcome await_resume() { return std::move(state_->outcome); }

private:
    struct State {
        std::coroutine_handle<> waiting;
        Outcome outcome;
    };
    struct Context {
        MarshalPtr marshal;
        std::shared_ptr<State> state;
    };
    MarshalPtr marshal_;
    std::function<void(GstPromise*)> start_;
    std::shared_ptr<State> state_;
};

}  // namespace pellory::webrtc::gst
