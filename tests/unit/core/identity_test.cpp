/*
 * Tests pure helpers: device ID normalizing, formatting and generation, random hex, signaling URL
 * validation and warnings, mobile target resolution, and ICE server merging. Most tests are tables
 * of inputs with expected outputs, and each printed input labels the failing row.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>

#include "core/ice_servers.h"
#include "core/identity.h"
#include "core/mobile_resolution.h"
#include "core/server_config.h"

using namespace pellory;

namespace {

// Only white space is removed; letters and dashes stay, as in "12a-4 5" becoming "12a-45".
TEST(Identity, NormalizeRemovesEveryRunOfWhiteSpaceOnly) {
    const std::pair<QString, QString> cases[] = {
        {"123 456 789", "123456789"},
        {"  123\t456\n789  ", "123456789"},
        {"12a-4 5", "12a-45"},  // nothing but white space is touched
        {"", ""},
        {"   ", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalizeDeviceId(in), out) << in.toStdString();
}

// The ID is normalized first, and grouping applies only when exactly nine characters remain. For
// example, "123 45 6789" becomes "123456789" and then "123 456 789".
TEST(Identity, FormatGroupsOnlyNineCharacters) {
    const std::pair<QString, QString> cases[] = {
        {"123456789", "123 456 789"},
        {"123 45 6789", "123 456 789"},
        {"12345678", "12345678"},      // eight digits: unchanged
        {"1234567890", "1234567890"},  // ten digits: unchanged
        {"12 34", "1234"},             // normalized even when not grouped
        {"abcdefghi", "abc def ghi"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(formatDeviceId(in), out) << in.toStdString();
}

// Out of 2000 draws, more than 1990 distinct values and all nine leading digits must appear.
TEST(Identity, Generated9DigitIdsNeverStartWithZeroAndVary) {
    static const QRegularExpression shape(QStringLiteral("^[1-9][0-9]{8}$"));
    QSet<QString> seen;
    QSet<QChar> firstDigits;
    for (int i = 0; i < 2000; ++i) {
        const QString id = generate9DigitId();
        ASSERT_TRUE(shape.match(id).hasMatch()) << id.toStdString();
        seen.insert(id);
        firstDigits.insert(id.at(0));
    }
    EXPECT_GT(seen.size(), 1990);
    EXPECT_EQ(firstDigits.size(), 9);  // every leading digit 1-9 occurs
}

TEST(Identity, RandomHexIsLowerCaseTwoCharactersPerByte) {
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]*$"));
    // n = 0 gives an empty string, which the pattern accepts because it uses *.
    for (int n : {0, 1, 16, 24, 32}) {
        const QString s = generateRandomHex(n);
        EXPECT_EQ(s.size(), 2 * n);
        EXPECT_TRUE(hex.match(s).hasMatch()) << s.toStdString();
    }
    EXPECT_NE(generateRandomHex(32), generateRandomHex(32));
}

TEST(SignalingUrl, ValidationMessagesFirstMatchWins) {
    const QString scheme = "URL must start with ws:// or wss://";
    const std::pair<QString, std::optional<QString>> cases[] = {
        {"", QString("Signaling server URL is required")},
        {"   ", QString("Signaling server URL is required")},
        {"http://example.com/ws", scheme},
        {"example.com/ws", scheme},
        {"ws://exa mple.com", scheme},  // not a URI
        {"ws:///ws", QString("URL must include a host name")},
        {"ws://127.0.0.1:8787/ws", std::nullopt},
        {"  wss://signal.example.com/ws  ", std::nullopt},
        {"WSS://signal.example.com/ws", std::nullopt},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(validateSignalingUrl(in), out) << in.toStdString();
    }
}

// The device secret and the sign-in exchange travel over this URL: plain ws://
// only to this computer, unless the user allows unencrypted signaling.
TEST(SignalingUrl, UnencryptedUrlsToOtherComputersNeedTheSetting) {
    enum class Outcome { accepted, refused, warned };
    struct Case {
        QString url;
        bool allow;
        Outcome outcome;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:8787/ws", false, Outcome::accepted},
        {"ws://127.9.8.7/ws", false, Outcome::accepted},
        {"ws://localhost:8787/ws", false, Outcome::accepted},
        {"ws://LocalHost/ws", false, Outcome::accepted},
        {"ws://[::1]:8787/ws", false, Outcome::accepted},
        {"wss://signal.example.com/ws", false, Outcome::accepted},
        {"WSS://192.168.1.20/ws", false, Outcome::accepted},
        {"ws://127.0.0.1:8787/ws", true, Outcome::accepted},
        {"wss://signal.example.com/ws", true, Outcome::accepted},
        {"ws://signal.example.com/ws", false, Outcome::refused},
        {"WS://signal.example.com/ws", false, Outcome::refused},
        {"ws://192.168.1.20:8787/ws", false, Outcome::refused},
        {"ws://[fe80::1]/ws", false, Outcome::refused},
        {"ws://0.0.0.0/ws", false, Outcome::refused},
        {"ws://127.0.0.1.example.com/ws", false, Outcome::refused},
        {"ws://localhost.example.com/ws", false, Outcome::refused},
        {"ws://signal.example.com/ws", true, Outcome::warned},
        {"ws://192.168.1.20:8787/ws", true, Outcome::warned},
    };
    const QString refusal =
        "Use wss:// for a server on another computer, or allow unencrypted signaling";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString() + (c.allow ? " allowed" : ""));
        const auto error = validateSignalingUrl(c.url, c.allow);
        const auto warning = signalingUrlWarning(c.url, c.allow);
        // Accepted means no error and no warning, refused means an error only, and warned means
        // allowed by the setting but with a warning.
        switch (c.outcome) {
            case Outcome::accepted:
                EXPECT_EQ(error, std::nullopt);
                EXPECT_EQ(warning, std::nullopt);
                break;
            case Outcome::refused:
                EXPECT_EQ(error, refusal);
                EXPECT_EQ(warning, std::nullopt);
                break;
            case Outcome::warned:
                EXPECT_EQ(error, std::nullopt);
                ASSERT_TRUE(warning.has_value());
                EXPECT_TRUE(warning->startsWith("Unencrypted signaling")) << warning->toStdString();
                break;
        }
    }
    // The setting never makes a malformed URL usable.
    EXPECT_EQ(validateSignalingUrl("ftp://example.com/ws", true),
              QString("URL must start with ws:// or wss://"));
    EXPECT_EQ(validateSignalingUrl("ws:///ws", true), QString("URL must include a host name"));
}

TEST(SignalingUrl, BuiltInDefaultIsValid) {
    // The built-in default must pass the same validation a user-entered URL does.
    EXPECT_EQ(validateSignalingUrl(resolveDefaultSignalingUrl()), std::nullopt);
    EXPECT_TRUE(defaultStunUrl().startsWith("stun:"));
    EXPECT_TRUE(defaultTurnUrl().startsWith("turn:"));
}

TEST(MobileResolution, TargetsForPhonesTabletsAndBrokenSizes) {
    struct Case {
        double ratio, width, height;
        QSize expected;
    };
    // Zero, negative or NaN sizes fall back to 1280x720. For ratio 2 at 360x800, the result is
    // 720x1600, the size times the ratio.
    const Case cases[] = {
        {3, 390, 844, QSize(856, 1856)},          {1, 1280, 800, QSize(1368, 856)},
        {1, 800, 800, QSize(1024, 904)},          {1, 0, 800, QSize(1280, 720)},
        {1, 800, -1, QSize(1280, 720)},           {2, 360, 800, QSize(720, 1600)},
        {1, std::nan(""), 800, QSize(1280, 720)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(computeMobileTargetResolution(c.ratio, c.width, c.height), c.expected)
            << c.width << "x" << c.height << "@" << c.ratio;
    }
}

// Builds an entry with one URL and no credentials; it is used for turn: URLs too, when they have
// no credentials.
IceServerEntry stun(QString url) { return IceServerEntry{{url}, std::nullopt, std::nullopt}; }

// Any URL of the entry may make it count, and "xturn:a" shows that "turn" must be the scheme
// rather than just part of the text.
TEST(IceServers, EntryHasTurnLooksAtEveryUrl) {
    EXPECT_TRUE(entryHasTurn(IceServerEntry{{"stun:a:1", "turns:b:5349"}, "u", "p"}));
    EXPECT_TRUE(entryHasTurn(stun("turn:b:3478")));
    EXPECT_FALSE(entryHasTurn(stun("stun:a:19302")));
    EXPECT_FALSE(entryHasTurn(stun("xturn:a")));
    EXPECT_FALSE(entryHasTurn(IceServerEntry{}));
}

// The expected lists show the order: user STUN first, then the announced entries, and the user
// TURN only when no announced entry has TURN. Empty credentials become nullopt and empty URLs are
// dropped, so "nothing configured" yields no entries even with a user name and password.
TEST(IceServers, MergePutsStunFirstAndAddsUserTurnOnlyWithoutAnnouncedTurn) {
    const IceServerEntry announcedStun = stun("stun:server:3478");
    const IceServerEntry announcedTurns{{"turns:relay:5349"}, "su", "sp"};
    struct Case {
        const char* name;
        std::vector<IceServerEntry> announced;
        QString stunUrl, turnPass, turnUrl, turnUser;
        std::vector<IceServerEntry> expected;
    };
    const Case cases[] = {
        {"user servers only",
         {},
         "stun:s:19302",
         "pw",
         "turn:t:3478",
         "me",
         {stun("stun:s:19302"), IceServerEntry{{"turn:t:3478"}, "me", "pw"}}},
        {"announced turns suppresses user turn",
         {announcedStun, announcedTurns},
         "stun:s:19302",
         "pw",
         "turn:t:3478",
         "me",
         {stun("stun:s:19302"), announcedStun, announcedTurns}},
        {"announced stun keeps user turn",
         {announcedStun},
         "",
         "",
         "turn:t:3478",
         "",
         {announcedStun, stun("turn:t:3478")}},
        {"empty credentials are left out",
         {},
         "stun:s",
         "",
         "turn:t",
         "me",
         {stun("stun:s"), IceServerEntry{{"turn:t"}, "me", std::nullopt}}},
        {"nothing configured", {}, "", "pw", "", "me", {}},
    };
    for (const auto& c : cases) {
        // The arguments follow the Case fields in order, with the password before the TURN URL and
        // the user name last.
        EXPECT_EQ(mergeIceServers(c.announced, c.stunUrl, c.turnPass, c.turnUrl, c.turnUser),
                  c.expected)
            << c.name;
    }
}

}  // namespace
