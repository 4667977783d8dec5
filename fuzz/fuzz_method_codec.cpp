// The host-services channel's standard codec on any bytes: a value, a method
// call or a reply envelope either decodes or is refused with CodecError, and
// whatever decodes encodes to bytes that decode to the same encoding.
#include <cstddef>
#include <cstdint>

#include "embedding/standard_codec.h"
#include "fuzz_check.h"

using namespace pellory::embedding;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const EncodableValue value = standard_codec::decode(data, size);
        const ByteList once = standard_codec::encode(value);
        const ByteList twice = standard_codec::encode(standard_codec::decode(once));
        FUZZ_CHECK(once == twice);
    } catch (const CodecError&) {
    }
    try {
        const MethodCall call = standard_method_codec::decodeMethodCall(data, size);
        const ByteList once = standard_method_codec::encodeMethodCall(call);
        const MethodCall again = standard_method_codec::decodeMethodCall(once.data(), once.size());
        FUZZ_CHECK(again.method == call.method);
        FUZZ_CHECK(standard_method_codec::encodeMethodCall(again) == once);
    } catch (const CodecError&) {
    }
    try {
        (void)standard_method_codec::decodeEnvelope(data, size);
    } catch (const CodecError&) {
    }
    return 0;
}
