/*
 * Serializes EncodableValue into a tagged binary format and back, and uses it to frame method
 * calls and reply envelopes. Each value is a type byte followed by its payload, sizes use a
 * compact variable-length form, and doubles are padded to an 8-byte offset in the buffer.
 * encodeValue writes by visiting the variant, and Reader walks a borrowed buffer, throwing
 * CodecError on any overrun. decodeValue rebuilds values recursively under a depth limit. The
 * public functions add whole-message rules: a single top-level value, a call as name then
 * arguments, and an envelope led by a flag byte.
 */
#include "embedding/standard_codec.h"

#include <cstring>

namespace pellory::embedding {
namespace {

// Tag bytes on the wire; any byte not listed here is rejected by decodeValue as unknown.
enum Type : std::uint8_t {
    kNull = 0,
    kTrue = 1,
    kFalse = 2,
    kInt32 = 3,
    kInt64 = 4,
    kFloat64 = 6,
    kString = 7,
    kUInt8List = 8,
    kList = 12,
    kMap = 13,
};

// Nesting deeper than this is refused instead of exhausting the stack.
constexpr int kMaxDepth = 256;

template <typename T>
void putLittle(ByteList& out, T value) {
    // The value's in-memory bytes are copied, so the wire order is the host's byte order.
    std::uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    // All our targets are little-endian (x86-64 Linux and Windows).
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

void putSize(ByteList& out, std::size_t size) {
    // Sizes below 254 take one byte, 254 prefixes a 16-bit size and 255 a 32-bit one; for example,
    // 300 is written as 254, 0x2C, 0x01.
    if (size < 254) {
        out.push_back(static_cast<std::uint8_t>(size));
    } else if (size <= 0xFFFF) {
        out.push_back(254);
        putLittle(out, static_cast<std::uint16_t>(size));
    } else {
        // Sizes beyond 32 bits cannot be represented, so encoding stops with CodecError and leaves
        // out partly written.
        if (size > 0xFFFFFFFFu) throw CodecError("value too large to encode");
        out.push_back(255);
        putLittle(out, static_cast<std::uint32_t>(size));
    }
}

// Alignment counts from the start of out, which matches Reader's offset from the start of its data
// when that same buffer is decoded.
void align(ByteList& out, std::size_t alignment) {
    while (out.size() % alignment != 0) out.push_back(0);
}

void encodeValue(const EncodableValue& value, ByteList& out) {
    std::visit(
        [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                out.push_back(kNull);
            } else if constexpr (std::is_same_v<T, bool>) {
                out.push_back(v ? kTrue : kFalse);
            } else if constexpr (std::is_same_v<T, std::int32_t>) {
                out.push_back(kInt32);
                putLittle(out, v);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                out.push_back(kInt64);
                putLittle(out, v);
            } else if constexpr (std::is_same_v<T, double>) {
                out.push_back(kFloat64);
                // Padding follows the tag: a double whose tag lands at offset 0 gets 7 zero bytes,
                // and its value starts at offset 8.
                align(out, 8);
                putLittle(out, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                out.push_back(kString);
                putSize(out, v.size());
                out.insert(out.end(), v.begin(), v.end());
            } else if constexpr (std::is_same_v<T, ByteList>) {
                out.push_back(kUInt8List);
                putSize(out, v.size());
                out.insert(out.end(), v.begin(), v.end());
            } else if constexpr (std::is_same_v<T, EncodableList>) {
                out.push_back(kList);
                putSize(out, v.size());
                // A list is its count followed by each element's encoding, with no end marker.
                for (const auto& item : v) encodeValue(item, out);
            } else if constexpr (std::is_same_v<T, EncodableMap>) {
                out.push_back(kMap);
                putSize(out, v.size());
                // Entries are written in the map's iteration order, key then value.
                for (const auto& [key, item] : v) {
                    encodeValue(key, out);
                    encodeValue(item, out);
                }
            }
        },
        value.variant());
}

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // Whole-message decoders use this to reject trailing bytes.
    bool atEnd() const { return pos_ == size_; }

    std::uint8_t byte() {
        need(1);
        return data_[pos_++];
    }

    template <typename T>
    T little() {
        need(sizeof(T));
        T value;
        // memcpy reads the field without needing data_ + pos_ to be aligned for T.
        std::memcpy(&value, data_ + pos_, sizeof(T));
        pos_ += sizeof(T);
        return value;
    }

    std::size_t size() {
        std::uint8_t first = byte();
        if (first < 254) return first;
        if (first == 254) return little<std::uint16_t>();
        // Any first byte of 255 reads a 32-bit size; nothing checks that the longer forms were
        // needed.
        return little<std::uint32_t>();
    }

    // Skips padding measured from the start of data, failing if the padding runs past the end; the
    // padding bytes are not checked to be zero.
    void align(std::size_t alignment) {
        std::size_t mod = pos_ % alignment;
        if (mod != 0) {
            need(alignment - mod);
            pos_ += alignment - mod;
        }
    }

    const std::uint8_t* take(std::size_t count) {
        need(count);
        const std::uint8_t* start = data_ + pos_;
        pos_ += count;
        return start;
    }

    // Every element takes at least one byte, so a count larger than what is
    // left is malformed; checking it first avoids huge reservations.
    void needAtLeast(std::size_t count) { need(count); }

private:
    void need(std::size_t count) {
        // The check is written as count > size_ - pos_ so it cannot overflow, which holds because
        // pos_ never exceeds size_.
        if (count > size_ - pos_) throw CodecError("message truncated");
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

EncodableValue decodeValue(Reader& in, int depth) {
    // A top-level value has depth 0 and each container adds one. Values up to kMaxDepth are read,
    // and anything deeper throws.
    if (depth > kMaxDepth) throw CodecError("value nested too deeply");
    std::uint8_t type = in.byte();
    switch (type) {
        case kNull:
            return EncodableValue();
        case kTrue:
            return EncodableValue(true);
        case kFalse:
            return EncodableValue(false);
        case kInt32:
            return EncodableValue(in.little<std::int32_t>());
        case kInt64:
            return EncodableValue(in.little<std::int64_t>());
        case kFloat64:
            in.align(8);
            return EncodableValue(in.little<double>());
        case kString: {
            std::size_t n = in.size();
            const std::uint8_t* p = in.take(n);
            // String bytes are copied as they stand; their text encoding is not checked.
            return EncodableValue(std::string(reinterpret_cast<const char*>(p), n));
        }
        case kUInt8List: {
            std::size_t n = in.size();
            const std::uint8_t* p = in.take(n);
            return EncodableValue(ByteList(p, p + n));
        }
        case kList: {
            std::size_t n = in.size();
            // For example, a list claiming 1,000,000 elements with 10 bytes left fails here before
            // reserve allocates.
            in.needAtLeast(n);
            EncodableList list;
            list.reserve(n);
            for (std::size_t i = 0; i < n; ++i) list.push_back(decodeValue(in, depth + 1));
            return EncodableValue(std::move(list));
        }
        case kMap: {
            std::size_t n = in.size();
            in.needAtLeast(n);
            EncodableMap map;
            for (std::size_t i = 0; i < n; ++i) {
                EncodableValue key = decodeValue(in, depth + 1);
                EncodableValue item = decodeValue(in, depth + 1);
                // A duplicate key keeps the later value.
                map.insert_or_assign(std::move(key), std::move(item));
            }
            return EncodableValue(std::move(map));
        }
        default:
            // Bytes not listed in Type, including those in the gaps between its values, end here.
            throw CodecError("unknown value type " + std::to_string(type));
    }
}

std::string decodeString(Reader& in) {
    EncodableValue value = decodeValue(in, 0);
    if (const auto* s = value.getIf<std::string>()) return *s;
    // A null field reads as an empty string, so an error whose message was encoded as null comes
    // back with an empty message.
    if (value.isNull()) return {};
    throw CodecError("expected a string");
}

}  // namespace

namespace standard_codec {

void encodeInto(const EncodableValue& value, ByteList& out) { encodeValue(value, out); }

ByteList encode(const EncodableValue& value) {
    ByteList out;
    encodeValue(value, out);
    return out;
}

EncodableValue decode(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    EncodableValue value = decodeValue(in, 0);
    // decode requires the value to fill the input exactly.
    if (!in.atEnd()) throw CodecError("trailing bytes after value");
    return value;
}

}  // namespace standard_codec

namespace standard_method_codec {

ByteList encodeMethodCall(const MethodCall& call) {
    ByteList out;
    encodeValue(EncodableValue(call.method), out);
    encodeValue(call.arguments, out);
    return out;
}

MethodCall decodeMethodCall(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    EncodableValue name = decodeValue(in, 0);
    const auto* method = name.getIf<std::string>();
    if (!method) throw CodecError("method name is not a string");
    // The arguments value is required; a message that ends right after the name throws as
    // truncated.
    MethodCall call{*method, decodeValue(in, 0)};
    if (!in.atEnd()) throw CodecError("trailing bytes after method call");
    return call;
}

ByteList encodeSuccessEnvelope(const EncodableValue& result) {
    // A success envelope is flag byte 0 followed by the result.
    ByteList out{0};
    encodeValue(result, out);
    return out;
}

ByteList encodeErrorEnvelope(const std::string& code, const std::string& message,
                             const EncodableValue& details) {
    ByteList out{1};
    encodeValue(EncodableValue(code), out);
    // An empty message is sent as null, which decodeString turns back into an empty string.
    encodeValue(message.empty() ? EncodableValue() : EncodableValue(message), out);
    encodeValue(details, out);
    return out;
}

Envelope decodeEnvelope(const std::uint8_t* data, std::size_t size) {
    Envelope envelope;
    // This is checked before a Reader is made, so an empty reply never throws as truncated.
    if (size == 0) return envelope;  // nobody answered: not implemented
    Reader in(data, size);
    std::uint8_t flag = in.byte();
    if (flag == 0) {
        envelope.kind = Envelope::Kind::success;
        envelope.result = decodeValue(in, 0);
    } else if (flag == 1) {
        envelope.kind = Envelope::Kind::error;
        // Code and message each accept either a string or null.
        envelope.code = decodeString(in);
        envelope.message = decodeString(in);
        envelope.details = decodeValue(in, 0);
    } else {
        throw CodecError("unknown reply envelope " + std::to_string(flag));
    }
    if (!in.atEnd()) throw CodecError("trailing bytes after reply");
    return envelope;
}

}  // namespace standard_method_codec

}  // namespace pellory::embedding
