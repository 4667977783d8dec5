#include "redis_cluster.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include <hiredis/hiredis.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "log.h"
#include "secret_hash.h"

namespace pellory::signal {
namespace {

using error_code = boost::system::error_code;

const std::string kDevicePrefix = "pellory:device:";
const std::string kOnlinePrefix = "pellory:online:";
const std::string kNodeChannelPrefix = "pellory:node:";
// Unix milliseconds from which new IDs may be bound. Absent means Redis lost
// its data (or was never used): new bindings wait a grace period while
// every node puts back the bindings of the desks it holds, so that nobody
// can bind a live desk's ID in between. A node finding Redis without it at
// its own first start sets it to 0 (a fresh store needs no wait).
const std::string kBindFromKey = "pellory:bind-from";

// Binds or verifies the ID and takes it for this connection in one step, so
// two nodes can never both decide they own it. The secret's hash is checked
// by the node (Redis has no HMAC); the script only compares the stored hash
// with the one the node verified, and answers "check" with the stored salt
// and hash when the node has not seen them yet. A binding nobody registers
// with for the unused-binding time expires. The node that held the ID
// before is told, so its connection hears "replaced".
const char* const kClaimScript = R"lua(
local stored = redis.call('HGET', KEYS[1], 'hash')
local status = 'ok'
if not stored then
  if ARGV[13] ~= '1' then return {'refused'} end
  local t = redis.call('TIME')
  local nowMs = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
  local from = redis.call('GET', KEYS[3])
  if not from then
    redis.call('SET', KEYS[3], string.format('%.0f', nowMs + tonumber(ARGV[15])))
    return {'recovering'}
  end
  if nowMs < (tonumber(from) or 0) then return {'recovering'} end
  redis.call('HSET', KEYS[1], 'salt', ARGV[9], 'hash', ARGV[10], 'created', ARGV[6])
  status = 'bound'
elseif stored ~= ARGV[8] then
  return {'check', redis.call('HGET', KEYS[1], 'salt'), stored}
end
redis.call('HSET', KEYS[1], 'name', ARGV[4], 'platform', ARGV[5], 'unattended', ARGV[3], 'lastSeen', ARGV[6])
redis.call('EXPIRE', KEYS[1], ARGV[14])
local prev = redis.call('GET', KEYS[2])
redis.call('SET', KEYS[2], ARGV[1] .. '|' .. ARGV[2] .. '|' .. ARGV[3], 'PX', ARGV[7])
if prev then
  local node, serial = string.match(prev, '^([^|]+)|([^|]*)|')
  if node and node ~= ARGV[1] then
    redis.call('PUBLISH', ARGV[11] .. node, cjson.encode({t = 'replaced', id = ARGV[12], serial = serial}))
  end
end
return {status}
)lua";

// Deletes the presence entry only while this connection still holds it.
const char* const kReleaseScript = R"lua(
local v = redis.call('GET', KEYS[1])
if v and string.sub(v, 1, #ARGV[1]) == ARGV[1] then
  redis.call('DEL', KEYS[1])
  if redis.call('EXISTS', KEYS[2]) == 1 then
    redis.call('HSET', KEYS[2], 'lastSeen', ARGV[2])
  end
  return 1
end
return 0
)lua";

// Publishes to the node holding the device, looked up and sent in one step.
const char* const kSendScript = R"lua(
local v = redis.call('GET', KEYS[1])
if not v then return 0 end
local node = string.match(v, '^([^|]+)|')
if not node then return 0 end
return redis.call('PUBLISH', ARGV[1] .. node, ARGV[2])
)lua";

// Keeps this connection's entry alive; puts it back if it expired while
// Redis was out of reach, unless another connection holds the ID now. Puts
// the ID's binding back too when Redis lost it (a restart without
// persistence, a flush, eviction): otherwise anyone could bind a live desk's
// ID to a new secret. A binding to another secret is never touched: -1.
// Answers 2 when the binding was put back.
const char* const kRefreshScript = R"lua(
local stored = redis.call('HGET', KEYS[2], 'hash')
local restored = 0
if not stored then
  if redis.call('EXISTS', KEYS[3]) == 0 then
    local t = redis.call('TIME')
    local nowMs = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
    redis.call('SET', KEYS[3], string.format('%.0f', nowMs + tonumber(ARGV[10])))
  end
  redis.call('HSET', KEYS[2], 'salt', ARGV[3], 'hash', ARGV[4], 'created', ARGV[8],
             'name', ARGV[5], 'platform', ARGV[6], 'unattended', ARGV[7], 'lastSeen', ARGV[8])
  redis.call('EXPIRE', KEYS[2], ARGV[9])
  restored = 1
