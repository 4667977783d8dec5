/*
 * Checks sctpPacketCarriesData, which says whether a raw SCTP packet holds a user-data chunk
 * (types 0 and 64 here), against hand-built packets. Control-only packets, a bare or short header,
 * a null buffer, and chunks whose lengths are zero or run past the end all give false.
 */
#include "link/sctp_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellory::webrtc::link {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An SCTP packet: a 12-byte common header, then chunks (type, flags, 16-bit
// length including the 4-byte header, value padded to 4 bytes).
Bytes packet(const std::vector<std::pair<std::uint8_t, std::size_t>>& chunks) {
    Bytes out(12, 0x11);
    for (auto [type, valueSize] : chunks) {
        const std::size_t length = 4 + valueSize;
        out.push_back(type);
        out.push_back(0x03);
        out.push_back(std::uint8_t(length >> 8));
        out.push_back(std::uint8_t(length & 0xff));
        // Value bytes are zero-filled and rounded up to 4: value 13 gives length 17, padded to 20,
        // so 16 bytes follow the chunk header.
        out.insert(out.end(), (length + 3) / 4 * 4 - 4, 0);
    }
    return out;
}

struct Case {
    std::string name;
    Bytes bytes;
    bool data;
};

TEST(SctpPacket, OnlyPacketsWithUserDataCount) {
    Bytes truncated = packet({{3, 12}, {0, 40}});
    truncated.resize(truncated.size() - 8);  // the DATA chunk claims more than there is
    Bytes zeroLength = packet({{3, 12}});
    // Bytes 14 and 15 are the SACK's length field; zeroing it leaves a chunk that cannot be
    // stepped over, and a 4-byte DATA header claiming 20 bytes is appended after it.
    zeroLength[14] = zeroLength[15] = 0;
    zeroLength.insert(zeroLength.end(), {0, 3, 0, 20});
    const std::vector<Case> cases = {
        {"DATA alone", packet({{0, 1000}}), true},
        {"I-DATA", packet({{64, 100}}), true},
        {"SACK bundled before DATA, odd padding", packet({{3, 13}, {0, 5}}), true},
        {"SACK only", packet({{3, 12}}), false},
        {"HEARTBEAT only", packet({{4, 40}}), false},
        {"HEARTBEAT ACK and SACK", packet({{5, 40}, {3, 12}}), false},
        {"FORWARD TSN", packet({{192, 4}}), false},
        {"common header only", Bytes(12, 0), false},
        {"shorter than a header", Bytes(7, 0), false},
        {"chunk running past the end", truncated, false},
        {"zero-length chunk before DATA", zeroLength, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sctpPacketCarriesData(c.bytes.data(), c.bytes.size()), c.data) << c.name;
    }
    // A null buffer gives false even with a nonzero size.
    EXPECT_FALSE(sctpPacketCarriesData(nullptr, 100));
}

}  // namespace
}  // namespace pellory::webrtc::link
