/*
 * Scans an SCTP packet's chunks for a DATA or I-DATA chunk. It starts after the 12-byte common
 * header, reads each chunk's big-endian length, and steps over the chunk with its 4-byte padding,
 * treating a length that does not fit as malformed.
 */
#include "link/sctp_packet.h"

namespace pellory::webrtc::link {

namespace {
constexpr std::size_t kCommonHeader = 12;
constexpr std::size_t kChunkHeader = 4;
constexpr std::uint8_t kData = 0;
constexpr std::uint8_t kIData = 64;
}  // namespace

bool sctpPacketCarriesData(const std::uint8_t* packet, std::size_t size) {
    if (!packet || size < kCommonHeader + kChunkHeader) return false;
    std::size_t at = kCommonHeader;
    while (at + kChunkHeader <= size) {
        const std::uint8_t type = packet[at];
        const std::size_t length = (std::size_t(packet[at + 2]) << 8) | packet[at + 3];
        if (length < kChunkHeader || length > size - at) return false;  // malformed
        if (type == kData || type == kIData) return true;
        // A chunk at 12 with length 16 moves the scan to 28. One with length 13 also moves it to
        // 28.
        at += (length + 3) & ~std::size_t(3);  // chunks are padded to 4 bytes
    }
    return false;
}

}  // namespace pellory::webrtc::link
