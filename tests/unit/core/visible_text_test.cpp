// The character filter shared by names shown on screen and received file
// names: what visibleName() removes, turns into a space and keeps, and the
// UTF-8 decoding both rely on.
#include <gtest/gtest.h>

#include "core/visible_text.h"

namespace pellory {
namespace {

TEST(VisibleName, RemovesInvisibleCharactersAndKeepsNamesOnOneLine) {
    struct Case {
        const char* what;
        QString in;
        QString out;
    };
    const Case cases[] = {
        {"plain name", QStringLiteral("Office PC"), QStringLiteral("Office PC")},
        {"markup is left to the screens", QStringLiteral("<font size=\"1\">x</font>&amp;"),
         QStringLiteral("<font size=\"1\">x</font>&amp;")},
        {"right-to-left override", QStringLiteral("abc\u202Efdp.exe"),
         QStringLiteral("abcfdp.exe")},
        {"every embedding, override and isolate",
         QStringLiteral(
             "\u202Aa\u202Bb\u202Cc\u202Dd\u2066e\u2067f\u2068g\u2069h\u200E\u200F\u061C"),
         QStringLiteral("abcdefgh")},
        {"zero-width space, joiners, word joiner, BOM",
         QStringLiteral("O\u200Bf\u200Cf\u200Di\u2060c\uFEFFe"), QStringLiteral("Office")},
        {"soft hyphen and invisible operators", QStringLiteral("a\u00ADb\u2062c\u2064d"),
         QStringLiteral("abcd")},
        {"C0 and C1 controls and DEL", QStringLiteral("a\u0001b\u001Bc\u007Fd\u0080e\u009Bf"),
         QStringLiteral("abcdef")},
        {"breaks and tabs become spaces",
         QStringLiteral("a\nb\r\nc\td\u2028e\u2029f\u0085g\u000Bh\u000Ci"),
         QStringLiteral("a b  c d e f g h i")},
        {"lone surrogate", QString(QChar(0xD800)) + QStringLiteral("x"), QStringLiteral("\uFFFDx")},
        {"other scripts and emoji",
         QStringLiteral("Büro \u05E9\u05DC\u05D5\u05DD \U0001F5A5\uFE0F"),
         QStringLiteral("Büro \u05E9\u05DC\u05D5\u05DD \U0001F5A5\uFE0F")},
        {"only invisible characters", QStringLiteral("\u200B\u202E\uFEFF"), QString()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(visibleName(c.in), c.out) << c.what;
    }
}

TEST(VisibleText, HiddenFormatSetKeepsTheJoinersThatScriptsNeed) {
    // Received file names keep the joiners (emoji sequences, Indic scripts);
    // names on screen drop them as well.
    EXPECT_FALSE(isHiddenFormat(0x200C));
    EXPECT_FALSE(isHiddenFormat(0x200D));
    EXPECT_TRUE(isZeroWidthJoiner(0x200C));
    EXPECT_TRUE(isZeroWidthJoiner(0x200D));
    for (const char32_t c : {0x200B, 0x202E, 0x2066, 0xFEFF, 0x00AD, 0xFFF9}) {
        EXPECT_TRUE(isHiddenFormat(c)) << std::hex << static_cast<unsigned>(c);
    }
    for (const char32_t c : {U'a', U' ', char32_t{0x05D0}, char32_t{0x1F5A5}, char32_t{0xFE0F}}) {
        EXPECT_FALSE(isHiddenFormat(c)) << std::hex << static_cast<unsigned>(c);
        EXPECT_FALSE(isControl(c)) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(VisibleText, Utf8DecodingReplacesEachBadByteAndRoundTripsTheRest) {
    struct Case {
        const char* what;
        std::string in;
        std::u32string out;
    };
    const Case cases[] = {
        {"ascii", "ab", U"ab"},
        {"two to four bytes", "\xC3\xBC\xE2\x80\xAE\xF0\x9F\x96\xA5", U"\u00FC\u202E\U0001F5A5"},
        {"stray continuation byte", "a\x80z", U"a\uFFFDz"},
        {"overlong slash", "\xC0\xAF", U"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
        {"cut off sequence", "a\xE2\x80", U"a\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeUtf8(c.in), c.out) << c.what;
    }
    const std::u32string all = U"a\u00FC\u0800\uFFFF\U00010000\U0010FFFF";
    EXPECT_EQ(decodeUtf8(encodeUtf8(all)), all);
}

}  // namespace
}  // namespace pellory
