/*
 * Adapts the engine's messenger so that replies and incoming messages reach the application on the
 * Qt main thread. Each wrapper calls straight through when it is already on that thread. Otherwise
 * it copies the bytes and posts them to the application object. Every wrapper holds the shared
 * alive_ flag, which the destructor clears so that calls still queued do nothing.
 */
#include "embedding_qt/qt_messenger.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <vector>

namespace pellory::embedding {
namespace {

// With no QCoreApplication there is no main thread to reach, so work runs on the caller's thread.
bool onMainThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void postToMain(std::function<void()> fn) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

}  // namespace

QtMessenger::QtMessenger(BinaryMessenger& engine)
    : engine_(engine), alive_(std::make_shared<bool>(true)) {}

QtMessenger::~QtMessenger() { *alive_ = false; }

void QtMessenger::send(const std::string& channel, const std::uint8_t* data, std::size_t size,
                       BinaryReply reply) {
    BinaryReply mainThreadReply;
    if (reply) {
        mainThreadReply = [reply = std::move(reply), alive = alive_](const std::uint8_t* d,
                                                                     std::size_t n) {
            if (onMainThread()) {
                reply(d, n);
                return;
            }
            // The engine's bytes are copied because the queued call runs after this callback has
            // returned.
            std::vector<std::uint8_t> copy(d, d + n);
            postToMain([reply, alive, copy = std::move(copy)] {
                if (*alive) reply(copy.data(), copy.size());
            });
        };
    }
    engine_.send(channel, data, size, std::move(mainThreadReply));
}

void QtMessenger::setMessageHandler(const std::string& channel, BinaryMessageHandler handler) {
    if (!handler) {
        engine_.setMessageHandler(channel, nullptr);
        return;
    }
    // One heap copy of the handler is shared by the engine's wrapper and every queued call.
    auto shared = std::make_shared<BinaryMessageHandler>(std::move(handler));
    engine_.setMessageHandler(
        channel, [shared, alive = alive_](const std::uint8_t* d, std::size_t n, BinaryReply reply) {
            if (onMainThread()) {
                (*shared)(d, n, std::move(reply));
                return;
            }
            std::vector<std::uint8_t> copy(d, d + n);
            postToMain([shared, alive, copy = std::move(copy), reply = std::move(reply)]() mutable {
                if (*alive) {
                    (*shared)(copy.data(), copy.size(), std::move(reply));
                } else if (reply) {
                    // Even with the adapter gone, an empty reply is sent. The sender reads it as
                    // "not implemented", so the caller does not wait forever.
                    reply(nullptr, 0);
                }
            });
        });
}

}  // namespace pellory::embedding
