#pragma once

#include <cstddef>
#include <cstdint>

namespace pellory::webrtc::link {

// Whether an SCTP packet (common header and chunks, as the SCTP encoder hands
// it to DTLS) carries user data: a DATA or I-DATA chunk. Packets that carry
// only control chunks (SACK, HEARTBEAT, ...) are never worth sending again:
// a stale heartbeat would even skew the peer's round-trip estimate.
bool sctpPacketCarriesData(const std::uint8_t* packet, std::size_t size);

}  // namespace pellory::webrtc::link
