#pragma once

#include <cstdint>
#include <string>

namespace pellory::signal {

// Where Redis is and how to log in. The password comes from a file or the
// environment, never from the command line.
struct RedisEndpoint {
    std::string host;
    std::uint16_t port = 6379;
    int db = 0;
    std::string user;
    std::string password;

    std::string describe() const;  // host:port/db, without credentials
};

// Parses redis://[USER@]HOST[:PORT][/DB] (HOST may be [v6]). Refuses a
// password inside the URL (it would show in the process list) and rediss://,
// which the Redis client library shipped with the system cannot speak.
bool parseRedisUrl(const std::string& url, RedisEndpoint& out, std::string& error);

}  // namespace pellory::signal
