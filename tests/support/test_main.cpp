#include <QApplication>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_sanitizer_reports.h"

// Every test binary runs with a Qt application object; without a display it
// renders offscreen (CTest discovery also runs the binary).
int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("PELLORY_SOURCE_DIR", PELLORY_TEST_SOURCE_DIR, 0);
    setenv("PELLORY_BINARY_DIR", PELLORY_TEST_BINARY_DIR, 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    // GoogleTest owns the listener and deletes it when the program ends.
    auto* childReports = new pellory::test::ChildSanitizerReports;
    ::testing::UnitTest::GetInstance()->listeners().Append(childReports);
    const int status = RUN_ALL_TESTS();
    return childReports->reportRemaining() ? 1 : status;
}
