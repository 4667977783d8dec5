#pragma once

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
        failed,    // database error (logged)
    };

    // Opens or creates the database, creating its folder (0700) when missing.
    // Returns null and sets error on failure.
    static std::unique_ptr<RegistrationStore> open(const std::string& path, std::string& error);
    ~RegistrationStore();
    RegistrationStore(const RegistrationStore&) = delete;
    RegistrationStore& operator=(const RegistrationStore&) = delete;

    // deviceId and secret must already be valid; secret in lower case.
    Outcome bindOrVerify(const std::string& deviceId, std::string_view secret);

private:
    RegistrationStore() = default;
    bool prepare(std::string& error);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
};

}  // namespace pellory::signal
