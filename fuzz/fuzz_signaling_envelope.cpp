// The signaling client's frame parser on any text: an accepted frame gives an
// envelope whose payload and statuses are objects, which can be written out.
#include <cstddef>
#include <cstdint>

#include <QString>

#include "fuzz_check.h"
#include "services/signaling/signaling_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto envelope = pellory::parseSignalingFrame(text);
    if (!envelope) return 0;
    if (envelope->payload) {
        FUZZ_CHECK(envelope->payload->is_object());
        (void)pellory::toWireText(*envelope->payload);
    }
    if (envelope->statuses) FUZZ_CHECK(envelope->statuses->is_object());
    if (envelope->iceServers) {
        for (const auto& server : *envelope->iceServers) {
            FUZZ_CHECK(!server.urls.isEmpty());
            (void)server.toJson().dump();
        }
    }
    return 0;
}
