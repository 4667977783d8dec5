// The hub's side of running as one node of several: registrations go through
// the shared store, and messages for desks on other nodes travel as
// envelopes, a one-line JSON header and, for relays, the finished message
// after a newline (passed on as it is, never parsed again):
//   {"t":"relay","to":ID,"from":ID,"node":N,"sid":S,"type":T}\n{...}
//   {"t":"offline","to":ID,"sid":S}          the relay found no desk
//   {"t":"replaced","id":ID,"serial":"K"}     the ID was taken elsewhere
#include <string>

#include "hub.h"
#include "log.h"
#include "wire_rules.h"

namespace pellory::signal {
namespace {

// Returns the string stored under key, or null when the key is missing or holds anything but a
// string; the pointer points into object and lives only as long as it does.
const std::string* member(const Hub::Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

// Accepts 1 to 64 lowercase hex characters, so "a1b2" passes and "A1" or "" fail; used before a
// node ID from an envelope becomes part of a channel name.
bool isNodeId(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (char ch : id)
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
    return true;
}

// Compact one-line output (indent -1), with invalid UTF-8 replaced instead of throwing; the single
// line is what lets clusterMessage split header from body at the first newline.
std::string dump(const Hub::Json& json) {
    return json.dump(-1, ' ', false, Hub::Json::error_handler_t::replace);
}

// The store's "owned" becomes "verified"; failed, and any value not listed, ends as failed.
RegistrationStore::Outcome asStoreOutcome(ClaimOutcome outcome) {
    switch (outcome) {
        case ClaimOutcome::bound:
            return RegistrationStore::Outcome::bound;
        case ClaimOutcome::owned:
            return RegistrationStore::Outcome::verified;
        case ClaimOutcome::refused:
            return RegistrationStore::Outcome::refused;
        case ClaimOutcome::mismatch:
            return RegistrationStore::Outcome::mismatch;
        case ClaimOutcome::failed:
            break;
    }
    return RegistrationStore::Outcome::failed;
}

}  // namespace

// Refuses at once with server_error when the store is unreachable; otherwise it hands the claim to
// the store and resumes in the callback. mayBind only reads the per-address count of new bindings,
// so with a limit of 3 an address that already has 3 in the current window sends "0" and cannot
// bind a fresh ID.
void Hub::claimInCluster(Connection& c, RegisterRequest request) {
    if (!cluster_->available()) {
        logWarn("registration of " + request.deviceId + " from #" + std::to_string(c.serial()) +
                " refused: Redis unreachable");
        sendError(c, "server_error");
        return;
    }
    ClaimRequest claim;
    claim.deviceId = request.deviceId;
    claim.secret = request.secret;
    claim.name = request.name;
    claim.platform = request.platform;
    claim.unattendedEnabled = request.unattendedEnabled;
    claim.serial = c.serial();
    claim.mayBind =
        newBindings_.count(c.remoteAddress(), now_()) < config_.limits.newBindingsPerHourPerIp;
    // The raw connection pointer is paired with its serial so that the callback can tell whether
    // that same connection is still live before touching it.
    cluster_->claim(claim, [this, conn = &c, serial = c.serial(),
                            request = std::move(request)](ClaimOutcome outcome) {
        if (!isLive(conn, serial)) {
            // Gone while the store answered: give back what was taken.
            if (outcome == ClaimOutcome::owned || outcome == ClaimOutcome::bound)
                cluster_->release(request.deviceId, serial);
            return;
        }
        // Reached only while the requesting connection is still live.
        finishRegister(*conn, request, asStoreOutcome(outcome));
    });
}

// Session bookkeeping is updated before anything is sent. The offline lambda undoes it and tells
// the sender peer_offline, both when the store is unavailable and when no node took the relay.
void Hub::relayAcrossNodes(Connection& c, const std::string& type, const std::string& sessionId,
                           const std::string& targetId, const Json& out) {
    auto offline = [this, type, sessionId, targetId](Connection& from) {
        logInfo("relay " + type + " from " + from.peer.deviceId + ": target " + targetId +
                " offline");
        forgetSession(from, sessionId);
        send(from, {{"type", "peer_offline"}, {"sessionId", sessionId}});
    };
    if (type == "session_end")
        forgetSession(c, sessionId);
    else
        rememberSession(c, sessionId, targetId);
    if (!cluster_->available()) return offline(c);
    const Json envelope = {{"t", "relay"},
                           {"to", targetId},
                           {"from", c.peer.deviceId},
                           {"node", cluster_->nodeId()},
                           {"sid", sessionId},
                           {"type", type}};
    // Header, newline, then the already serialised message; delivered is false when no node holds
    // the target's presence entry or the publish reached no subscriber.
    cluster_->sendToDevice(targetId, dump(envelope) + "\n" + dump(out),
                           [this, conn = &c, serial = c.serial(), offline](bool delivered) {
                               // A delivered relay, or a sender that has gone, needs no answer.
                               if (delivered || !isLive(conn, serial)) return;
                               offline(*conn);
                           });
}

// statuses arrives filled in by the caller; remote results only add online entries on top. When
// the store is unavailable or the query fails (an empty result), the caller's statuses are sent
// unchanged. The loop relies on the result holding one entry per ID, in the same order as ids.
void Hub::presenceAcrossNodes(Connection& c, Json statuses, std::vector<std::string> ids) {
    if (!cluster_->available()) {
        send(c, {{"type", "presence_result"}, {"statuses", std::move(statuses)}});
        return;
    }
    cluster_->presence(ids, [this, conn = &c, serial = c.serial(), ids,
                             statuses = std::move(statuses)](auto result) mutable {
        if (!isLive(conn, serial)) return;
        if (result) {
            for (std::size_t i = 0; i < ids.size(); ++i) {
                const RemotePresence& p = (*result)[i];
                if (p.online)
                    statuses[ids[i]] = {{"online", true},
                                        {"unattendedEnabled", p.unattendedEnabled}};
            }
        }
        send(*conn, {{"type", "presence_result"}, {"statuses", std::move(statuses)}});
    });
}

// Sent without a callback, so an undelivered session_end is dropped; missing fromId or sessionId
// fields become empty strings.
void Hub::sessionEndAcrossNodes(const std::string& peerId, const Json& end) {
    if (!cluster_->available()) return;
    const Json envelope = {{"t", "relay"},
                           {"to", peerId},
                           {"from", end.value("fromId", std::string())},
                           {"node", cluster_->nodeId()},
                           {"sid", end.value("sessionId", std::string())},
                           {"type", "session_end"}};
    cluster_->sendToDevice(peerId, dump(envelope) + "\n" + dump(end), nullptr);
}

void Hub::clusterMessage(std::string_view text) {
    // A dumped JSON line holds no raw newline: the first one ends the header.
    const auto newline = text.find('\n');
    const std::string_view body =
        newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    // Parsing with exceptions off yields a discarded value on bad input, which is not an object,
    // so malformed envelopes are dropped; an unknown "t" is ignored as well.
    const Json envelope = Json::parse(text.substr(0, newline), nullptr, false);
    if (!envelope.is_object()) return;
    const std::string* kind = member(envelope, "t");
    if (!kind) return;
    if (*kind == "relay")
        remoteRelay(envelope, body);
    else if (*kind == "offline")
        remoteOffline(envelope);
    else if (*kind == "replaced")
        remoteReplaced(envelope);
}

// The body is passed on byte for byte; only the header is checked, and a relay with any header
// field missing or an empty body is dropped.
void Hub::remoteRelay(const Json& envelope, std::string_view message) {
    const std::string* to = member(envelope, "to");
    const std::string* from = member(envelope, "from");
    const std::string* node = member(envelope, "node");
    const std::string* sessionId = member(envelope, "sid");
    const std::string* type = member(envelope, "type");
    if (!to || !from || !node || !sessionId || !type || message.empty()) return;
    auto target = byDeviceId_.find(*to);
    // No reply is sent for session_end, and none for a node ID that fails isNodeId, so a malformed
    // node field never reaches a channel name.
    if (target == byDeviceId_.end() || target->second->peer.closing) {
        // Left this node since the sender's node looked it up.
        if (*type != "session_end" && isNodeId(*node))
            cluster_->sendToNode(*node,
                                 dump({{"t", "offline"}, {"to", *from}, {"sid", *sessionId}}));
        return;
    }
    Connection& c = *target->second;
    // Built and serialised by the sending node from its desk's registration.
    c.send(std::make_shared<const std::string>(message));
    // Mirrors the sending node's bookkeeping, with the session remembered against the sender's ID.
    if (*type == "session_end")
        forgetSession(c, *sessionId);
    else
        rememberSession(c, *sessionId, *from);
}

// to here is the original sender, whose relay found no desk on the target's node.
void Hub::remoteOffline(const Json& envelope) {
    const std::string* to = member(envelope, "to");
    const std::string* sessionId = member(envelope, "sid");
    if (!to || !sessionId) return;
    auto it = byDeviceId_.find(*to);
    if (it == byDeviceId_.end()) return;
    Connection& c = *it->second;
    forgetSession(c, *sessionId);
    send(c, {{"type", "peer_offline"}, {"sessionId", *sessionId}});
}

void Hub::remoteReplaced(const Json& envelope) {
    const std::string* id = member(envelope, "id");
    const std::string* serial = member(envelope, "serial");
    if (!id || !serial) return;
    auto it = byDeviceId_.find(*id);
    // Acts only when the serial matches the connection registered here now; a later local
    // connection under the same ID, with a different serial, is left alone.
    if (it == byDeviceId_.end() || std::to_string(it->second->serial()) != *serial) return;
    // The device registered on another node: this connection hears
    // "replaced" and goes. The ID is no longer this node's to release, and
    // its peers hear no session_end, since the device is still reachable.
    Connection& old = *it->second;
    logInfo("replaced #" + std::to_string(old.serial()) + " id " + *id + " from another node");
    send(old, {{"type", "replaced"}});
    // Marking it closing first keeps localDevices and remoteRelay from treating it as live while
    // it shuts down.
    old.peer.closing = true;
    old.close(CloseCode::goingAway);
    old.peer.sessions.clear();
    old.peer.deviceId.clear();
    byDeviceId_.erase(it);
}

// A snapshot of the desks registered here, minus any that are closing, so their presence entries
// are no longer renewed.
std::vector<LocalDevice> Hub::localDevices() const {
    std::vector<LocalDevice> out;
    out.reserve(byDeviceId_.size());
    for (const auto& [id, c] : byDeviceId_)
        if (!c->peer.closing) out.push_back({id, c->serial(), c->peer.unattendedEnabled});
    return out;
}

}  // namespace pellory::signal