elseif stored ~= ARGV[4] then
  return -1
end
local v = redis.call('GET', KEYS[1])
if not v then
  redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
  return 1 + restored
end
if v == ARGV[1] then
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
  return 1 + restored
end
return restored * 2
)lua";

std::string toHex(const unsigned char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

std::string toHex(const std::vector<unsigned char>& bytes) {
    return toHex(bytes.data(), bytes.size());
}

bool fromHex(std::string_view text, std::vector<unsigned char>& out) {
    if (text.size() % 2) return false;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = value(text[i]), lo = value(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return true;
}

// Redis names a loaded script by the SHA-1 of its text.
std::string scriptSha(const char* script) {
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(script), std::strlen(script), digest.data());
    return toHex(digest.data(), digest.size());
}

const std::string& claimSha() {
    static const std::string sha = scriptSha(kClaimScript);
    return sha;
}
const std::string& releaseSha() {
    static const std::string sha = scriptSha(kReleaseScript);
    return sha;
}
const std::string& sendSha() {
    static const std::string sha = scriptSha(kSendScript);
    return sha;
}
const std::string& refreshSha() {
    static const std::string sha = scriptSha(kRefreshScript);
    return sha;
}

std::string randomNodeId() {
    std::array<unsigned char, 8> bytes{};
    RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
    return toHex(bytes.data(), bytes.size());
}

std::string unixNowText() {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
}

std::string_view replyText(const redisReply* r) {
    if (!r || (r->type != REDIS_REPLY_STRING && r->type != REDIS_REPLY_STATUS)) return {};
    return {r->str, r->len};
}

void logReplyError(const char* what, const redisReply* r) {
    if (r && r->type == REDIS_REPLY_ERROR)
        logWarn(std::string("Redis ") + what + " failed: " + std::string(r->str, r->len));
}

}  // namespace

RedisCluster::RedisCluster(boost::asio::io_context& io, RedisEndpoint endpoint,
                           std::chrono::milliseconds presenceTtl, std::chrono::seconds keepUnused,
                           ClusterInbox& inbox)
    : inbox_(inbox),
      ttl_(presenceTtl),
      keepUnused_(keepUnused),
      nodeId_(randomNodeId()),
      commands_(io, endpoint, "command"),
      subscriber_(io, endpoint, "subscriber"),
      refresh_(io) {
    // Loaded again on every (re)connect, ahead of any command that runs them.
    commands_.setGreeting({{"SCRIPT", "LOAD", kClaimScript},
                           {"SCRIPT", "LOAD", kReleaseScript},
                           {"SCRIPT", "LOAD", kSendScript},
                           {"SCRIPT", "LOAD", kRefreshScript}},
                          nullptr);
    // Desks are put back (after an outage) once both connections are up, so
    // that other nodes see them only when messages can reach them.
    commands_.setOnUp([this] {
        // Ahead of every claim this node sends: a store this node meets at
        // its start is trusted as it is.
        if (!started_) commands_.command({"SET", kBindFromKey, "0", "NX"});
        started_ = true;
        if (available()) refreshAll();
    });
    subscriber_.setOnUp([this] {
        if (available()) refreshAll();
    });
    subscriber_.setGreeting({{"SUBSCRIBE", kNodeChannelPrefix + nodeId_}}, [this](redisReply* r) {
        if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 3) return;
        if (replyText(r->element[0]) != "message") return;
        inbox_.clusterMessage(replyText(r->element[2]));
    });
}

RedisCluster::~RedisCluster() { stop(); }

void RedisCluster::start() {
    stopped_ = false;
    commands_.start();
    subscriber_.start();
    scheduleRefresh();
}

