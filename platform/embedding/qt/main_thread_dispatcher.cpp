/*
 * Turns a QObject into an EmbeddingHost dispatcher that queues each piece of work onto that
 * object's thread.
 */
#include "embedding_qt/main_thread_dispatcher.h"

#include <QMetaObject>

namespace pellory::embedding {

EmbeddingHost::Dispatcher mainThreadDispatcher(QObject* context) {
    return [context](std::function<void()> work) {
        QMetaObject::invokeMethod(
            context, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
    };
}

}  // namespace pellory::embedding
