/*
 * Turns the server's argument list and environment into a ServerConfig, an error message or a help
 * request. parseCommandLine walks the arguments once, accepting both --name value and
 * --name=value. It hands each value to a setter from a table, which writes into the config or into
 * local holding strings; a setter returning false ends the parse. Checks that span options run
 * afterwards: pairing of the TLS certificate and key, TURN and Redis passwords taken from a file,
 * a flag or the environment, the mix of TURN credentials, and the default database path.
 */
#include "command_line.h"

#include <charconv>
#include <fstream>
#include <functional>
#include <sstream>

namespace pellory::signal {
namespace {

// A missing key and a key set to the empty string both give an empty result, and callers treat
// them alike.
std::string envOr(const std::map<std::string, std::string>& env, const std::string& key) {
    auto it = env.find(key);
    return it == env.end() ? std::string() : it->second;
}

template <class T>
bool parseNumber(const std::string& text, T& out) {
    // The whole text must be a number: "80x", " 80" and "+80" fail, as does a value outside T's
    // range, which from_chars reports through ec.
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

bool parsePositive(const std::string& text, double& out) {
    std::istringstream in(text);
    double v = 0;
    in >> v;
    // Leading whitespace is skipped by >>, but anything left after the number keeps eof from being
    // reached, so "2.5" passes while "2.5 " and "2x" fail. !(v > 0) also rejects zero, negatives
    // and NaN.
    if (!in || !in.eof() || !(v > 0)) return false;
    out = v;
    return true;
}

// "host:port" or "[v6]:port".
bool parseListen(const std::string& text, std::string& host, std::uint16_t& port) {
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // For "[::1]:8787" close is 4, the host becomes ::1 and the port text 8787. A bracket not
        // followed directly by a colon, as in "[::1]" or "[::1]8787", fails.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    unsigned value = 0;
    // An empty host fails, as in ":80"; the port may be anything from 0 to 65535.
    if (host.empty() || !parseNumber(portText, value) || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

bool readSecretFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return true;
}

// rfind starting at position 0 can only match at the very start, so this tests for a prefix
// without scanning the whole string.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::string defaultDbPath(const std::map<std::string, std::string>& env) {
    std::string base = envOr(env, "XDG_STATE_HOME");
    if (base.empty()) {
        const std::string home = envOr(env, "HOME");
        // With neither variable set the result is ./.local/state/Pellory/signal.db; with
        // XDG_STATE_HOME=/s it is /s/Pellory/signal.db.
        base = (home.empty() ? std::string(".") : home) + "/.local/state";
    }
    return base + "/Pellory/signal.db";
}

std::string helpText() {
    return R"(Usage: pellory-signal [options]

Signaling server for Pellory desks: registration, presence and relaying of
session set-up messages over WebSocket (path /ws). GET /healthz answers 200.

  --listen HOST:PORT        address to listen on (default 127.0.0.1:8787)
  --db PATH                 registration database (default
                            $XDG_STATE_HOME/Pellory/signal.db or
                            ~/.local/state/Pellory/signal.db; created 0600)
  --tls-cert FILE           PEM certificate chain: serve wss:// and https://
  --tls-key FILE            PEM private key for --tls-cert
  --stun-url URL            STUN server announced to desks (repeatable)
  --turn-url URL            TURN server announced to desks (repeatable)
  --turn-user NAME          static TURN user name
  --turn-password-file FILE static TURN password, read from FILE
                            (or set PELLORY_TURN_PASSWORD)
  --turn-password PASS      static TURN password (visible to other local
                            users in the process list; prefer the above)
  --turn-secret-file FILE   shared secret for time-limited TURN credentials
                            (TURN REST scheme; or set PELLORY_TURN_SECRET)
  --turn-ttl SECONDS        lifetime of time-limited credentials (default 86400)
  --redis redis://HOST:PORT[/DB]
                            run as one node of several sharing this Redis
                            (registrations, presence and relaying); without
                            it the node stands alone with --db
  --redis-password-file FILE
                            Redis password, read from FILE (or set
                            PELLORY_REDIS_PASSWORD); a user name goes in the
                            URL: redis://USER@HOST:PORT
  --presence-ttl-ms MS      with --redis: how long a vanished node's desks
                            still look online [30000]
  --drain-timeout-ms MS     with --redis: on SIGTERM, how long desks get to
                            leave before the node stops [10000]
  --log-level LEVEL         debug, info (default), warn, error or quiet
  --quiet                   same as --log-level quiet
  --help                    show this text

Limits (defaults in brackets):
  --max-connections N       [200000]
  --conn-rate R             new connections per second per address [10]
  --conn-burst N            connection burst per address [40]
  --msg-rate R              messages per second per connection [50]
  --msg-burst N             message burst per connection [200]
  --send-queue-bytes N      unsent bytes per connection before it is dropped [1048576]
  --register-fail-limit N   failed registrations per ID and address before a lockout [5]
  --register-lockout-ms MS  first lockout, doubling up to 15 minutes [60000]
  --handshake-timeout-ms MS [10000]
  --register-timeout-ms MS  [10000]
  --idle-timeout-ms MS      [45000]
  --presence-ids-per-minute N  distinct IDs one connection may ask about per minute [1000]
  --new-ids-per-hour N      new device IDs bound per address per hour [60]
  --expire-unused-days N    forget a device ID not registered for N days [365]
  --connect-burst N         connect requests from one desk to one desk at once [5]
  --connect-interval-ms MS  then one per MS for that pair [5000]
  --connect-burst-per-desk N  connect requests from one desk to any desks at once [20]
  --connect-interval-per-desk-ms MS  then one per MS [2000]
)";
}

CommandLineResult parseCommandLine(const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env) {
    CommandLineResult result;
    ServerConfig config;
    std::string turnPasswordFile, turnSecretFile, turnPasswordFlag;
    std::string redisUrl, redisPasswordFile, redisUrlError;
    bool turnPasswordGiven = false;

    // Returns a copy of result with error set, so each error site can simply return fail(...).
    auto fail = [&](std::string message) {
        result.error = std::move(message);
        return result;
    };

    // Options taking a value, each with its setter (false = bad value).
    using Setter = std::function<bool(const std::string&)>;
    // Accepts any positive int, so it serves counts as well as millisecond fields; 0, negatives
    // and non-numbers are refused.
    auto intMs = [](int& field) {
        return Setter([&field](const std::string& v) {
            int n = 0;
            if (!parseNumber(v, n) || n <= 0) return false;
            field = n;
            return true;
        });
    };
    // Zero is refused; a negative value already fails in from_chars for the unsigned size_t.
    auto sizeValue = [](std::size_t& field) {
        return Setter([&field](const std::string& v) {
            std::size_t n = 0;
            if (!parseNumber(v, n) || n == 0) return false;
            field = n;
            return true;
        });
    };
    // The field is written only on success, since parsePositive leaves out untouched when it
    // fails.
    auto rate = [](double& field) {
        return Setter([&field](const std::string& v) { return parsePositive(v, field); });
    };
    Limits& lim = config.limits;
    const std::map<std::string, Setter> valued = {
        {"--listen",
         [&](const std::string& v) {
             return parseListen(v, config.listenHost, config.listenPort);
         }},
        {"--db",
         [&](const std::string& v) {
             config.dbPath = v;
             return !v.empty();
         }},
        {"--tls-cert",
         [&](const std::string& v) {
             config.tlsCertFile = v;
             return !v.empty();
         }},
        {"--tls-key",
         [&](const std::string& v) {
             config.tlsKeyFile = v;
             return !v.empty();
         }},
        {"--stun-url",
         [&](const std::string& v) {
             // Stored before the scheme check. A bad URL still ends the whole parse, so the stored
             // entry never reaches a result.
             config.stunUrls.push_back(v);
             return startsWith(v, "stun:") || startsWith(v, "stuns:");
         }},
        {"--turn-url",
         [&](const std::string& v) {
             config.turn.urls.push_back(v);
             return startsWith(v, "turn:") || startsWith(v, "turns:");
         }},
        {"--turn-user",
         [&](const std::string& v) {
             config.turn.username = v;
             return !v.empty();
         }},
        {"--turn-password-file",
         [&](const std::string& v) {
             turnPasswordFile = v;
             return !v.empty();
         }},
        {"--turn-password",
         [&](const std::string& v) {
             turnPasswordFlag = v;
             turnPasswordGiven = true;
             // turnPasswordGiven tells the flag apart from the environment fallback below.
             return !v.empty();
         }},
        {"--turn-secret-file",
         [&](const std::string& v) {
             turnSecretFile = v;
             return !v.empty();
         }},
        {"--turn-ttl",
         [&](const std::string& v) {
             std::int64_t n = 0;
             if (!parseNumber(v, n) || n <= 0) return false;
             config.turn.credentialTtlSeconds = n;
             return true;
         }},
        {"--redis",
         [&](const std::string& v) {
             redisUrl = v;
             // parseRedisUrl may leave a reason in redisUrlError, which the error message then
             // carries.
             return parseRedisUrl(v, config.cluster.redis, redisUrlError);
         }},
        {"--redis-password-file",
         [&](const std::string& v) {
             redisPasswordFile = v;
             return !v.empty();
         }},
        {"--presence-ttl-ms", intMs(config.cluster.presenceTtlMs)},
        {"--drain-timeout-ms", intMs(config.cluster.drainTimeoutMs)},
        {"--log-level",
         [&](const std::string& v) {
             // Names must match exactly, in lower case.
             static const std::map<std::string, LogLevel> levels = {{"debug", LogLevel::debug},
                                                                    {"info", LogLevel::info},
                                                                    {"warn", LogLevel::warn},
                                                                    {"error", LogLevel::error},
                                                                    {"quiet", LogLevel::quiet}};
             auto it = levels.find(v);
             if (it == levels.end()) return false;
             config.logLevel = it->second;
             return true;
         }},
        {"--max-connections", sizeValue(lim.maxConnections)},
        {"--conn-rate", rate(lim.connectionsPerSecondPerIp)},
        {"--conn-burst", rate(lim.connectionBurstPerIp)},
        {"--msg-rate", rate(lim.messagesPerSecond)},
        {"--msg-burst", rate(lim.messageBurst)},
        {"--send-queue-bytes", sizeValue(lim.sendQueueBytes)},
        {"--register-fail-limit", intMs(lim.registerFailuresBeforeLockout)},
        {"--register-lockout-ms", intMs(lim.registerLockoutMs)},
        {"--handshake-timeout-ms", intMs(lim.handshakeTimeoutMs)},
        {"--register-timeout-ms", intMs(lim.registerTimeoutMs)},
        {"--idle-timeout-ms", intMs(lim.idleTimeoutMs)},
        {"--presence-ids-per-minute", sizeValue(lim.presenceIdsPerMinute)},
        {"--new-ids-per-hour", intMs(lim.newBindingsPerHourPerIp)},
        {"--expire-unused-days", intMs(lim.unusedBindingDays)},
        {"--connect-burst", intMs(lim.connectBurstPerPair)},
        {"--connect-interval-ms", intMs(lim.connectIntervalMsPerPair)},
        {"--connect-burst-per-desk", intMs(lim.connectBurstPerRequester)},
        {"--connect-interval-per-desk-ms", intMs(lim.connectIntervalMsPerRequester)},
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        if (const auto eq = name.find('='); startsWith(name, "--") && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name == "--help" || name == "-h") {
            // Help wins over everything after it, but an error in an earlier argument has already
            // returned.
            result.helpRequested = true;
            return result;
        }
        // --quiet takes no value; "--quiet=x" falls through to the table, which lacks it, and
        // fails as an unknown option.
        if (name == "--quiet" && !value) {
            config.logLevel = LogLevel::quiet;
            continue;
        }
        auto it = valued.find(name);
        // Names are matched exactly, so abbreviations and single-dash forms other than -h are
        // unknown.
        if (it == valued.end()) return fail("unknown option " + name);
        if (!value) {
            if (i + 1 >= args.size()) return fail(name + " needs a value");
            // The next argument is taken as the value even when it looks like an option, so "--db
            // --quiet" sets the database path to --quiet.
            value = args[++i];
        }
        // Never echo a value back: it may be a password.
        if (!it->second(*value)) {
            if (name == "--redis" && !redisUrlError.empty())
                return fail("invalid value for --redis: " + redisUrlError);
            return fail("invalid value for " + name);
        }
    }

    // Either both TLS files are given or neither is.
    if (config.tlsCertFile.empty() != config.tlsKeyFile.empty())
        return fail("--tls-cert and --tls-key go together");

    TurnConfig& turn = config.turn;
    // Password precedence: the file, then --turn-password, then PELLORY_TURN_PASSWORD.
    if (!turnPasswordFile.empty()) {
        // A file that cannot be opened is an error. An empty file yields an empty password, which
        // the checks below treat as no password.
        if (!readSecretFile(turnPasswordFile, turn.password))
            return fail("cannot read --turn-password-file");
    } else if (turnPasswordGiven) {
        turn.password = turnPasswordFlag;
    } else {
        turn.password = envOr(env, "PELLORY_TURN_PASSWORD");
    }
    if (!turnSecretFile.empty()) {
        if (!readSecretFile(turnSecretFile, turn.sharedSecret))
            return fail("cannot read --turn-secret-file");
    } else {
        turn.sharedSecret = envOr(env, "PELLORY_TURN_SECRET");
    }
    // Static credentials count as given once either half is set, so the two checks below catch a
    // lone user or a lone password.
    const bool staticCreds = !turn.username.empty() || !turn.password.empty();
    if (staticCreds && !turn.sharedSecret.empty())
        return fail("use either a static TURN user and password or a TURN shared secret, not both");
    if (staticCreds && (turn.username.empty() || turn.password.empty()))
        return fail("a static TURN user needs a password and the other way round");
    // TURN URLs with no credentials at all are refused; STUN URLs are not checked here.
    if (!turn.urls.empty() && !staticCreds && turn.sharedSecret.empty())
        return fail(
            "--turn-url needs credentials: --turn-user with a password, or a shared secret");

    // The Redis password is read only with --redis: from the file if given, else from
    // PELLORY_REDIS_PASSWORD.
    if (!redisUrl.empty()) {
        RedisEndpoint& redis = config.cluster.redis;
        if (!redisPasswordFile.empty()) {
            if (!readSecretFile(redisPasswordFile, redis.password))
                return fail("cannot read --redis-password-file");
        } else {
            redis.password = envOr(env, "PELLORY_REDIS_PASSWORD");
        }
    } else if (!redisPasswordFile.empty()) {
        return fail("--redis-password-file needs --redis");
    }

    // An explicit --db never ends up empty, since its setter refuses an empty value.
    if (config.dbPath.empty()) config.dbPath = defaultDbPath(env);
    // Only a parse that passes every check reaches this assignment.
    result.config = std::move(config);
    return result;
}

}  // namespace pellory::signal
