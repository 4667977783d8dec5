#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pellory::signal {

// What the server keeps of a device secret: a random salt and
// HMAC-SHA256(salt, secret). Device secrets are 256 random bits, so a slow
// hash would add nothing; the salt keeps equal secrets from matching across
// records and the secret itself is never stored.
struct SecretHash {
    std::vector<unsigned char> salt;
    std::vector<unsigned char> digest;
};

SecretHash hashNewSecret(std::string_view secret);
bool secretMatches(const SecretHash& stored, std::string_view secret);

}  // namespace pellory::signal
