/*
 * Carries client connections from TCP accept to close: it admits sockets, spends a message budget
 * on each frame, parses JSON and dispatches on "type" to registration, presence queries or
 * relaying between registered devices. All handlers share the set of open connections, the
 * deviceId-to-connection map and each connection's PeerState, where relayed sessions are recorded
 * so a lost device's peers can be told. The transport is expected to call admitConnection at
 * accept, opened after the handshake, the receive methods per frame and closed once. In cluster
 * mode, registration and any presence or relay target not found locally go to the cross-node
 * handlers instead of the SQLite store.
 */
#include "hub.h"

#include <algorithm>
#include <memory>

#include "ice_config.h"
#include "jsonscan/json_nesting.h"
#include "log.h"
#include "wire_rules.h"

namespace pellory::signal {
namespace {

// Byte caps for the client-supplied name and platform, applied before they are kept in PeerState
// and copied into every message relayed from this device.
constexpr std::size_t kMaxNameBytes = 128;
constexpr std::size_t kMaxPlatformBytes = 32;

// Returns a pointer into `message`, valid only while it lives; null for an absent or non-string
// member, so a numeric "type" or "deviceId" counts as missing.
const std::string* stringMember(const Hub::Json& message, const char* key) {
    auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

// Wall-clock Unix seconds, unlike now_, which is a steady clock; store timestamps, the expiry
// cutoff and iceServersFor take this value.
std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Turns minimum intervals into refill rates; e.g. 250 ms gives 4.0 per second, and std::max makes
// 0 or a negative interval give 1000.0 instead of dividing by zero.
ConnectRequestLimiter::Rates connectRates(const Limits& limits) {
    const auto perSecond = [](int intervalMs) { return 1000.0 / std::max(1, intervalMs); };
    return {double(limits.connectBurstPerPair), perSecond(limits.connectIntervalMsPerPair),
            double(limits.connectBurstPerRequester),
            perSecond(limits.connectIntervalMsPerRequester)};
}

// Log label such as "#7 <address> id <deviceId>"; the ID part appears only once registered.
std::string describe(const Connection& c) {
    std::string out = "#" + std::to_string(c.serial()) + " " + c.remoteAddress();
    if (!c.peer.deviceId.empty()) out += " id " + c.peer.deviceId;
    return out;
}

}  // namespace

// Single-node mode; without an injected clock now_ reads steady_clock, so the limiters and windows
// can be driven by a fake time.
Hub::Hub(const ServerConfig& config, RegistrationStore& store, Now now)
    : config_(config),
      store_(&store),
      now_(now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); })),
      connectionRate_(config.limits.connectionsPerSecondPerIp, config.limits.connectionBurstPerIp),
      registerFailures_(config.limits.registerFailuresBeforeLockout,
                        std::chrono::milliseconds(config.limits.registerLockoutMs)),
      connectRequests_(connectRates(config.limits)) {}

// Leaves store_ null, so attachCluster must run before any registration: handleRegister calls
// store_ whenever cluster_ is null.
Hub::Hub(const ServerConfig& config, Now now)
    : config_(config),
      now_(now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); })),
      connectionRate_(config.limits.connectionsPerSecondPerIp, config.limits.connectionBurstPerIp),
      registerFailures_(config.limits.registerFailuresBeforeLockout,
                        std::chrono::milliseconds(config.limits.registerLockoutMs)),
      connectRequests_(connectRates(config.limits)) {}

// The serial check rejects a different connection that happens to occupy the same address, and a
// closing connection also counts as not live; const_cast is needed only because the set holds
// non-const pointers.
bool Hub::isLive(const Connection* c, std::uint64_t serial) const {
    return connections_.count(const_cast<Connection*>(c)) && c->serial() == serial &&
           !c->peer.closing;
}

// The first call always runs, later ones at most hourly; e.g. unusedBindingDays 90 gives a cutoff
// 7,776,000 seconds before now.
void Hub::expireUnusedBindings() {
    const SteadyTime now = now_();
    if (!store_ || (expiredOnce_ && now - lastExpiry_ < std::chrono::hours(1))) return;
    expiredOnce_ = true;
    lastExpiry_ = now;
    const std::int64_t cutoff =
        unixNow() - std::int64_t(config_.limits.unusedBindingDays) * 24 * 3600;
    const int removed = store_->expireUnusedSince(cutoff);
    if (removed > 0) logInfo("expired " + std::to_string(removed) + " unused device IDs");
}

