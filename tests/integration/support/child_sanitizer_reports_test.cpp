#include "child_sanitizer_reports.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

// Only a sanitizer build has reports to collect; elsewhere there is nothing
// to test (and a skip would read as a missing service in CI).
#ifdef PELLORY_TEST_WITH_ASAN

namespace pellory::test {
namespace {

// Puts the sanitizer options back as they were, so that the children of
// later tests report to the binary's own collector again.
class SavedOptions {
public:
    SavedOptions() {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~SavedOptions() {
        for (std::size_t i = 0; i < std::size(kNames); ++i) {
            if (saved_[i])
                setenv(kNames[i], saved_[i]->c_str(), 1);
            else
                unsetenv(kNames[i]);
        }
    }

private:
    static constexpr const char* kNames[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};
    std::vector<std::optional<std::string>> saved_;
};

int runChild(const char* mode) {
    ChildProcess::Options options;
    options.args = {SANITIZER_FAULT_CHILD, mode};
    ChildProcess child(options);
    EXPECT_TRUE(child.ok()) << child.error();
    const auto status = child.waitForExit(60000);
    EXPECT_TRUE(status.has_value());
    return status.value_or(-1);
}

TEST(ChildSanitizerReports, AChildsMemoryErrorIsCollectedAndACleanChildLeavesNothing) {
    SavedOptions saved;
    ChildSanitizerReports reports;

    EXPECT_EQ(runChild("clean"), 0);
    EXPECT_EQ(reports.collectNew("clean child"), 0);

    EXPECT_NE(runChild("use-after-free"), 0);
    EXPECT_EQ(reports.collectNew("faulty child"), 1);
    // A report is told once, not again at every later test's end.
    EXPECT_EQ(reports.collectNew("again"), 0);
}

}  // namespace
}  // namespace pellory::test

#endif
