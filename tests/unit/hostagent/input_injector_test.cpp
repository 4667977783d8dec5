/*
 * Unit tests of the key tables, the position mapping and InputInjector, run over a
 * FakeInputBackend and checked through the fake's text log. The fixture gives each test a fresh
 * backend and an injector bound to it. Tests change the fake's screen, layout answers, clock or
 * failAll first, then call the injector, then compare the logged injections and the injector's
 * sets of pressed keys and buttons.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fake_backends.h"
#include "input/input_injector.h"
#include "input/key_tables.h"

namespace remote_input {
namespace {

using Log = std::vector<std::string>;

class Injector : public ::testing::Test {
protected:
    test::FakeInputBackend backend;
    // Declared after backend, so the injector is built after the fake it references and destroyed
    // before it.
    InputInjector in{backend};

    // Replaces the default screen with two 1920x1080 monitors side by side. Only virtualWidth
    // changes; the height stays 1080.
    void twoMonitors() {
        backend.screen.monitors = {MonitorEntry{ScreenRect{0, 0, 1920, 1080}, u"A"},
                                   MonitorEntry{ScreenRect{1920, 0, 3840, 1080}, u"B"}};
        backend.screen.virtualWidth = 3840;
    }
};

TEST(KeyTables, HoldEveryListedUsageAndName) {
    EXPECT_EQ(hidKeyTable().size(), 128u);
    EXPECT_EQ(hidKeyTable().at(0x070004), (KeyInfo{0x41, 0x1E, false, true}));
    EXPECT_EQ(hidKeyTable().at(0x070058), (KeyInfo{0x0D, 0x1C, true, false}));
    EXPECT_EQ(hidKeyTable().at(0x070073), (KeyInfo{0x87, 0x76, false, false}));
    EXPECT_EQ(hidKeyTable().at(0x0C00CD), (KeyInfo{0xB3, 0x22, true, false}));
    // A usage that is absent from the table; UnknownKeysWithoutCharacterAreDropped sends the same
    // one.
    EXPECT_EQ(hidKeyTable().count(0x070066), 0u);
    EXPECT_EQ(lookupKeyName("Page Up"), std::optional<std::uint32_t>(0x07004B));
    EXPECT_EQ(lookupKeyName(" "), std::optional<std::uint32_t>(0x07002C));
    EXPECT_EQ(lookupKeyName("F13"), std::optional<std::uint32_t>(0x070068));
    EXPECT_EQ(lookupKeyName("numpad7"), std::optional<std::uint32_t>(0x07005F));
    EXPECT_EQ(lookupKeyName("AltGraph"), std::optional<std::uint32_t>(0x0700E6));
    // "f25" is not a key name, and neither is a single letter; letters reach the injector as
    // characters instead.
    EXPECT_EQ(lookupKeyName("f25"), std::nullopt);
    EXPECT_EQ(lookupKeyName("a"), std::nullopt);
}

TEST_F(Injector, NormalizedPositionsMapToTheVirtualDesktop) {
    struct Case {
        bool two;
        double x, y;
        int display;
        int nx;
    };
    // The expected numbers agree with px = left + x × (width − 1) and nx = px × 65535 /
    // (virtualWidth − 1), rounded. On two monitors, x 1.0 on display 0 gives px 1919 and nx 32759,
    // and x 0.5 on display 1 gives 2879.5 and 49156. Display 5 falls back to display 0, giving
    // 959.5 and 16379. An x of 1.7 is held at the right edge.
    const Case cases[] = {
        {false, 1.0, 0.0, 0, 65535}, {false, 0.0, 0.0, 0, 0},    {true, 1.0, 0.0, 0, 32759},
        {true, 0.5, 0.0, 1, 49156},  {true, 0.5, 0.0, 5, 16379}, {false, 1.7, -0.2, 0, 65535},
    };
    for (const Case& c : cases) {
        // A fresh backend and cache for each case, so the two-monitor layout of one case cannot
        // leak into the next.
        test::FakeInputBackend b;
        if (c.two) {
            b.screen.monitors = {MonitorEntry{ScreenRect{0, 0, 1920, 1080}, u"A"},
                                 MonitorEntry{ScreenRect{1920, 0, 3840, 1080}, u"B"}};
            b.screen.virtualWidth = 3840;
        }
        MonitorCache cache(b);
        cache.refresh(true);
        PointerTarget t = mapNormalizedPosition(cache.snapshot(), c.x, c.y, c.display);
        EXPECT_EQ(t.nx, c.nx) << c.x << " on " << c.display;
    }
    twoMonitors();
    MonitorCache cache(backend);
    cache.refresh(true);
    EXPECT_DOUBLE_EQ(mapNormalizedPosition(cache.snapshot(), 0.5, 0, 1).px, 2879.5);
}

TEST_F(Injector, MonitorsAreEnumeratedAtMostOnceASecondForMoves) {
    in.mouseMove(0.5, 0.5, 0);
    in.mouseMove(0.5, 0.5, 0);
    // At 999 ms after the enumeration at tick 0 the cached monitors are reused; at 1000 ms they
    // are read again.
    backend.tick = 999;
    in.mouseMove(0.5, 0.5, 0);
    EXPECT_EQ(backend.enumerations, 1);
    backend.tick = 1000;
    in.mouseMove(0.5, 0.5, 0);
    EXPECT_EQ(backend.enumerations, 2);
}

TEST_F(Injector, WheelAmountsFollowTheNotchScale) {
    // The expectations scale by three per unit. A dy of 10 gives 30, and 0.5 gives 1.5, which is
    // sent as 2. A dy of 0.1 gives 0.3, so nothing is sent. A positive dx is sent as a negative
    // horizontal amount, and NaN or infinite deltas send nothing.
    in.mouseScroll(0, 10);
    in.mouseScroll(0, 0.1);
    in.mouseScroll(0, 0.5);
    in.mouseScroll(1, 0);
    in.mouseScroll(std::nan(""), std::numeric_limits<double>::infinity());
    EXPECT_EQ(backend.log, (Log{"wheel 30", "wheel 2", "hwheel -3"}));
}

TEST_F(Injector, HugeWheelDeltasAreBoundedPerMessage) {
    const double huge = std::numeric_limits<double>::max();
    const struct {
        double dx, dy;
        Log expected;
    } cases[] = {
        {0, 10'000, {"wheel 30000"}},
        {0, 10'001, {"wheel 30000"}},
        {0, 1e300, {"wheel 30000"}},
        {0, -huge, {"wheel -30000"}},
        {huge, 0, {"hwheel -30000"}},
        {-1e18, 0, {"hwheel 30000"}},
        {-huge, huge, {"wheel 30000", "hwheel 30000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "dx " << c.dx << " dy " << c.dy);
        backend.log.clear();
        in.mouseScroll(c.dx, c.dy);
        EXPECT_EQ(backend.log, c.expected);
    }
}

TEST_F(Injector, ButtonsAreTrackedAndAlwaysReleased) {
    in.mouseButton(7, true, 0, 0, 0);  // unknown button: left
    EXPECT_EQ(in.pressedButtons(), (PressedButtons{0}));
    in.mouseButton(1, false, 0, 0, 0);  // never pressed: still sent
    EXPECT_EQ(backend.log.back(), "pointer 0,0 flags C011");
    backend.failAll = true;
    in.mouseButton(2, true, 0, 0, 0);  // failed press: not recorded
    EXPECT_EQ(in.pressedButtons(), (PressedButtons{0}));
    // Only the failed press writes a debug line; the earlier sends succeeded.
    ASSERT_EQ(backend.debugLines.size(), 1u);
    EXPECT_EQ(backend.debugLines[0], "remote_input: SendInput(mouse) failed, error 5\n");
}

TEST_F(Injector, TypableKeyIsTypedAndItsReleaseSendsNothing) {
    // With a typable character and no Ctrl, the press is sent as text, so the release has nothing
    // left to undo.
    in.keyEvent("a", true, 0x070004, "a", false, false, false, false);
    in.keyEvent("a", false, 0x070004, "a", false, false, false, false);
    EXPECT_EQ(backend.log, (Log{"unicode 61"}));
    EXPECT_TRUE(in.pressedKeys().empty());
}

TEST_F(Injector, KeyWithCtrlIsPressedBetweenTemporaryModifiers) {
    in.keyEvent("a", true, 0x070004, "a", false, true, false, false);
    in.keyEvent("a", false, 0x070004, "a", false, true, false, false);
    // Ctrl is held only around the key's press. The key itself stays down until its own release
    // arrives.
    EXPECT_EQ(backend.log, (Log{"down A2", "down 41", "up A2", "up 41"}));
    EXPECT_TRUE(in.pressedKeys().empty());
}

TEST_F(Injector, HeldShiftDoesNotStopTyping) {
    in.keyEvent("ShiftLeft", true, 0x0700E1, "", true, false, false, false);
    // Shift stays in pressedKeys while the next character is still typed as text.
    in.keyEvent("A", true, 0x070004, "A", true, false, false, false);
    EXPECT_EQ(backend.log, (Log{"down A0", "unicode 41"}));
    EXPECT_EQ(in.pressedKeys().count(0xA0), 1u);
}

TEST_F(Injector, LayoutDecidesTheVirtualKeyOfAPosition) {
    backend.scanToVk[0x1E] = 0x51;  // an AZERTY-like layout: the A position is Q
    in.keyEvent("a", true, 0x070004, "", false, false, false, false);
    // The scan code of the A position goes through scanToVkEx, and the layout's answer is the key
    // that gets pressed and tracked.
    EXPECT_EQ(backend.log, (Log{"down 51"}));
    EXPECT_EQ(in.pressedKeys().count(0x51), 1u);
}

TEST_F(Injector, CharacterNamesUseTheLayoutThenUnicode) {
    backend.keyScans[u'é'] = 0x0132;  // on the "2" key with Shift
    in.keyEvent("é", true, 0, "", false, false, false, false);
    // The Shift bit in the vkKeyScan answer makes Shift go down only around the key's press; the
    // release then sends just the key.
    EXPECT_EQ(backend.log, (Log{"down A0", "down 32", "up A0"}));
    in.keyEvent("é", false, 0, "", false, false, false, false);
    EXPECT_EQ(backend.log.back(), "up 32");
    backend.log.clear();
    backend.keyScans[u'@'] = 0x0632;  // needs AltGr: typed instead
    in.keyEvent("@", true, 0, "", false, false, false, false);
    // A character outside the BMP is typed as its two UTF-16 units in one message.
    in.keyEvent("😀", true, 0, "", false, false, false, false);
    in.keyEvent("abc", true, 0, "", false, false, false, false);  // three units: dropped
    EXPECT_EQ(backend.log, (Log{"unicode 40", "unicode D83D DE00"}));
}

TEST_F(Injector, TypeTextPressesEnterAndTabBetweenRuns) {
    // CR LF counts as one Enter, while a lone CR or a lone LF each gives one. Tab is pressed as a
    // key, and the text between them is typed as separate runs.
    in.typeText("a\r\nb\tc\rd\ne");
    EXPECT_EQ(backend.log,
              (Log{"unicode 61", "down 0D", "up 0D", "unicode 62", "down 09", "up 09", "unicode 63",
                   "down 0D", "up 0D", "unicode 64", "down 0D", "up 0D", "unicode 65"}));
    EXPECT_TRUE(in.pressedKeys().empty());
}

TEST_F(Injector, TypeTextDropsOtherControlCharacters) {
    // ESC, backspace, NUL, BEL, DEL and C1 NEL: none of them is text.
    const std::string text{'a',    '\x1b', 'b',    '\x08', 'c', '\0',   '\x07', 'd',
                           '\x7f', 'e',    '\xC2', '\x85', 'f', '\xC2', '\xA0'};
    in.typeText(text);
    // The NEL pair is dropped, but the no-break space (C2 A0) is kept and typed as A0 in the same
    // run as the letters.
    EXPECT_EQ(backend.log, (Log{"unicode 61 62 63 64 65 66 A0"}));
}

TEST_F(Injector, ReleaseAllLetsKeysGoBeforeModifiersThenButtons) {
    // Pressed through a name, a HID usage and a button, so releaseAll has a modifier, keys and a
    // button to undo.
    in.keyEvent("shift", true, 0, "", false, false, false, false);
    in.keyEvent("a", true, 0x070004, "", false, false, false, false);
    in.keyEvent("pageup", true, 0, "", false, false, false, false);
    in.mouseButton(0, true, 0, 0, 0);
    backend.log.clear();
    in.releaseAll();
    // Page Up keeps its extended flag on release. Shift goes after the other keys, and the button
    // goes last.
    EXPECT_EQ(backend.log, (Log{"up 21 ext", "up 41", "up A0", "button 04"}));
    EXPECT_TRUE(in.pressedKeys().empty());
    EXPECT_TRUE(in.pressedButtons().empty());
}

TEST_F(Injector, FailedPressIsStillReleasedLater) {
    backend.failAll = true;
    // The send fails, yet the key is still recorded as pressed, so releaseAll later sends its
    // release.
    in.keyEvent("f5", true, 0, "", false, false, false, false);
    EXPECT_EQ(in.pressedKeys().count(0x74), 1u);
    EXPECT_EQ(backend.debugLines.back(), "remote_input: SendInput(key) failed, error 5\n");
    backend.failAll = false;
    in.releaseAll();
    EXPECT_EQ(backend.log.back(), "up 74");
}

TEST_F(Injector, UnknownKeysWithoutCharacterAreDropped) {
    in.keyEvent("unidentified", true, 0x070066, "", false, false, false, false);
    in.keyEvent("", true, 0, "", false, false, false, false);
    in.keyEvent("x", true, 0, "\x01", false, false, false, false);  // control char: not typable
    // Only the third call sends anything. Its control character is not typed, and its one-unit key
    // name "x" is typed in its place.
    EXPECT_EQ(backend.log, (Log{"unicode 78"}));
}

}  // namespace
}  // namespace remote_input
