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
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 0077) != 0) ::fchmod(fd, 0600);
    ::close(fd);
    return true;
}

std::string sqliteError(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

}  // namespace

std::unique_ptr<RegistrationStore> RegistrationStore::open(const std::string& path,
                                                           std::string& error) {
    if (!ensurePrivateFile(path, error)) return nullptr;
    std::unique_ptr<RegistrationStore> store(new RegistrationStore());
    if (sqlite3_open_v2(path.c_str(), &store->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        error = "cannot open database " + path + ": " + sqliteError(store->db_);
        return nullptr;
    }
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
        " created_at INTEGER NOT NULL) WITHOUT ROWID;";
    char* message = nullptr;
    if (sqlite3_exec(store->db_, setup, nullptr, nullptr, &message) != SQLITE_OK) {
        error = "cannot set up database " + path + ": " + (message ? message : "unknown error");
        sqlite3_free(message);
        return nullptr;
    }
    if (!store->prepare(error)) return nullptr;
    return store;
}

bool RegistrationStore::prepare(std::string& error) {
    if (sqlite3_prepare_v3(db_, "SELECT salt, secret_hash FROM devices WHERE device_id = ?1", -1,
                           SQLITE_PREPARE_PERSISTENT, &select_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(db_,
                           "INSERT INTO devices (device_id, salt, secret_hash, created_at) "
                           "VALUES (?1, ?2, ?3, ?4)",
                           -1, SQLITE_PREPARE_PERSISTENT, &insert_, nullptr) != SQLITE_OK) {
        error = "cannot prepare statements: " + sqliteError(db_);
        return false;
    }
    return true;
}

RegistrationStore::~RegistrationStore() {
    sqlite3_finalize(select_);
    sqlite3_finalize(insert_);
    sqlite3_close_v2(db_);
}

RegistrationStore::Outcome RegistrationStore::bindOrVerify(const std::string& deviceId,
                                                           std::string_view secret) {
    sqlite3_reset(select_);
    sqlite3_bind_text(select_, 1, deviceId.data(), static_cast<int>(deviceId.size()),
                      SQLITE_TRANSIENT);
    const int step = sqlite3_step(select_);
    if (step == SQLITE_ROW) {
        SecretHash stored;
        auto blob = [&](int column) {
            const auto* data =
                static_cast<const unsigned char*>(sqlite3_column_blob(select_, column));
            const int size = sqlite3_column_bytes(select_, column);
            return std::vector<unsigned char>(data, data + size);
        };
        stored.salt = blob(0);
        stored.digest = blob(1);
        sqlite3_reset(select_);
        return secretMatches(stored, secret) ? Outcome::verified : Outcome::mismatch;
    }
    sqlite3_reset(select_);
    if (step != SQLITE_DONE) {
        logError("database read failed: " + sqliteError(db_));
        return Outcome::failed;
    }

    const SecretHash hash = hashNewSecret(secret);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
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
    if (inserted != SQLITE_DONE) {
        logError("database write failed: " + sqliteError(db_));
        return Outcome::failed;
    }
    return Outcome::bound;
}

}  // namespace pellory::signal
