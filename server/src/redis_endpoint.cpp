#include "redis_endpoint.h"

#include <charconv>

namespace pellory::signal {
namespace {

// Succeeds only when from_chars consumes the whole text, so "63x" or " 6" fail instead of parsing
// a prefix. Empty text fails, and a value outside T's range fails with result_out_of_range.
template <class T>
bool parseNumber(std::string_view text, T& out) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

}  // namespace

std::string RedisEndpoint::describe() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/" + std::to_string(db);
}

bool parseRedisUrl(const std::string& url, RedisEndpoint& out, std::string& error) {
    constexpr std::string_view plain = "redis://";
    if (url.rfind("rediss://", 0) == 0) {
        error =
            "rediss:// (TLS) is not supported by this build's Redis client; reach Redis over a "
            "private network or a TLS tunnel and use redis://";
        return false;
    }
    if (url.rfind(plain, 0) != 0) {
        error = "the Redis address must look like redis://HOST:PORT[/DB]";
        return false;
    }
    std::string_view rest(url);
    rest.remove_prefix(plain.size());
    RedisEndpoint e;
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view user = rest.substr(0, at);
        if (user.find(':') != std::string_view::npos) {
            error =
                "put the Redis password in --redis-password-file or PELLORY_REDIS_PASSWORD, not "
                "in the URL";
            return false;
        }
        e.user = std::string(user);
        rest.remove_prefix(at + 1);
    }
    std::string_view dbText;
    // The first '/' ends the host part, and everything after it is the database text; a second
    // slash there makes parseNumber fail.
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        dbText = rest.substr(slash + 1);
        rest = rest.substr(0, slash);
    }
    std::string_view portText;
    // For [::1]:6380 the host becomes ::1 and portText becomes 6380; text after ']' must be empty
    // or start with ':'.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) {
            error = "unclosed [ in the Redis address";
            return false;
        }
        e.host = std::string(rest.substr(1, close - 1));
        const auto after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                error = "invalid Redis address";
                return false;
            }
            portText = after.substr(1);
        }
    } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        e.host = std::string(rest.substr(0, colon));
        portText = rest.substr(colon + 1);
    } else {
        e.host = std::string(rest);
    }
    unsigned port = 6379;
    if (e.host.empty() || (!portText.empty() && !parseNumber(portText, port)) || port == 0 ||
        port > 65535) {
        error = "invalid Redis host or port";
        return false;
    }
    e.port = static_cast<std::uint16_t>(port);
    if (!dbText.empty() && (!parseNumber(dbText, e.db) || e.db < 0)) {
        error = "invalid Redis database number";
        return false;
    }
    // out is replaced only on full success, so a failed parse leaves the caller's endpoint
    // untouched.
    out = std::move(e);
    return true;
}

}  // namespace pellory::signal
