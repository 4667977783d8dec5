#include <QApplication>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Every test binary runs with a Qt application object; without a display it
// renders offscreen (CTest discovery also runs the binary).
int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("PELLORY_SOURCE_DIR", PELLORY_TEST_SOURCE_DIR, 0);
    setenv("PELLORY_BINARY_DIR", PELLORY_TEST_BINARY_DIR, 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
