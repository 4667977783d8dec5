#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace pellory::signal {

// Which device secret owns which device ID, in an SQLite database (WAL mode,
// file mode 0600). Only a salted hash of each secret is stored.
class RegistrationStore {
public:
    enum class Outcome {
        bound,     // first registration of the ID: now owned by this secret
        verified,  // the ID was already owned by this secret
        mismatch,  // the ID belongs to another secret
        refused,   // a new ID, but no new binding was allowed
        failed,    // database error (logged)
    };

    // Opens or creates the database, creating its folder (0700) when missing.
    // Returns null and sets error on failure.
    static std::unique_ptr<RegistrationStore> open(const std::string& path, std::string& error);
    ~RegistrationStore();
    RegistrationStore(const RegistrationStore&) = delete;
    RegistrationStore& operator=(const RegistrationStore&) = delete;

    // deviceId and secret must already be valid; secret in lower case.
    // A new ID is bound only when `mayBind`; `now` is Unix seconds. A
    // verified binding is marked used (at most once a day, to spare writes).
    Outcome bindOrVerify(const std::string& deviceId, std::string_view secret, bool mayBind,
                         std::int64_t now);
    // Removes the bindings not used since `cutoff` (Unix seconds); returns
    // how many went, or -1 on a database error (logged).
    int expireUnusedSince(std::int64_t cutoff);

private:
    RegistrationStore() = default;
    bool prepare(std::string& error);
    bool addLastUsed(std::string& error);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* touch_ = nullptr;
    sqlite3_stmt* expire_ = nullptr;
};

}  // namespace pellory::signal
