#pragma once

#include <QObject>

#include "embedding/embedding_host.h"

namespace pellory::embedding {

// The dispatcher a Qt host program gives its EmbeddingHost: work posted from
// any thread (a plug-in's window message, such as the audio capture's "drain
// the packets") runs later on `context`'s thread, in order. `context` must
// outlive the EmbeddingHost.
EmbeddingHost::Dispatcher mainThreadDispatcher(QObject* context);

}  // namespace pellory::embedding
