#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "embedding/encodable_value.h"

namespace pellory::embedding {

// Thrown when bytes do not hold a well-formed encoded value.
class CodecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The standard binary message codec: a type byte per value, sizes as one
// byte (< 254), 254 + uint16 or 255 + uint32, integers and doubles
// little-endian, doubles aligned to 8 bytes from the start of the message.
namespace standard_codec {

ByteList encode(const EncodableValue& value);
void encodeInto(const EncodableValue& value, ByteList& out);
// Decodes exactly one value that fills the whole buffer.
EncodableValue decode(const std::uint8_t* data, std::size_t size);
inline EncodableValue decode(const ByteList& bytes) { return decode(bytes.data(), bytes.size()); }

}  // namespace standard_codec

struct MethodCall {
    std::string method;
    EncodableValue arguments;
};

// The standard method codec on top of the message codec. A call is the
// method name followed by its arguments. A reply envelope is 0 + result for
// success, 1 + code + message + details for an error; an empty reply means
// that nobody implements the method.
namespace standard_method_codec {

ByteList encodeMethodCall(const MethodCall& call);
MethodCall decodeMethodCall(const std::uint8_t* data, std::size_t size);

ByteList encodeSuccessEnvelope(const EncodableValue& result);
ByteList encodeErrorEnvelope(const std::string& code, const std::string& message,
                             const EncodableValue& details);

struct Envelope {
    enum class Kind { success, error, notImplemented };
    Kind kind = Kind::notImplemented;
    EncodableValue result;   // success
    std::string code;        // error
    std::string message;     // error (empty when the message was null)
    EncodableValue details;  // error
};
Envelope decodeEnvelope(const std::uint8_t* data, std::size_t size);

}  // namespace standard_method_codec

}  // namespace pellory::embedding
