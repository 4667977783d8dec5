/*
 * Exercises DisplayControl over a fake display backend with one monitor. The tests cover how a
 * requested size is matched to a listed mode, and how the original mode is written to
 * display_restore.json before a change and removed on restore. They also check how a leftover file
 * is replayed at start. The restore-file format and parser are tested on their own, as is
 * CursorControl's hide and show sequence against a fake cursor backend and its flag file.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>

#include "display/display_control.h"
#include "display/restore_file.h"
#include "fake_backends.h"

namespace remote_input {
namespace {

using test::FakeDisplayBackend;
using Log = std::vector<std::string>;

const std::u16string kDev = u"\\\\.\\DISPLAY1";

class Display : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        folder = std::filesystem::path(dir.path().toStdString()) / "Pellory";
        // The monitor starts at 1920x1080@60. The list offers two 1280x720 rates and a 16-bit
        // 800x600 mode.
        display.current[kDev] = FakeDisplayBackend::mode(1920, 1080, 60);
        display.modes[kDev] = {
            FakeDisplayBackend::mode(1920, 1080, 60), FakeDisplayBackend::mode(1280, 720, 59),
            FakeDisplayBackend::mode(1280, 720, 60), FakeDisplayBackend::mode(1024, 768, 60),
            FakeDisplayBackend::mode(800, 600, 60, 16)};
    }

    std::string restoreText() const {
        std::ifstream in(folder / "display_restore.json");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    bool restoreExists() const { return std::filesystem::exists(folder / "display_restore.json"); }

    QTemporaryDir dir;
    std::filesystem::path folder;
    test::FakeInputBackend input;
    FakeDisplayBackend display;
    test::FakeCursorBackend cursorBackend;
    // Built from dir and not from folder because members are initialised before SetUp runs. dir is
    // declared first, so its path already exists here.
    StateFiles files{std::filesystem::path(dir.path().toStdString()) / "Pellory"};
    MonitorCache monitors{input};
    CursorControl cursor{cursorBackend, files};
    // Declared after monitors and cursor, which it takes, so both are constructed first.
    DisplayControl control{display, monitors, cursor, files};
};

TEST(DisplayScore, MatchesTheWorkedExamples) {
    // An exact match scores 0. A 1 Hz rate difference costs 0.05 and a 48-line height difference
    // about 0.1333, so a lower score is closer.
    EXPECT_DOUBLE_EQ(scoreDisplayMode(1280, 720, 60, 1280, 720, 60), 0.0);
    EXPECT_DOUBLE_EQ(scoreDisplayMode(1280, 720, 59, 1280, 720, 60), 0.05);
    EXPECT_NEAR(scoreDisplayMode(1280, 768, 60, 1280, 720, 60), 0.1333, 1e-4);
}

TEST_F(Display, PicksTheClosestModeAndSavesTheOldOneFirst) {
    EXPECT_TRUE(control.setDisplayResolution(0, 1280, 720));
    // The mode is tested before it is applied, and the restore file already holds the 1920x1080
    // mode at 32 bpp.
    EXPECT_EQ(display.log, (Log{"test \\\\.\\DISPLAY1 1280x720@60 fields 5C0000",
                                "apply \\\\.\\DISPLAY1 1280x720@60 fields 5C0000"}));
    EXPECT_EQ(restoreText(),
              R"([{"device":"\\\\.\\DISPLAY1","width":1920,"height":1080,"bpp":32,"freq":60}])");
}

TEST_F(Display, OnlyDifferentRateLeftIsStillChosen) {
    // Removing index 2 drops 1280x720@60, so the 59 Hz mode wins despite its rate.
    display.modes[kDev].erase(display.modes[kDev].begin() + 2);
    EXPECT_TRUE(control.setDisplayResolution(0, 1280, 720));
    EXPECT_EQ(display.current[kDev].frequency, 59u);
}

TEST_F(Display, RefusesWithoutTouchingTheDisplay) {
    // A 639-pixel width is refused before any monitor enumeration. After that, an empty mode list
    // and a missing current mode each refuse as well.
    EXPECT_FALSE(control.setDisplayResolution(0, 639, 480));
    EXPECT_EQ(input.enumerations, 0);
    display.modes[kDev].clear();
    EXPECT_FALSE(control.setDisplayResolution(0, 1280, 720));
    display.current.clear();
    EXPECT_FALSE(control.setDisplayResolution(0, 1280, 720));
    EXPECT_TRUE(display.log.empty());
    EXPECT_FALSE(restoreExists());
}

TEST_F(Display, SameSizeIsSuccessWithoutChange) {
    // 1900x1070 counts as the current 1920x1080, so nothing is tested, applied or saved.
    EXPECT_TRUE(control.setDisplayResolution(0, 1900, 1070));
    EXPECT_TRUE(display.log.empty());
    EXPECT_FALSE(restoreExists());
}

TEST_F(Display, FailedTestOrApplyLeavesNothingSaved) {
    display.failTest = true;
    EXPECT_FALSE(control.setDisplayResolution(0, 1280, 720));
    EXPECT_FALSE(restoreExists());
    display.failTest = false;
    display.failApply = true;
    EXPECT_FALSE(control.setDisplayResolution(0, 1280, 720));
    // After a failed apply, the in-memory saved set is empty as well.
    EXPECT_TRUE(control.saved().empty());
    EXPECT_FALSE(restoreExists());
}

TEST_F(Display, SecondChangeKeepsTheFirstSavedModeAndRestoreEmptiesEverything) {
    ASSERT_TRUE(control.setDisplayResolution(0, 1280, 720));
    ASSERT_TRUE(control.setDisplayResolution(0, 1024, 768));
    // The saved entry stays the 1920-wide original, not the intermediate 1280x720.
    EXPECT_EQ(control.saved().at(kDev).width, 1920u);
    EXPECT_NE(restoreText().find("\"width\":1920"), std::string::npos);
    display.log.clear();
    control.restoreDisplayResolution();
    // Restore applies without a test step, then deletes the file and clears the saved set.
    EXPECT_EQ(display.log, (Log{"apply \\\\.\\DISPLAY1 1920x1080@60 fields 5C0000"}));
    EXPECT_FALSE(restoreExists());
    EXPECT_TRUE(control.saved().empty());
}

TEST_F(Display, RestoreWithNothingSavedLeavesAFileAlone) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "display_restore.json") << "[]";
    // With nothing saved in memory, restore leaves an existing file untouched.
    control.restoreDisplayResolution();
    EXPECT_TRUE(restoreExists());
}

TEST_F(Display, ModeChangesReapplyHiddenCursors) {
    cursor.setCursorVisible(false);
    cursorBackend.log.clear();
    ASSERT_TRUE(control.setDisplayResolution(0, 1280, 720));
    control.restoreDisplayResolution();
    // While the cursor is hidden, each mode change installs and nudges it again, the set and the
    // restore alike.
    EXPECT_EQ(cursorBackend.log, (Log{"install", "nudge", "install", "nudge"}));
}

TEST_F(Display, MissingFolderDisablesTheFileButNotTheChange) {
    StateFiles none{std::nullopt};
    CursorControl c{cursorBackend, none};
    // Without a folder the restore file is disabled, but the change still goes through.
    DisplayControl d{display, monitors, c, none};
    EXPECT_TRUE(d.setDisplayResolution(0, 1280, 720));
    EXPECT_FALSE(restoreExists());
}

TEST_F(Display, RecoveryAppliesSavedSizesAndDeletesTheFile) {
    std::filesystem::create_directories(folder);
    display.current[u"__PRIMARY__"] = FakeDisplayBackend::mode(800, 600);
    display.current[u""] = FakeDisplayBackend::mode(800, 600);
    std::ofstream(folder / "display_restore.json")
        << R"([{"device":"\\\\.\\DISPLAY1","width":1920,"height":1080,"bpp":32,"freq":60},)"
        << R"({"device":"__PRIMARY__","width":1024,"height":768,"bpp":0,"freq":0},)"
        << R"({"device":"\\\\.\\DISPLAY2","width":300,"height":768,"bpp":32,"freq":60}])";
    control.recoverAtStart();
    // DISPLAY1 already runs 1920x1080: skipped. The primary gets size only.
    EXPECT_EQ(display.log, (Log{"apply  1024x768@0 fields 180000"}));
    EXPECT_FALSE(restoreExists());
}

TEST(RestoreFile, EscapesAndParsesTolerantly) {
    std::vector<RestoreEntry> entries = {{"\\\\.\\DISPLAY1", 1920, 1080, 32, 60},
                                         {"we\"ird", 1280, 720, 32, 0}};
    std::string text = formatRestoreFile(entries);
    EXPECT_EQ(text,
              R"([{"device":"\\\\.\\DISPLAY1","width":1920,"height":1080,"bpp":32,"freq":60},)"
              R"({"device":"we\"ird","width":1280,"height":720,"bpp":32,"freq":0}])");
    auto back = parseRestoreFile(text);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].device, "\\\\.\\DISPLAY1");
    EXPECT_EQ(back[1].device, "we\"ird");
    EXPECT_EQ(back[1].freq, 0u);

    // Cut short by a crash: the complete entry survives.
    auto cut = parseRestoreFile(text.substr(0, text.size() - 20));
    ASSERT_EQ(cut.size(), 1u);
    // Missing keys read as 0 (and a missing width drops the entry); spaces
    // before numbers are fine; a sign is read and the number compared unsigned.
    auto odd =
        parseRestoreFile(R"({"device":"A","width": 1024,"height":768} {"device":"B","height":768})"
                         R"({"device":"C","width":-1024,"height":768})");
    ASSERT_EQ(odd.size(), 2u);
    EXPECT_EQ(odd[0].width, 1024u);
    EXPECT_EQ(odd[0].bpp, 0u);
    // Read as unsigned 32-bit, -1024 wraps to 4294967296 − 1024 = 4294966272. B has no width and
    // is dropped, and the input needs no array brackets.
    EXPECT_EQ(odd[1].width, 4294966272u);
}

TEST(Cursor, HideTwiceShowTwice) {
    QTemporaryDir dir;
    StateFiles files{std::filesystem::path(dir.path().toStdString()) / "Pellory"};
    test::FakeCursorBackend backend;
    CursorControl c{backend, files};
    c.setCursorVisible(false);
    EXPECT_TRUE(StateFiles::exists(*files.cursorFlagFile()));
    c.setCursorVisible(false);
    c.setCursorVisible(true);
    c.setCursorVisible(true);
    // The second hide installs and nudges again. The first show reloads, stops the watchdog and
    // nudges. The second show adds nothing, and the flag file is gone afterwards.
    EXPECT_EQ(backend.log, (Log{"watchdog start", "install", "nudge", "install", "nudge", "reload",
                                "watchdog stop", "nudge"}));
    EXPECT_FALSE(StateFiles::exists(*files.cursorFlagFile()));
}

TEST(Cursor, NothingInstalledCleansUp) {
    QTemporaryDir dir;
    StateFiles files{std::filesystem::path(dir.path().toStdString()) / "Pellory"};
    test::FakeCursorBackend backend;
    // With nothing installable, the hide stays requested but unapplied, and its flag file and
    // watchdog are cleaned up. Showing later logs only the watchdog stop.
    backend.installable = 0;
    CursorControl c{backend, files};
    c.setCursorVisible(false);
    EXPECT_TRUE(c.hiddenRequested());
    EXPECT_FALSE(c.applied());
    EXPECT_FALSE(StateFiles::exists(*files.cursorFlagFile()));
    EXPECT_FALSE(backend.watchdogRunning);
    c.setCursorVisible(true);
    EXPECT_EQ(backend.log, (Log{"watchdog start", "install", "watchdog stop"}));
}

}  // namespace
}  // namespace remote_input
