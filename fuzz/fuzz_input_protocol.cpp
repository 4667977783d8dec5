// tryDecode, then every member the host (input) and either side (control)
// reads: the session engine reads input and control messages only through
// these readers. Typed values that were read must survive encode -> decode.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "fuzz_check.h"
#include "services/wire/input_protocol.h"
#include "services/wire/json_members.h"

using pellory::InputProtocol;

namespace {

// Re-encodes key, mouse-move and type-text messages and decodes them again. Other message kinds
// are not round-tripped.
void checkInputRoundTrip(const pellory::HostInputMessage& message) {
    if (const auto* key = std::get_if<pellory::KeyEventMessage>(&message)) {
        pellory::KeyEventArgs args;
        args.key = key->key;
        args.code = key->hid;
        args.character = key->character;
        args.down = key->down;
        args.shift = key->shift;
        args.ctrl = key->ctrl;
        args.alt = key->alt;
        args.meta = key->meta;
        const auto text = InputProtocol::encodeKeyEvent(args);
        const auto again = InputProtocol::tryDecode(text);
        FUZZ_CHECK(again);
        const auto read = InputProtocol::readHostInput(*again);
        FUZZ_CHECK(read && std::holds_alternative<pellory::KeyEventMessage>(*read));
        const auto& k = std::get<pellory::KeyEventMessage>(*read);
        // Text that was read from valid JSON is valid UTF-8 and survives.
        FUZZ_CHECK(k.key == key->key && k.hid == key->hid && k.character == key->character);
        FUZZ_CHECK(k.down == key->down && k.shift == key->shift && k.ctrl == key->ctrl &&
                   k.alt == key->alt && k.meta == key->meta);
    } else if (const auto* move = std::get_if<pellory::MouseMoveMessage>(&message)) {
        // A missing display encodes as 0.
        const auto text =
            InputProtocol::encodeMouseMove(move->display.value_or(0), 1, move->x, move->y);
        const auto again = InputProtocol::tryDecode(text);
        FUZZ_CHECK(again);
        const auto read = InputProtocol::readHostInput(*again);
        FUZZ_CHECK(read && std::holds_alternative<pellory::MouseMoveMessage>(*read));
        const auto& m = std::get<pellory::MouseMoveMessage>(*read);
        // The encoder rounds coordinates, so the read value is compared with roundCoord of the
        // original. The range check confirms that the values that come back lie in 0–1.
        FUZZ_CHECK(m.x == InputProtocol::roundCoord(move->x));
        FUZZ_CHECK(m.y == InputProtocol::roundCoord(move->y));
        FUZZ_CHECK(m.x >= 0.0 && m.x <= 1.0 && m.y >= 0.0 && m.y <= 1.0);
    } else if (const auto* text = std::get_if<pellory::TypeTextMessage>(&message)) {
        // Checked only at JSON level: the "text" member must equal the original string.
        const auto again = InputProtocol::tryDecode(InputProtocol::encodeTypeText(text->text));
        FUZZ_CHECK(again && (*again)["text"] == text->text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto decoded = InputProtocol::tryDecode(text);
    if (!decoded) return 0;
    FUZZ_CHECK(decoded->is_object());
    // Whatever was accepted can be written out again (logging, forwarding).
    (void)decoded->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // Readers throw ProtocolError on malformed members, so a rejection is not a failure; only
    // FUZZ_CHECK and crashes are. The input and control readers are tried on the same object
    // independently.
    try {
        if (const auto input = InputProtocol::readHostInput(*decoded)) checkInputRoundTrip(*input);
    } catch (const pellory::ProtocolError&) {
    }
    try {
        if (const auto control = InputProtocol::readControlMessage(*decoded)) {
            // Only monitor lists are re-encoded, and only their monitors are compared after
            // reading back.
            if (const auto* list = std::get_if<pellory::MonitorListMessage>(&*control)) {
                const auto again = InputProtocol::tryDecode(
                    InputProtocol::encodeMonitorList(list->monitors, list->active));
                FUZZ_CHECK(again);
                const auto read = InputProtocol::readControlMessage(*again);
                FUZZ_CHECK(read &&
                           std::get<pellory::MonitorListMessage>(*read).monitors == list->monitors);
            }
        }
    } catch (const pellory::ProtocolError&) {
    }
    return 0;
}
