#pragma once

#include <gst/gst.h>

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <functional>
#include <memory>
#include <vector>

#include "webrtc/gst/gst_handles.h"
#include "webrtc/gst/marshal.h"
#include "webrtc/types.h"

namespace pellory::webrtc::gst {

// `co_await PromiseAwaiter(marshal, pending, start)`: calls `start` with a
// fresh GstPromise and resumes on the owner's thread with the promise's
// reply (a copy, possibly null) once webrtcbin answers it. When the owner
// closes or dies first, `pending.abandonAll()` ends the wait with an
// InvalidStateError instead: the marshal drops the answer then, and a
// caller must never wait for ever.
class PromiseAwaiter {
public:
    struct Outcome {
        GstPromiseResult result = GST_PROMISE_RESULT_PENDING;
        StructurePtr reply;
    };
    struct State {
        std::coroutine_handle<> waiting;  // owner's thread only
        bool abandoned = false;           // owner's thread only
        Outcome outcome;                  // written once, before the resumption is posted
    };

    // The operations of one owner still waiting for webrtcbin (owner's thread).
    class Pending {
    public:
        void add(const std::shared_ptr<State>& state) {
            std::erase_if(states_, [](const std::weak_ptr<State>& w) { return w.expired(); });
            states_.push_back(state);
        }
        // Ends every waiting operation. The waiters resume from the event
        // loop, not from inside close() or a destructor, whose callers do not
        // expect their own continuations to run there.
        void abandonAll() {
            auto states = std::move(states_);
            states_.clear();
            for (const auto& weak : states) {
                auto state = weak.lock();
                if (!state) continue;
                state->abandoned = true;
                if (!state->waiting) continue;
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [state] {
                        if (auto h = std::exchange(state->waiting, {})) h.resume();
                    },
                    Qt::QueuedConnection);
            }
        }

    private:
        std::vector<std::weak_ptr<State>> states_;
    };

    PromiseAwaiter(MarshalPtr marshal, Pending& pending, std::function<void(GstPromise*)> start)
        : marshal_(std::move(marshal)),
          start_(std::move(start)),
          state_(std::make_shared<State>()) {
        pending.add(state_);
    }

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
    // Abandoned: the owner may be gone, so nothing after the co_await may run.
    Outcome await_resume() {
        if (state_->abandoned) {
            throw WebRtcError(QStringLiteral("InvalidStateError"),
                              QStringLiteral("peer connection is closed"));
        }
        return std::move(state_->outcome);
    }

private:
    struct Context {
        MarshalPtr marshal;
        std::shared_ptr<State> state;
    };
    MarshalPtr marshal_;
    std::function<void(GstPromise*)> start_;
    std::shared_ptr<State> state_;
};

}  // namespace pellory::webrtc::gst
