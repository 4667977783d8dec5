#pragma once

namespace pellory::webrtc::link {

// What prompt recovery of the reliable channels needs from the transport
// under them. While the path is dead, SCTP doubles its retransmission timeout
// after every attempt (up to a minute), so once the path is back its next
// attempt may still be many seconds away while nothing else moves: new data
// waits behind the unacknowledged data, and the congestion window allows no
// more than the one retransmission. Sending the latest data packet again now
// lets the peer acknowledge it, which opens the window at once.
class SctpRetransmitControl {
public:
    virtual ~SctpRetransmitControl() = default;

    // Starts remembering the latest packets that carried data (once the
    // association is up; calling it again does no harm).
    virtual void watch() = 0;
    // Sends those packets again now. To the peer they are duplicates, which
    // SCTP takes in its stride (it acknowledges and discards them).
    virtual void retransmitNow() = 0;
};

}  // namespace pellory::webrtc::link
