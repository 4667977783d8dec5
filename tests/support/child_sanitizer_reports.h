#pragma once

#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>

#if defined(__SANITIZE_ADDRESS__)
#define PELLORY_TEST_WITH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELLORY_TEST_WITH_ASAN 1
#endif
#endif

namespace pellory::test {

// Sanitizer reports of the programs a test starts (pellory, pellory-signal,
// the desk tool). The harnesses do not keep a child's stderr, so a memory
// error or leak in a child would pass unseen. In a sanitizer build the
// children inherit our sanitizer options with a log_path added: each child
// that reports writes a file into a folder of ours, and every test that ends
// with a new file there fails with the report in its output.
class ChildSanitizerReports : public ::testing::EmptyTestEventListener {
public:
    // Adds log_path to ASAN_OPTIONS, UBSAN_OPTIONS and LSAN_OPTIONS for the
    // children started from now on. Does nothing in a build without ASan.
    ChildSanitizerReports();

    void OnTestEnd(const ::testing::TestInfo& test) override;

    // Reports that arrived after the last test ended (children of a whole
    // suite stop after it): prints them and returns true when there were any.
    bool reportRemaining();

    // Whether this binary was built with AddressSanitizer.
    static bool active();

    // Prints each report not seen before, saying `when` it was found;
    // returns how many there were.
    int collectNew(const char* when);

private:
    QTemporaryDir folder_;
    std::set<QString> seen_;
};

}  // namespace pellory::test