void RedisCluster::stop() {
    stopped_ = true;
    refresh_.cancel();
    subscriber_.stop();
    commands_.stop();
}

std::string RedisCluster::onlineValue(std::uint64_t serial, bool unattended) const {
    return nodeId_ + "|" + std::to_string(serial) + "|" + (unattended ? "1" : "0");
}

void RedisCluster::claim(const ClaimRequest& request, std::function<void(ClaimOutcome)> done) {
    const SecretHash fresh = hashNewSecret(request.secret);
    attemptClaim(std::make_shared<const ClaimRequest>(request), Binding{},
                 std::make_shared<const std::pair<std::string, std::string>>(toHex(fresh.salt),
                                                                             toHex(fresh.digest)),
                 0, std::move(done));
}

void RedisCluster::attemptClaim(std::shared_ptr<const ClaimRequest> request, Binding expected,
                                std::shared_ptr<const std::pair<std::string, std::string>> fresh,
                                int attempt, std::function<void(ClaimOutcome)> done) {
    const ClaimRequest& q = *request;
    commands_.command(
        {"EVALSHA",
         claimSha(),
         "3",
         kDevicePrefix + q.deviceId,
         kOnlinePrefix + q.deviceId,
         kBindFromKey,
         nodeId_,
         std::to_string(q.serial),
         q.unattendedEnabled ? "1" : "0",
         q.name,
         q.platform,
         unixNowText(),
         std::to_string(ttl_.count()),
         expected.hash,
         fresh->first,
         fresh->second,
         kNodeChannelPrefix,
         q.deviceId,
         q.mayBind ? "1" : "0",
         std::to_string(keepUnused_.count()),
         std::to_string(bindingGrace().count())},
        [this, request, expected, fresh, attempt, done = std::move(done)](redisReply* r) mutable {
            if (!r || r->type != REDIS_REPLY_ARRAY || r->elements < 1) {
                logReplyError("registration", r);
                return done(ClaimOutcome::failed);
            }
            const auto status = replyText(r->element[0]);
            if (status == "ok") {
                remember(*request, expected);
                return done(ClaimOutcome::owned);
            }
            if (status == "bound") {
                remember(*request, bindingOf(fresh->first, fresh->second));
                return done(ClaimOutcome::bound);
            }
            if (status == "refused") return done(ClaimOutcome::refused);
            if (status == "recovering") {
                logWarn("registration of new ID " + request->deviceId +
                        " refused: Redis lost its data, desks' bindings are being put back");
                return done(ClaimOutcome::failed);
            }
            if (status != "check" || r->elements != 3) return done(ClaimOutcome::failed);
            SecretHash stored;
            const auto storedHash = replyText(r->element[2]);
            if (!fromHex(replyText(r->element[1]), stored.salt) ||
                !fromHex(storedHash, stored.digest)) {
                logWarn("Redis registration record of " + request->deviceId + " is malformed");
                return done(ClaimOutcome::failed);
            }
            if (!secretMatches(stored, request->secret)) return done(ClaimOutcome::mismatch);
            // The secret matches what is stored: claim again, on the
            // condition that the record is still the one just checked.
            if (attempt >= 2 || stopped_) return done(ClaimOutcome::failed);
            attemptClaim(request,
                         bindingOf(std::string(replyText(r->element[1])), std::string(storedHash)),
                         fresh, attempt + 1, std::move(done));
        });
}

void RedisCluster::release(const std::string& deviceId, std::uint64_t serial) {
    commands_.command(
        {"EVALSHA", releaseSha(), "2", kOnlinePrefix + deviceId, kDevicePrefix + deviceId,
         nodeId_ + "|" + std::to_string(serial) + "|", unixNowText()},
        [](redisReply* r) { logReplyError("release", r); });
}

