/*
 * Exercises the server's persistent store, which binds each device ID to the first secret
 * presented for it. Every test opens a real database file in its own temporary directory. The
 * tests cover the four bind outcomes, persistence across reopening, file and directory
 * permissions, and the secret's absence from the file bytes. They also cover expiry of bindings by
 * their last use, upgrading a table that lacks the last-use column, and reporting a path that
 * cannot be written. Timestamps are plain seconds passed in by the caller, except in the upgrade
 * test, which must read the system clock.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "registration_store.h"

namespace pellory::signal {
namespace {

// A fixed timestamp in seconds. Tests use offsets from it, such as kNow + kDay, instead of the
// real clock.
constexpr std::int64_t kNow = 1'765'900'000;
constexpr std::int64_t kDay = 24 * 3600;
using Outcome = RegistrationStore::Outcome;

// Each test gets a fresh directory from mkdtemp, and the whole directory is removed afterwards.
class RegistrationStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing X characters in place, so the template must be a writable
        // array and not a string literal.
        char name[] = "/tmp/pellory-store-test-XXXXXX";
        ASSERT_TRUE(mkdtemp(name));
        dir_ = name;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_F(RegistrationStoreTest, FirstSecretOwnsTheIdAcrossReopen) {
    // The sub directory does not exist yet, so open has to create it; the stat calls below check
    // its mode.
    const std::string path = dir_ + "/sub/signal.db";
    const std::string a(64, 'a'), b(64, 'b');
    {
        std::string error;
        auto store = RegistrationStore::open(path, error);
        ASSERT_TRUE(store) << error;
        // The first secret for an ID binds it, and the same secret then verifies. A different
        // secret gets a mismatch. A second ID can still be bound to the same secret.
        EXPECT_EQ(store->bindOrVerify("123456789", a, true, kNow),
                  RegistrationStore::Outcome::bound);
        EXPECT_EQ(store->bindOrVerify("123456789", a, true, kNow),
                  RegistrationStore::Outcome::verified);
        EXPECT_EQ(store->bindOrVerify("123456789", b, true, kNow),
                  RegistrationStore::Outcome::mismatch);
        EXPECT_EQ(store->bindOrVerify("987654321", a, true, kNow),
                  RegistrationStore::Outcome::bound);
    }
    std::string error;
    auto store = RegistrationStore::open(path, error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(store->bindOrVerify("123456789", b, true, kNow),
              RegistrationStore::Outcome::mismatch);
    EXPECT_EQ(store->bindOrVerify("123456789", a, true, kNow),
              RegistrationStore::Outcome::verified);
    // Closes the database before the test inspects its modes and its raw bytes.
    store.reset();

    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir_ + "/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // The 64-character secret must not appear anywhere in the file. The table layout in the
    // downgrade test has salt and secret_hash columns.
    EXPECT_EQ(bytes.str().find(a), std::string::npos);
}

TEST_F(RegistrationStoreTest, NewIdsAreBoundOnlyWhenAllowedKnownOnesAlways) {
    std::string error;
    auto store = RegistrationStore::open(dir_ + "/signal.db", error);
    ASSERT_TRUE(store) << error;
    const std::string a(64, 'a'), b(64, 'b');
    EXPECT_EQ(store->bindOrVerify("123456789", a, true, kNow), Outcome::bound);
    // The third argument decides whether an unknown ID may be bound. With it false, known IDs
    // still verify or mismatch, but an unknown ID is refused.
    EXPECT_EQ(store->bindOrVerify("123456789", a, false, kNow), Outcome::verified);
    EXPECT_EQ(store->bindOrVerify("123456789", b, false, kNow), Outcome::mismatch);
    EXPECT_EQ(store->bindOrVerify("987654321", b, false, kNow), Outcome::refused);
    // A refused ID was not taken: whoever may bind next gets it.
    EXPECT_EQ(store->bindOrVerify("987654321", a, true, kNow), Outcome::bound);
}

TEST_F(RegistrationStoreTest, BindingsUnusedSinceTheCutoffExpireAndUseKeepsThem) {
    std::string error;
    auto store = RegistrationStore::open(dir_ + "/signal.db", error);
    ASSERT_TRUE(store) << error;
    const std::string a(64, 'a'), b(64, 'b');
    EXPECT_EQ(store->bindOrVerify("111111111", a, true, kNow), Outcome::bound);
    EXPECT_EQ(store->bindOrVerify("222222222", a, true, kNow), Outcome::bound);
    EXPECT_EQ(store->bindOrVerify("333333333", a, true, kNow), Outcome::bound);
    // Used again two days later; a use within a day of the last changes nothing.
    EXPECT_EQ(store->bindOrVerify("111111111", a, true, kNow + 2 * kDay), Outcome::verified);
    EXPECT_EQ(store->bindOrVerify("222222222", a, true, kNow + kDay - 1), Outcome::verified);

    // A last use equal to the cutoff is kept: all three bindings were last used at exactly kNow.
    EXPECT_EQ(store->expireUnusedSince(kNow), 0) << "nothing is older than the cutoff";
    // With the cutoff at kNow + kDay, the bindings for 222222222 and 333333333, last used at kNow,
    // are removed. The one for 111111111, last used at kNow + 2 days, is kept, so the count is 2.
    EXPECT_EQ(store->expireUnusedSince(kNow + kDay), 2);
    // 111111111 still belongs to secret a, so b gets a mismatch even with an older timestamp.
    EXPECT_EQ(store->bindOrVerify("111111111", b, true, kNow), Outcome::mismatch);
    EXPECT_EQ(store->bindOrVerify("222222222", b, true, kNow), Outcome::bound) << "free again";
    EXPECT_EQ(store->bindOrVerify("333333333", b, true, kNow), Outcome::bound) << "free again";
}

TEST_F(RegistrationStoreTest, ADatabaseFromBeforeExpiryKeepsItsBindings) {
    const std::string path = dir_ + "/signal.db";
    const std::string a(64, 'a'), b(64, 'b');
    {
        std::string error;
        auto store = RegistrationStore::open(path, error);
        ASSERT_TRUE(store) << error;
        EXPECT_EQ(store->bindOrVerify("123456789", a, true, kNow), Outcome::bound);
    }
    // Back to the old layout: the same row without the column.
    const std::string downgrade =
        "sqlite3 " + path +
        " \"CREATE TABLE old AS SELECT device_id, salt, secret_hash, created_at FROM devices;"
        " DROP TABLE devices;"
        " CREATE TABLE devices (device_id TEXT PRIMARY KEY, salt BLOB NOT NULL,"
        " secret_hash BLOB NOT NULL, created_at INTEGER NOT NULL) WITHOUT ROWID;"
        " INSERT INTO devices SELECT * FROM old; DROP TABLE old;\"";
    // Uses the sqlite3 command-line tool to rebuild the table with only four columns, dropping the
    // last-use column. A nonzero exit status fails the test.
    ASSERT_EQ(std::system(downgrade.c_str()), 0) << "the sqlite3 tool is one of the dependencies";
    std::string error;
    auto store = RegistrationStore::open(path, error);
    ASSERT_TRUE(store) << error;
    // The upgrade counts old bindings as used now: an expiry with any cutoff
    // before today leaves them.
    const std::int64_t today = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    // A cutoff one day before now leaves the upgraded row in place, and the bindings below show
    // that it kept its owner.
    EXPECT_EQ(store->expireUnusedSince(today - kDay), 0);
    EXPECT_EQ(store->bindOrVerify("123456789", b, true, today), Outcome::mismatch);
    EXPECT_EQ(store->bindOrVerify("123456789", a, true, today), Outcome::verified);
}

TEST_F(RegistrationStoreTest, ExistingWideFileIsNarrowed) {
    const std::string path = dir_ + "/signal.db";
    // Creates an empty file with mode 0644 before opening, so open has to narrow an existing file
    // to 0600.
    std::ofstream(path).close();
    ::chmod(path.c_str(), 0644);
    std::string error;
    ASSERT_TRUE(RegistrationStore::open(path, error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistrationStoreTest, UnwritablePlaceIsReported) {
    std::string error;
    // A file cannot be created under /proc, so open returns an empty pointer and fills in the
    // error text.
    EXPECT_FALSE(RegistrationStore::open("/proc/pellory/signal.db", error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace pellory::signal
