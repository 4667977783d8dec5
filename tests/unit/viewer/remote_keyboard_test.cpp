/*
 * Tests RemoteKeyboard, which turns hardware key events, taps and sticky modifiers into JSON "ke"
 * messages passed to a send callback. It also tests helpers for HID codes, printable characters,
 * modifier names and IME sentinel edits. Each message carries the key name k, the usage h in
 * decimal when it is non-zero, ch for a printable character on presses, dn for down, and s, c, a,
 * m for the modifiers in effect. The keyboard remembers what it sent down, so a release or
 * releaseAll lifts only keys the host saw pressed. A sticky modifier stays armed until one key or
 * click uses it.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include "features/session/remote_keyboard.h"

namespace pellory {
namespace {

using Kind = HardwareKeyEvent::Kind;

// Fields are given in HardwareKeyEvent order: kind, physical code, usage, name, text.
HardwareKeyEvent key(Kind kind, std::uint32_t physical, std::int64_t usage, const char* name,
                     const QString& text = {}) {
    return {kind, physical, usage, QString::fromUtf8(name), text};
}

class RemoteKeyboardTest : public ::testing::Test {
protected:
    // Returns the sent messages and clears them for the next check.
    QStringList take() { return std::exchange(sent, {}); }
    QStringList sent;
    RemoteKeyboard keyboard{[this](const QString& m) { sent << m; }};
};

TEST_F(RemoteKeyboardTest, HardwareKeysCarryCodeCharacterAndLocalModifiers) {
    // Shift+A: the character is the shifted one; the release carries none.
    keyboard.handleKeyEvent(key(Kind::down, 50, 0x700E1, "shiftleft"), false, false, false, true);
    // The second flag marks local ctrl and the last marks local shift, as the c and s fields show.
    // The h value 458756 is 0x70004 in decimal. The release carries no ch, and the shift release
    // carries no s because the flag is false by then.
    keyboard.handleKeyEvent(key(Kind::down, 38, 0x70004, "a", "A"), false, false, false, true);
    keyboard.handleKeyEvent(key(Kind::repeat, 38, 0x70004, "a", "A"), false, false, false, true);
    keyboard.handleKeyEvent(key(Kind::up, 38, 0x70004, "a", "A"), false, false, false, true);
    keyboard.handleKeyEvent(key(Kind::up, 50, 0x700E1, "shiftleft"), false, false, false, false);
    EXPECT_EQ(take(), (QStringList{R"({"t":"ke","k":"shiftleft","h":458977,"dn":true,"s":true})",
                                   R"({"t":"ke","k":"a","h":458756,"ch":"A","dn":true,"s":true})",
                                   R"({"t":"ke","k":"a","h":458756,"ch":"A","dn":true,"s":true})",
                                   R"({"t":"ke","k":"a","h":458756,"dn":false,"s":true})",
                                   R"({"t":"ke","k":"shiftleft","h":458977,"dn":false})"}));
    // A key without name or code; a control character is no character.
    keyboard.handleKeyEvent(key(Kind::down, 200, 0, "unknown", QStringLiteral("\x01")), false, true,
                            false, false);
    // Usage 0 drops h, and "\x01" is not printable, so there is no ch.
    EXPECT_EQ(take(), QStringList{R"({"t":"ke","k":"unknown","dn":true,"c":true})"});
    // A release of a key never sent down sends nothing.
    keyboard.handleKeyEvent(key(Kind::up, 77, 0x70005, "b"), false, false, false, false);
    // Physical code 77 was never sent down, so its release sends nothing. releaseAll then lifts
    // only the unknown key, since "a" and shift were already released.
    keyboard.releaseAll();
    EXPECT_EQ(take(), QStringList{R"({"t":"ke","k":"unknown","dn":false})"});
}

TEST_F(RemoteKeyboardTest, StickyCtrlTurnsTheNextKeyIntoAChordAndSwallowsItsRest) {
    int changes = 0;
    keyboard.setStickyListener([&] { ++changes; });
    keyboard.toggleSticky(RemoteModifier::ctrl);
    // Shift alone passes through and keeps ctrl armed.
    keyboard.handleKeyEvent(key(Kind::down, 50, 0x700E1, "shiftleft"), false, false, false, true);
    // A modifier key alone passes through and keeps sticky ctrl armed.
    EXPECT_EQ(take(), QStringList{R"({"t":"ke","k":"shiftleft","h":458977,"dn":true,"s":true})"});
    EXPECT_TRUE(keyboard.sticky().has(RemoteModifier::ctrl));
    keyboard.handleKeyEvent(key(Kind::up, 50, 0x700E1, "shiftleft"), false, false, false, false);
    take();

    keyboard.handleKeyEvent(key(Kind::down, 54, 0x70006, "c", "c"), false, false, false, false);
    keyboard.handleKeyEvent(key(Kind::repeat, 54, 0x70006, "c", "c"), false, false, false, false);
    keyboard.handleKeyEvent(key(Kind::up, 54, 0x70006, "c", "c"), false, false, false, false);
    // The next non-modifier press becomes a ctrl chord with no ch. Its repeat is swallowed, and
    // its release is followed by the ctrl release. The listener counts 2, once for arming and once
    // for clearing.
    EXPECT_EQ(take(), (QStringList{R"({"t":"ke","k":"controlleft","h":458976,"dn":true,"c":true})",
                                   R"({"t":"ke","k":"c","h":458758,"dn":true,"c":true})",
                                   R"({"t":"ke","k":"c","h":458758,"dn":false,"c":true})",
                                   R"({"t":"ke","k":"controlleft","h":458976,"dn":false})"}));
    EXPECT_TRUE(keyboard.sticky().empty());
    EXPECT_EQ(changes, 2);
    // The next press of that key is an ordinary one again.
    keyboard.handleKeyEvent(key(Kind::down, 54, 0x70006, "c", "c"), false, false, false, false);
    // The sticky set is empty, so the key sends its character plainly.
    EXPECT_EQ(take(), QStringList{R"({"t":"ke","k":"c","h":458758,"ch":"c","dn":true})"});
}

// Modifiers go down in a fixed order, ctrl, alt, meta, whatever order the set was given in, and
// sticky meta joins the tap's own alt and ctrl. They are released in reverse. Each message's flags
// show what is held at that moment.
TEST_F(RemoteKeyboardTest, TapsPressModifiersInOrderAndReleaseThemReversed) {
    keyboard.toggleSticky(RemoteModifier::meta);
    keyboard.tap(RemoteKey::del(), {RemoteModifier::alt, RemoteModifier::ctrl});
    EXPECT_EQ(
        take(),
        (QStringList{R"({"t":"ke","k":"controlleft","h":458976,"dn":true,"c":true})",
                     R"({"t":"ke","k":"altleft","h":458978,"dn":true,"c":true,"a":true})",
                     R"({"t":"ke","k":"metaleft","h":458979,"dn":true,"c":true,"a":true,"m":true})",
                     R"({"t":"ke","k":"delete","h":458828,"dn":true,"c":true,"a":true,"m":true})",
                     R"({"t":"ke","k":"delete","h":458828,"dn":false,"c":true,"a":true,"m":true})",
                     R"({"t":"ke","k":"metaleft","h":458979,"dn":false,"c":true,"a":true})",
                     R"({"t":"ke","k":"altleft","h":458978,"dn":false,"c":true})",
                     R"({"t":"ke","k":"controlleft","h":458976,"dn":false})"}));
    // Shift keeps the character; the on-screen keyboard's sticky path.
    EXPECT_FALSE(keyboard.tapCharWithSticky(QStringLiteral("a")));
    // The tap used up sticky meta, so the first call finds no sticky and returns false. With shift
    // sticky, the character is sent with ch "a".
    keyboard.toggleSticky(RemoteModifier::shift);
    EXPECT_TRUE(keyboard.tapCharWithSticky(QStringLiteral("a")));
    EXPECT_EQ(take(), (QStringList{R"({"t":"ke","k":"shiftleft","h":458977,"dn":true,"s":true})",
                                   R"({"t":"ke","k":"a","h":458756,"ch":"a","dn":true,"s":true})",
                                   R"({"t":"ke","k":"a","h":458756,"dn":false,"s":true})",
                                   R"({"t":"ke","k":"shiftleft","h":458977,"dn":false})"}));
    // Toggling twice disarms the modifier.
    keyboard.toggleSticky(RemoteModifier::alt);
    keyboard.toggleSticky(RemoteModifier::alt);
    EXPECT_TRUE(keyboard.sticky().empty());
}

// Sticky shift and ctrl are held for a click; a second call sends nothing more. releaseAll lifts
// ordinary keys first, then the modifiers. Shift goes up while ctrl is still held, so its message
// carries c.
TEST_F(RemoteKeyboardTest, ClickModifiersAreHeldOnceAndReleasedByReleaseAll) {
    keyboard.toggleSticky(RemoteModifier::shift);
    keyboard.toggleSticky(RemoteModifier::ctrl);
    keyboard.pressStickyForClick();
    keyboard.pressStickyForClick();  // already holding: nothing more
    keyboard.handleKeyEvent(key(Kind::down, 38, 0x70004, "a", "a"), false, false, false, false);
    take();
    keyboard.releaseAll();
    EXPECT_EQ(take(), (QStringList{R"({"t":"ke","k":"a","h":458756,"dn":false})",
                                   R"({"t":"ke","k":"shiftleft","h":458977,"dn":false,"c":true})",
                                   R"({"t":"ke","k":"controlleft","h":458976,"dn":false})"}));
    keyboard.releaseAll();
    EXPECT_TRUE(sent.isEmpty());
}

// Letters match in either case ("Z" gives 0x7001D). Digits run 1→0x7001E to 9→0x70026, with 0
// after them at 0x70027. Anything else, including non-ASCII, "-", empty or two characters, gives
// 0.
TEST(RemoteKeyHelpers, CodesNamesAndPrintableCharacters) {
    struct Case {
        QString text;
        std::int64_t hid;
    };
    for (const auto& c : {Case{"a", 0x70004}, Case{"Z", 0x7001D}, Case{"1", 0x7001E},
                          Case{"9", 0x70026}, Case{"0", 0x70027}, Case{" ", 0x7002C}, Case{"ü", 0},
                          Case{"ab", 0}, Case{"", 0}, Case{"-", 0}}) {
        EXPECT_EQ(hidForChar(c.text), c.hid) << c.text.toStdString();
    }
    // F1 to F12 are consecutive: 0x7003A + 11 = 0x70045.
    EXPECT_EQ(RemoteKey::function(1).code, 0x7003A);
    EXPECT_EQ(RemoteKey::function(12).code, 0x70045);
    EXPECT_EQ(RemoteKey::function(5).name, "f5");
    EXPECT_EQ(printableChar("ß"), QString("ß"));
    // One character outside the BMP counts as printable even though it takes two UTF-16 units. CR,
    // DEL, the C1 control 0x85 and multi-character text do not.
    EXPECT_EQ(printableChar(QString::fromUcs4(U"\U0001F600")), QString::fromUcs4(U"\U0001F600"));
    EXPECT_FALSE(printableChar("\r"));
    EXPECT_FALSE(printableChar(QString(QChar(0x7F))));
    EXPECT_FALSE(printableChar(QString(QChar(0x85))));
    EXPECT_FALSE(printableChar(QString(QChar(0xF704))));  // a function key's private symbol
    EXPECT_FALSE(printableChar("ab"));
    // Caps lock and fn count as modifiers, num lock does not.
    for (const char* name : {"controlleft", "shiftright", "altgraph", "metaleft", "capslock", "fn"})
        EXPECT_TRUE(isModifierName(name)) << name;
    for (const char* name : {"a", "escape", "f1", "numlock"})
        EXPECT_FALSE(isModifierName(name)) << name;
}

// The cases treat the sentinel as four U+200B characters. Backspaces are four minus the leading
// run of U+200B, and the text is everything after that run. For example, two U+200B, "k", two
// U+200B gives 4−2 = 2 backspaces, with "k" and the trailing pair as text.
TEST(ImeDeltaTest, SentinelEditsBecomeBackspacesAndText) {
    const QString s = imeSentinel();
    const QChar zw(0x200B);
    struct Case {
        const char* name;
        QString text;
        ImeDelta delta;
    };
    const Case cases[] = {
        {"untouched", s, {0, ""}},
        {"insertion", s + "q", {0, "q"}},
        {"everything deleted", "", {4, ""}},
        {"one deleted", QString(3, zw), {1, ""}},
        {"two deleted then typed", QString(2, zw) + "xy", {2, "xy"}},
        {"replacement of the whole field", "hello", {4, "hello"}},
        {"insertion inside the sentinel",
         QString(2, zw) + "k" + QString(2, zw),
         {2, QString("k") + QString(2, zw)}},
    };
    for (const auto& c : cases) EXPECT_EQ(computeImeDelta(c.text), c.delta) << c.name;
}

}  // namespace
}  // namespace pellory