// transports_ counts sockets from transportStarted on, so connections still in the handshake count
// toward maxConnections.
bool Hub::admitConnection(const std::string& address) {
    if (transports_ >= config_.limits.maxConnections) {
        logWarn("refused connection from " + address + ": server full");
        return false;
    }
    if (!connectionRate_.allow(address, now_())) {
        logWarn("refused connection from " + address + ": connection rate limit");
        return false;
    }
    return true;
}

// The budget is seeded from messageBurst and the handshake time, so each connection starts its
// rate limit afresh.
void Hub::opened(Connection& c) {
    c.peer.messageBudget = TokenBucket(config_.limits.messageBurst, now_());
    connections_.insert(&c);
    logInfo("connect " + describe(c));
}

// erase returning zero makes a second call a no-op; closing is set after unregister, and from then
// on send() drops anything meant for this connection.
void Hub::closed(Connection& c) {
    if (!connections_.erase(&c)) return;
    const bool registered = isRegistered(c);
    if (registered) unregister(c);
    c.peer.closing = true;
    logInfo("disconnect " + describe(c));
}

// Connections stay in connections_ until closed() runs for each; draining_ is not set, so that
// later unregister still sends session_end to peers.
void Hub::closeAll() {
    for (Connection* c : connections_) {
        c->peer.closing = true;
        c->close(CloseCode::goingAway);
    }
}

// draining_ is set before any close so that, when closed() later unregisters each connection, the
// early return in unregister suppresses session_end.
void Hub::drain() {
    draining_ = true;
    for (Connection* c : connections_) {
        c->peer.closing = true;
        c->close(CloseCode::serviceRestart);
    }
}