void RedisCluster::presence(const std::vector<std::string>& deviceIds,
                            std::function<void(std::optional<std::vector<RemotePresence>>)> done) {
    std::vector<std::string> args{"MGET"};
    for (const auto& id : deviceIds) args.push_back(kOnlinePrefix + id);
    const std::size_t count = deviceIds.size();
    commands_.command(args, [count, done = std::move(done)](redisReply* r) {
        if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != count) {
            logReplyError("presence query", r);
            return done(std::nullopt);
        }
        std::vector<RemotePresence> out(count);
        for (std::size_t i = 0; i < count; ++i) {
            const auto value = replyText(r->element[i]);
            if (value.empty()) continue;
            out[i].online = true;
            out[i].unattendedEnabled = value.back() == '1';
        }
        done(std::move(out));
    });
}

void RedisCluster::sendToDevice(const std::string& deviceId, const std::string& envelope,
                                std::function<void(bool delivered)> done) {
    commands_.command(
        {"EVALSHA", sendSha(), "1", kOnlinePrefix + deviceId, kNodeChannelPrefix, envelope},
        [done = std::move(done)](redisReply* r) {
            logReplyError("relay", r);
            const bool delivered = r && r->type == REDIS_REPLY_INTEGER && r->integer > 0;
            if (done) done(delivered);
        });
}

void RedisCluster::sendToNode(const std::string& nodeId, const std::string& envelope) {
    commands_.command({"PUBLISH", kNodeChannelPrefix + nodeId, envelope},
                      [](redisReply* r) { logReplyError("publish", r); });
}

RedisCluster::Binding RedisCluster::bindingOf(std::string salt, std::string hash) {
    Binding b;
    b.salt = std::move(salt);
    b.hash = std::move(hash);
    return b;
}

void RedisCluster::remember(const ClaimRequest& request, Binding binding) {
    binding.serial = request.serial;
    binding.name = request.name;
    binding.platform = request.platform;
    bindings_[request.deviceId] = std::move(binding);
}

void RedisCluster::refreshAll() {
    if (!commands_.up()) return;
    const std::string ttl = std::to_string(ttl_.count());
    const std::string grace = std::to_string(bindingGrace().count());
    const std::string now = unixNowText();
    std::unordered_map<std::string, Binding> current;
    for (const auto& device : inbox_.localDevices()) {
        auto known = bindings_.find(device.deviceId);
        // Claimed through this object, so always known; a stale entry (the
        // ID came back on another connection) does not speak for this one.
        if (known == bindings_.end() || known->second.serial != device.serial) continue;
        const Binding& b = current.emplace(device.deviceId, std::move(known->second)).first->second;
        commands_.command(
            {"EVALSHA", refreshSha(), "3", kOnlinePrefix + device.deviceId,
             kDevicePrefix + device.deviceId, kBindFromKey,
             onlineValue(device.serial, device.unattendedEnabled), ttl, b.salt, b.hash, b.name,
             b.platform, device.unattendedEnabled ? "1" : "0", now,
             std::to_string(keepUnused_.count()), grace},
            [this, id = device.deviceId](redisReply* r) {
                logReplyError("presence refresh", r);
                if (!r || r->type != REDIS_REPLY_INTEGER) return;
                if (r->integer >= 2) logWarn("Redis had lost the binding of " + id + "; put back");
                // Said once, not on every refresh.
                if (r->integer >= 0) {
                    conflicts_.erase(id);
                } else if (conflicts_.insert(id).second) {
                    logWarn("Redis binds " + id +
                            " to another secret than its desk here registered with; left as it is");
                }
            });
    }
    // Desks that left are forgotten here too.
    bindings_ = std::move(current);
}

// Every node puts its desks' bindings back at its next refresh (a third of
// the TTL) or, after a Redis restart, as soon as it has reconnected (within
// the reconnect back-off): twice the longer of the two.
std::chrono::milliseconds RedisCluster::bindingGrace() const {
    return 2 * std::max<std::chrono::milliseconds>(ttl_ / 3, kMaxReconnectBackoff);
}

// A third of the TTL: two refreshes may be missed before desks look offline.
void RedisCluster::scheduleRefresh() {
    if (stopped_) return;
    refresh_.expires_after(std::max(ttl_ / 3, std::chrono::milliseconds(50)));
    refresh_.async_wait([this](error_code ec) {
        if (ec) return;
        refreshAll();
        scheduleRefresh();
    });
}

}  // namespace pellory::signal
