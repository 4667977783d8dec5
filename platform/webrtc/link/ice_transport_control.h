#pragma once

#include <QString>

#include <vector>

#include "link/ice_credentials.h"

namespace pellory::webrtc::link {

// What an ICE restart needs from the transport under a peer connection, which
// webrtcbin itself does not do: restart the ICE stream in use, and list the
// local candidates to send again (a restarted stream gathers no new ones).
class IceTransportControl {
public:
    virtual ~IceTransportControl() = default;

    // Restarts the stream that carries the session: forgets the remote
    // credentials and candidates and starts over with the credentials of the
    // next local description. False when there is no stream to restart.
    virtual bool restartIce() = 0;
    // Every local candidate of that stream, as "candidate:..." without "a=".
    virtual std::vector<QString> localCandidates() = 0;
    // Runs the connectivity checks of that stream again from the start, with
    // the credentials both sides use now (the peer's are `remote`) and the
    // candidates known: ICE gives up on pairs whose checks went unanswered
    // and never tries them again by itself. Nothing is negotiated; the peer
    // answers the new checks as before. False when there is nothing to check.
    virtual bool recheck(const IceCredentials& remote) = 0;
};

}  // namespace pellory::webrtc::link