// The replace handler substitutes invalid UTF-8 instead of throwing, so a bad client string cannot
// abort the dump.
void Hub::send(Connection& c, const Json& message) {
    if (c.peer.closing) return;
    c.send(std::make_shared<const std::string>(
        message.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

// The session ID, when given, lets the client match the error to the session it concerns.
void Hub::sendError(Connection& c, std::string_view error, const std::string* sessionId) {
    Json message = {{"type", "error"}, {"error", error}};
    if (sessionId) message["sessionId"] = *sessionId;
    send(c, message);
}

// Every frame, text or binary, spends from the connection's message budget;
// a connection over it is told why and closed.
bool Hub::admitFrame(Connection& c) {
    // Frames on a closing connection are dropped without spending budget.
    if (c.peer.closing) return false;
    if (c.peer.messageBudget.take(config_.limits.messagesPerSecond, config_.limits.messageBurst,
                                  now_())) {
        return true;
    }
    // The error goes out before closing is set, because send() discards everything afterwards.
    logWarn("message rate limit, dropping " + describe(c));
    sendError(c, "rate_limited");
    c.peer.closing = true;
    c.close(CloseCode::policyViolation);
    return false;
}

void Hub::binaryReceived(Connection& c) {
    if (!admitFrame(c)) return;
    sendError(c, "binary_not_supported");
}

void Hub::textReceived(Connection& c, std::string_view text) {
    if (!admitFrame(c)) return;
    // Depth is checked on the raw text before parsing, so the parser never sees nesting beyond
    // maxJsonDepth.
    if (!jsonNestingWithin(text, config_.limits.maxJsonDepth)) {
        sendError(c, "too_deep");
        return;
    }
    // With exceptions disabled, malformed input yields a discarded value rather than throwing.
    Json message = Json::parse(text, nullptr, false);
    if (message.is_discarded()) {
        sendError(c, "invalid_json");
        return;
    }
    const std::string* type = message.is_object() ? stringMember(message, "type") : nullptr;
    if (!type) {
        sendError(c, "invalid_message");
        return;
    }
    if (*type == "ping") {
        send(c, {{"type", "pong"}});
    } else if (*type == "register") {
        handleRegister(c, message);
    } else if (*type == "presence_query") {
        handlePresence(c, message);
    } else if (isRelayType(*type)) {
        handleRelay(c, *type, message);
    } else {
        sendError(c, "unknown_type");
    }
}

// Checks run in order: device ID format, secret format, then the lockout, so malformed requests
// never count as failures.
void Hub::handleRegister(Connection& c, const Json& message) {
    const std::string* deviceId = stringMember(message, "deviceId");
    if (!deviceId || !isValidDeviceId(*deviceId)) {
        sendError(c, "invalid_device_id");
        return;
    }
    const std::string* secretText = stringMember(message, "secret");
    if (!secretText || !isValidSecret(*secretText)) {
        sendError(c, "invalid_secret");
        return;
    }
    // Failures are keyed by ID and address together, so repeated wrong secrets from one address
    // lock out only that pair.
    const std::string throttleKey = *deviceId + "@" + c.remoteAddress();
    if (registerFailures_.locked(throttleKey, now_())) {
        logWarn("registration of " + *deviceId + " from " + c.remoteAddress() +
                " refused: too many failures");
        sendError(c, "rate_limited");
        return;
    }
    RegisterRequest request;
    request.deviceId = *deviceId;
    // Stored and compared in lower case, so the same secret sent in different letter case
    // verifies.
    request.secret = toLowerAscii(*secretText);
    const std::string* name = stringMember(message, "name");
    const std::string* platform = stringMember(message, "platform");
    request.name = name ? truncateUtf8(*name, kMaxNameBytes) : std::string();
    request.platform = platform ? truncateUtf8(*platform, kMaxPlatformBytes) : std::string();
    // Only a JSON boolean true enables it; "true" or 1 count as false.
    auto unattended = message.find("unattendedEnabled");
    request.unattendedEnabled =
        unattended != message.end() && unattended->is_boolean() && unattended->get<bool>();
    request.throttleKey = throttleKey;
    if (cluster_) return claimInCluster(c, std::move(request));
    expireUnusedBindings();
    // The store is told whether a new ID may be bound; e.g. with a limit of 5 and 5 bindings
    // recorded from this address in the last hour, mayBind is false.
    const bool mayBind =
        newBindings_.count(c.remoteAddress(), now_()) < config_.limits.newBindingsPerHourPerIp;
    finishRegister(c, request,
                   store_->bindOrVerify(request.deviceId, request.secret, mayBind, unixNow()));
}

void Hub::finishRegister(Connection& c, const RegisterRequest& request,
                         RegistrationStore::Outcome outcome) {
    const std::string* deviceId = &request.deviceId;
    const std::string& throttleKey = request.throttleKey;
    // Only mismatch counts toward the lockout; refused and failed leave the failure record
    // untouched, and only bound records a new binding.
    switch (outcome) {
        case RegistrationStore::Outcome::mismatch:
            registerFailures_.recordFailure(throttleKey, now_());
            logWarn("registration of " + *deviceId + " from " + describe(c) + ": id_owned");
            sendError(c, "id_owned");
            return;
        case RegistrationStore::Outcome::refused:
            logWarn("registration of new ID " + *deviceId + " from " + c.remoteAddress() +
                    " refused: too many new IDs from this address");
            sendError(c, "rate_limited");
            return;
        case RegistrationStore::Outcome::failed:
            sendError(c, "server_error");
            return;
        case RegistrationStore::Outcome::bound:
            newBindings_.record(c.remoteAddress(), now_());
            break;
        case RegistrationStore::Outcome::verified:
            break;
    }
    // Any accepted outcome clears the failure record for this ID and address.
    registerFailures_.recordSuccess(throttleKey);

    // A connection that switches to another ID leaves the old one first.
    if (isRegistered(c) && c.peer.deviceId != *deviceId) unregister(c);

    auto existing = byDeviceId_.find(*deviceId);
    if (existing != byDeviceId_.end() && existing->second != &c) {
        // The device came back on a new connection: the old one hears
        // "replaced" and goes. Its sessions carry over, since the device
        // itself is still reachable.
        Connection& old = *existing->second;
        logInfo("replaced " + describe(old) + " by #" + std::to_string(c.serial()));
        send(old, {{"type", "replaced"}});
        old.peer.closing = true;
        old.close(CloseCode::goingAway);
        // Clearing the old deviceId makes closed(old) skip unregister, so the carried-over
        // sessions' peers get no session_end.
        for (auto& link : old.peer.sessions) c.peer.sessions.push_back(std::move(link));
        old.peer.sessions.clear();
        old.peer.deviceId.clear();
        byDeviceId_.erase(existing);
    }
    // Computed after a possible switch-away unregister; re-registering the same ID on the same
    // connection only updates name, platform and flag, is not logged, and still gets a
    // "registered" reply.
    const bool first = !isRegistered(c);
    c.peer.deviceId = *deviceId;
    byDeviceId_[*deviceId] = &c;
    c.peer.name = request.name;
    c.peer.platform = request.platform;
    c.peer.unattendedEnabled = request.unattendedEnabled;
    if (first) logInfo("register " + describe(c));
    send(c, {{"type", "registered"}, {"iceServers", iceServersFor(config_, *deviceId, unixNow())}});
}

void Hub::handlePresence(Connection& c, const Json& message) {
    // Registration is required before any presence query.
    if (!isRegistered(c)) {
        sendError(c, "not_registered");
        return;
    }
    auto ids = message.find("deviceIds");
    if (ids == message.end() || !ids->is_array()) {
        sendError(c, "invalid_message");
        return;
    }
    if (ids->size() > config_.limits.maxPresenceIds) {
        sendError(c, "too_many_ids");
        return;
    }
    // A budget of distinct IDs per minute; asking again about the same IDs
    // (a desk polling its saved desks) costs nothing.
    const SteadyTime now = now_();
    // presenceMinute starts at the epoch, so the first query always opens a window; it resets on
    // the first query a minute or more after the window began.
    if (now - c.peer.presenceMinute >= std::chrono::minutes(1)) {
        c.peer.presenceIds.clear();
        c.peer.presenceMinute = now;
    }
    std::unordered_set<std::string> fresh;
    for (const auto& item : *ids) {
        if (!item.is_string()) continue;
        const auto& id = item.get_ref<const std::string&>();
        // fresh is a set, so an ID repeated in one query is charged once; invalid and non-string
        // items are neither charged nor answered.
        if (isValidDeviceId(id) && !c.peer.presenceIds.contains(id)) fresh.insert(id);
    }
    // All-or-nothing: e.g. limit 20 with 15 used and 8 new IDs gives 23, so the query is refused
    // and none of the 8 are counted.
    if (c.peer.presenceIds.size() + fresh.size() > config_.limits.presenceIdsPerMinute) {
        logWarn("presence query from " + describe(c) + " refused: too many distinct IDs");
        sendError(c, "rate_limited");
        return;
    }
    c.peer.presenceIds.merge(fresh);
    Json statuses = Json::object();
    std::vector<std::string> elsewhere;  // not here: maybe on another node
    for (const auto& item : *ids) {
        if (!item.is_string()) continue;
        const auto& id = item.get_ref<const std::string&>();
        if (!isValidDeviceId(id)) continue;
        auto it = byDeviceId_.find(id);
        // A closing connection reports offline, and unattendedEnabled is only ever true for an
        // online device.
        const bool online = it != byDeviceId_.end() && !it->second->peer.closing;
        statuses[id] = {{"online", online},
                        {"unattendedEnabled", online && it->second->peer.unattendedEnabled}};
        if (!online && cluster_) elsewhere.push_back(id);
    }
    if (!elsewhere.empty())
        return presenceAcrossNodes(c, std::move(statuses), std::move(elsewhere));
    send(c, {{"type", "presence_result"}, {"statuses", std::move(statuses)}});
}

// The session ID is validated before registration, so even not_registered can carry it back.
void Hub::handleRelay(Connection& c, const std::string& type, const Json& message) {
    const std::string* sessionId = stringMember(message, "sessionId");
    if (!sessionId || !isValidSessionId(*sessionId)) {
        sendError(c, "invalid_session_id");
        return;
    }
    if (!isRegistered(c)) {
        sendError(c, "not_registered", sessionId);
        return;
    }
    const std::string* targetId = stringMember(message, "targetId");
    // The connect_request limit applies only when a valid target is named.
    if (type == "connect_request" && targetId && isValidDeviceId(*targetId) &&
        !admitConnectRequest(c, *targetId, *sessionId))
        return;
    auto target = targetId ? byDeviceId_.find(*targetId) : byDeviceId_.end();
    // In cluster mode an unknown valid target is handed to other nodes; a local target that is
    // closing still gets peer_offline.
    if (target == byDeviceId_.end() && cluster_ && targetId && isValidDeviceId(*targetId))
        return relayAcrossNodes(c, type, *sessionId, *targetId,
                                relayedMessage(c, type, *sessionId, message));
    if (target == byDeviceId_.end() || target->second->peer.closing) {
        logInfo("relay " + type + " from " + c.peer.deviceId + ": target " +
                (targetId && isValidDeviceId(*targetId) ? *targetId : std::string("(invalid)")) +
                " offline");
        send(c, {{"type", "peer_offline"}, {"sessionId", *sessionId}});
        return;
    }
    Connection& to = *target->second;

    send(to, relayedMessage(c, type, *sessionId, message));

    // session_end drops the link on both sides; any other relay type records it on both, so
    // unregister can later notify the surviving side.
    if (type == "session_end") {
        forgetSession(c, *sessionId);
        forgetSession(to, *sessionId);
    } else {
        rememberSession(c, *sessionId, to.peer.deviceId);
        rememberSession(to, *sessionId, c.peer.deviceId);
    }
}

bool Hub::admitConnectRequest(Connection& c, const std::string& targetId,
                              const std::string& sessionId) {
    // An empty result admits; otherwise it holds how long the sender should wait.
    const auto retryAfter = connectRequests_.admit(c.peer.deviceId, targetId, now_());
    if (!retryAfter) return true;
    logWarn("connect_request from " + describe(c) + " to " + targetId +
            " refused: too many connect requests");
    send(c, {{"type", "error"},
             {"error", "rate_limited"},
             {"sessionId", sessionId},
             {"reason", "too_many_connect_requests"},
             {"retryAfterMs", retryAfter->count()}});
    return false;
}

// Built from scratch: the sender's identity comes from its registration, and
// nothing else the sender put in the object is passed on.
Hub::Json Hub::relayedMessage(const Connection& c, const std::string& type,
                              const std::string& sessionId, const Json& message) {
    // name and platform come from the sender's registration; payload passes only as an object or
    // string and is dropped otherwise.
    Json out = {{"type", type}, {"sessionId", sessionId}, {"fromId", c.peer.deviceId}};
    if (!c.peer.name.empty()) out["name"] = c.peer.name;
    if (!c.peer.platform.empty()) out["platform"] = c.peer.platform;
    if (auto payload = message.find("payload");
        payload != message.end() && (payload->is_object() || payload->is_string()))
        out["payload"] = *payload;
    return out;
}

// A repeated session-peer pair is ignored; at maxSessionsPerConnection the oldest link is evicted,
// e.g. with 8 the ninth distinct session drops the first.
void Hub::rememberSession(Connection& c, const std::string& sessionId, const std::string& peerId) {
    auto& sessions = c.peer.sessions;
    for (const auto& link : sessions)
        if (link.sessionId == sessionId && link.peerId == peerId) return;
    if (sessions.size() >= config_.limits.maxSessionsPerConnection)
        sessions.erase(sessions.begin());
    sessions.push_back({sessionId, peerId});
}

void Hub::forgetSession(Connection& c, const std::string& sessionId) {
    auto& sessions = c.peer.sessions;
    sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                  [&](const SessionLink& l) { return l.sessionId == sessionId; }),
                   sessions.end());
    // Releases the vector's capacity once it is empty.
    if (sessions.empty()) sessions.shrink_to_fit();
}

void Hub::unregister(Connection& c) {
    auto it = byDeviceId_.find(c.peer.deviceId);
    // Erased only if the entry points at c, so a connection that was replaced cannot remove its
    // successor.
    if (it != byDeviceId_.end() && it->second == &c) byDeviceId_.erase(it);
    // deviceId and sessions are moved out first, so c counts as unregistered while peers are
    // notified; name and platform stay for the notice.
    const std::string deviceId = std::move(c.peer.deviceId);
    c.peer.deviceId.clear();
    auto sessions = std::move(c.peer.sessions);
    c.peer.sessions.clear();
    // The serial lets the cluster release only the claim this connection holds.
    if (cluster_) cluster_->release(deviceId, c.serial());
    // A draining node's desks come back on another node: their sessions,
    // which run peer to peer, go on.
    if (draining_) return;
    for (const auto& link : sessions) {
        Json end = {{"type", "session_end"}, {"sessionId", link.sessionId}, {"fromId", deviceId}};
        if (!c.peer.name.empty()) end["name"] = c.peer.name;
        if (!c.peer.platform.empty()) end["platform"] = c.peer.platform;
        end["payload"] = {{"reason", "peer_disconnected"}};
        // A peer not connected here is reached through other nodes in cluster mode; in single-node
        // mode it gets no notice.
        auto peer = byDeviceId_.find(link.peerId);
        if (peer == byDeviceId_.end()) {
            if (cluster_) sessionEndAcrossNodes(link.peerId, end);
            continue;
        }
        Connection& other = *peer->second;
        forgetSession(other, link.sessionId);
        send(other, end);
    }
}

}  // namespace pellory::signal
