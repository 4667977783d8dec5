/*
 * Keeps the bindings of device IDs to secrets in an SQLite file and decides, for each
 * registration, whether an ID is newly bound, verified, refused or mismatched. open() first makes
 * the file owner-only, then opens it, sets WAL mode and creates the table, upgrades older tables
 * through addLastUsed, and prepares four statements that live until the destructor. Every later
 * call reuses those statements with reset, bind, step, reset. bindOrVerify reads the stored salt
 * and digest, checks the secret through secretMatches, refreshes last_used at most once a day, and
 * inserts a fresh salted hash for an unknown ID when allowed. expireUnusedSince deletes the rows
 * whose last_used is older than a cutoff.
 */
#include "registration_store.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"
#include "secret_hash.h"

namespace pellory::signal {
namespace {

// Creates the file owner-only before SQLite opens it (its -wal and -shm
// files take the same mode), and narrows an existing file that is wider.
bool ensurePrivateFile(const std::string& path, std::string& error) {
    // The folder is created and narrowed to 0700 only when it is missing; an existing folder keeps
    // its mode, and a failed chmod is not reported.
    const std::filesystem::path p(path);
    if (p.has_parent_path()) {
        std::error_code ec;
        if (!std::filesystem::exists(p.parent_path(), ec)) {
            std::filesystem::create_directories(p.parent_path(), ec);
            if (ec) {
                error = "cannot create " + p.parent_path().string() + ": " + ec.message();
                return false;
            }
            ::chmod(p.parent_path().c_str(), 0700);
        }
    }
    // O_CREAT with mode 0600 makes a new file owner-only, and the umask can only narrow that
    // further. An existing file keeps its mode until the fstat check below.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // If an existing file has any group or other permission bit (mask 0077), it is set back to
    // 0600. A failed fstat or fchmod is ignored and the function still succeeds.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 0077) != 0) ::fchmod(fd, 0600);
    ::close(fd);
    return true;
}

// sqlite3_open_v2 can leave the handle null when it cannot allocate one, hence the fallback text.
std::string sqliteError(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

}  // namespace

std::unique_ptr<RegistrationStore> RegistrationStore::open(const std::string& path,
                                                           std::string& error) {
    if (!ensurePrivateFile(path, error)) return nullptr;
    // From here on the store is held by unique_ptr, so each early return runs the destructor,
    // which finalizes whatever statements exist and closes the handle, even after a failed open.
    std::unique_ptr<RegistrationStore> store(new RegistrationStore());
    // The database is opened without SQLITE_OPEN_CREATE, so the file must already exist, as
    // ensurePrivateFile arranges. NOMUTEX means the connection does no locking of its own, so the
    // store must be used from one thread at a time.
    if (sqlite3_open_v2(path.c_str(), &store->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        error = "cannot open database " + path + ": " + sqliteError(store->db_);
        return nullptr;
    }
    // If another connection holds the lock, a statement waits up to 2000 ms before returning
    // SQLITE_BUSY.
    sqlite3_busy_timeout(store->db_, 2000);
    const char* setup =
        "PRAGMA journal_mode=WAL;"
        "PRAGMA synchronous=NORMAL;"
        // Lookups happen only at registration: a small page cache will do.
        "PRAGMA cache_size=-512;"
        "CREATE TABLE IF NOT EXISTS devices ("
        " device_id TEXT PRIMARY KEY,"
        " salt BLOB NOT NULL,"
        " secret_hash BLOB NOT NULL,"
        " created_at INTEGER NOT NULL,"
        " last_used INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;";
    char* message = nullptr;
    if (sqlite3_exec(store->db_, setup, nullptr, nullptr, &message) != SQLITE_OK) {
        error = "cannot set up database " + path + ": " + (message ? message : "unknown error");
        sqlite3_free(message);
        return nullptr;
    }
    // Runs before prepare, because the prepared statements name last_used and would fail to
    // compile against an old table.
    if (!store->addLastUsed(error)) return nullptr;
    if (!store->prepare(error)) return nullptr;
    return store;
}

bool RegistrationStore::addLastUsed(std::string& error) {
    // Databases from before expiry have no last_used column: add it, and let
    // their bindings count as used now, so that none expires at the upgrade.
    sqlite3_stmt* info = nullptr;
    bool present = false;
    // table_info yields one row per column, with the column name in result column 1. A failed
    // prepare leaves present false, so the ALTER below runs and reports any error.
    if (sqlite3_prepare_v2(db_, "PRAGMA table_info(devices)", -1, &info, nullptr) == SQLITE_OK) {
        while (sqlite3_step(info) == SQLITE_ROW) {
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(info, 1));
            if (name && std::strcmp(name, "last_used") == 0) present = true;
        }
    }
    sqlite3_finalize(info);
    if (present) return true;
    // The ALTER and the UPDATE run as one sqlite3_exec script. Every existing row gets the current
    // Unix second, so the first expiry sweep counts from the upgrade.
    const std::string upgrade =
        "ALTER TABLE devices ADD COLUMN last_used INTEGER NOT NULL DEFAULT 0;"
        "UPDATE devices SET last_used = " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count()) +
        ";";
    char* message = nullptr;
    if (sqlite3_exec(db_, upgrade.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        error = std::string("cannot upgrade database: ") + (message ? message : "unknown error");
        sqlite3_free(message);
        return false;
    }
    return true;
}

bool RegistrationStore::prepare(std::string& error) {
    // The || chain stops at the first failure. Statements prepared before it stay set and are
    // finalized by the destructor. In the INSERT, ?4 fills both created_at and last_used, so a new
    // binding starts out as just used.
    if (sqlite3_prepare_v3(db_,
                           "SELECT salt, secret_hash, last_used FROM devices WHERE device_id = ?1",
                           -1, SQLITE_PREPARE_PERSISTENT, &select_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(db_,
                           "INSERT INTO devices (device_id, salt, secret_hash, created_at, "
                           "last_used) VALUES (?1, ?2, ?3, ?4, ?4)",
                           -1, SQLITE_PREPARE_PERSISTENT, &insert_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(db_, "UPDATE devices SET last_used = ?2 WHERE device_id = ?1", -1,
                           SQLITE_PREPARE_PERSISTENT, &touch_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(db_, "DELETE FROM devices WHERE last_used < ?1", -1,
                           SQLITE_PREPARE_PERSISTENT, &expire_, nullptr) != SQLITE_OK) {
        error = "cannot prepare statements: " + sqliteError(db_);
        return false;
    }
    return true;
}

// Statements are finalized before close_v2. Finalizing a null statement is a no-op, so a partly
// opened store is torn down too.
RegistrationStore::~RegistrationStore() {
    sqlite3_finalize(select_);
    sqlite3_finalize(insert_);
    sqlite3_finalize(touch_);
    sqlite3_finalize(expire_);
    sqlite3_close_v2(db_);
}

RegistrationStore::Outcome RegistrationStore::bindOrVerify(const std::string& deviceId,
                                                           std::string_view secret, bool mayBind,
                                                           std::int64_t now) {
    // Reset first, in case an earlier call left the statement mid-step. SQLITE_TRANSIENT makes
    // SQLite take its own copy of the ID.
    sqlite3_reset(select_);
    sqlite3_bind_text(select_, 1, deviceId.data(), static_cast<int>(deviceId.size()),
                      SQLITE_TRANSIENT);
    const int step = sqlite3_step(select_);
    if (step == SQLITE_ROW) {
        SecretHash stored;
        // Copies a column into a vector before the reset below, since SQLite's column pointers
        // become invalid once the statement is reset.
        auto blob = [&](int column) {
            const auto* data =
                static_cast<const unsigned char*>(sqlite3_column_blob(select_, column));
            const int size = sqlite3_column_bytes(select_, column);
            return std::vector<unsigned char>(data, data + size);
        };
        stored.salt = blob(0);
        stored.digest = blob(1);
        const std::int64_t lastUsed = sqlite3_column_int64(select_, 2);
        // Reset before the possible touch write, so this finished read holds no statement open
        // during it.
        sqlite3_reset(select_);
        if (!secretMatches(stored, secret)) return Outcome::mismatch;
        constexpr std::int64_t kDay = 24 * 3600;
        // This is the once-a-day throttle. With lastUsed 1000, a call at now 87399 (86399 s later)
        // writes nothing, while one at now 87400 touches the row. A clock set backwards makes the
        // difference negative and skips the write.
        if (now - lastUsed >= kDay) {
            sqlite3_reset(touch_);
            sqlite3_bind_text(touch_, 1, deviceId.data(), static_cast<int>(deviceId.size()),
                              SQLITE_TRANSIENT);
            sqlite3_bind_int64(touch_, 2, now);
            // Only the expiry clock depends on it: a failed write is logged
            // and the registration still counts.
            if (sqlite3_step(touch_) != SQLITE_DONE)
                logError("database write failed: " + sqliteError(db_));
            sqlite3_reset(touch_);
        }
        return Outcome::verified;
    }
    sqlite3_reset(select_);
    // Any result other than a row or DONE, e.g. SQLITE_BUSY after the busy timeout, is reported as
    // a read error, not as an unknown ID.
    if (step != SQLITE_DONE) {
        logError("database read failed: " + sqliteError(db_));
        return Outcome::failed;
    }

    // An unknown ID is bound only when mayBind is set. The secret is hashed under a fresh salt,
    // and hashNewSecret throws if no random bytes are available.
    if (!mayBind) return Outcome::refused;
    const SecretHash hash = hashNewSecret(secret);
    sqlite3_reset(insert_);
    sqlite3_bind_text(insert_, 1, deviceId.data(), static_cast<int>(deviceId.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert_, 2, hash.salt.data(), static_cast<int>(hash.salt.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert_, 3, hash.digest.data(), static_cast<int>(hash.digest.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert_, 4, now);
    const int inserted = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    // If the insert fails, e.g. on the primary key because another connection bound the same ID
    // between the select and the insert, the result is failed, not mismatch.
    if (inserted != SQLITE_DONE) {
        logError("database write failed: " + sqliteError(db_));
        return Outcome::failed;
    }
    return Outcome::bound;
}

// sqlite3_changes counts the rows this DELETE removed. A cutoff of now minus 365 days removes
// every row whose last_used is older than that.
int RegistrationStore::expireUnusedSince(std::int64_t cutoff) {
    sqlite3_reset(expire_);
    sqlite3_bind_int64(expire_, 1, cutoff);
    const int step = sqlite3_step(expire_);
    sqlite3_reset(expire_);
    if (step != SQLITE_DONE) {
        logError("database expiry failed: " + sqliteError(db_));
        return -1;
    }
    return sqlite3_changes(db_);
}

}  // namespace pellory::signal
