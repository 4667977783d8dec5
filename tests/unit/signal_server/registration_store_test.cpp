#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "registration_store.h"

namespace pellory::signal {
namespace {

class RegistrationStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/pellory-store-test-XXXXXX";
        ASSERT_TRUE(mkdtemp(name));
        dir_ = name;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_F(RegistrationStoreTest, FirstSecretOwnsTheIdAcrossReopen) {
    const std::string path = dir_ + "/sub/signal.db";
    const std::string a(64, 'a'), b(64, 'b');
    {
        std::string error;
        auto store = RegistrationStore::open(path, error);
        ASSERT_TRUE(store) << error;
        EXPECT_EQ(store->bindOrVerify("123456789", a), RegistrationStore::Outcome::bound);
        EXPECT_EQ(store->bindOrVerify("123456789", a), RegistrationStore::Outcome::verified);
        EXPECT_EQ(store->bindOrVerify("123456789", b), RegistrationStore::Outcome::mismatch);
        EXPECT_EQ(store->bindOrVerify("987654321", a), RegistrationStore::Outcome::bound);
    }
    std::string error;
    auto store = RegistrationStore::open(path, error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(store->bindOrVerify("123456789", b), RegistrationStore::Outcome::mismatch);
    EXPECT_EQ(store->bindOrVerify("123456789", a), RegistrationStore::Outcome::verified);
    store.reset();

    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir_ + "/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str().find(a), std::string::npos);
}

TEST_F(RegistrationStoreTest, ExistingWideFileIsNarrowed) {
    const std::string path = dir_ + "/signal.db";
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
    EXPECT_FALSE(RegistrationStore::open("/proc/pellory/signal.db", error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace pellory::signal
