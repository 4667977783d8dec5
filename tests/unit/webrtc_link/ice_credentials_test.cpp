#include "link/ice_credentials.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace pellory::webrtc::link {
namespace {

const char* kOffer =
    "v=0\r\n"
    "o=- 1 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE video0 application1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "a=ice-ufrag:oldUfragA\r\n"
    "a=ice-pwd:oldPasswordAAAAAAAAAAAAAAAA\r\n"
    "a=mid:video0\r\n"
    "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=ice-ufrag:oldUfragA\r\n"
    "a=ice-pwd:oldPasswordAAAAAAAAAAAAAAAA\r\n"
    "a=mid:application1\r\n";

TEST(IceCredentials, ReplacesEveryUfragAndPasswordAndKeepsTheRest) {
    const QString offer = QString::fromLatin1(kOffer);
    ASSERT_EQ(iceUfrag(offer), QStringLiteral("oldUfragA"));
    const auto read = iceCredentials(offer);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->ufrag, QStringLiteral("oldUfragA"));
    EXPECT_EQ(read->pwd, QStringLiteral("oldPasswordAAAAAAAAAAAAAAAA"));
    const IceCredentials fresh{QStringLiteral("newU"), QStringLiteral("newPasswordBBBBBBBBBBBBBB")};
    const QString out = replaceIceCredentials(offer, fresh);
    EXPECT_EQ(iceUfrag(out), QStringLiteral("newU"));
    EXPECT_FALSE(out.contains(QStringLiteral("old")));
    EXPECT_EQ(out.count(QStringLiteral("a=ice-ufrag:newU\r\n")), 2);
    EXPECT_EQ(out.count(QStringLiteral("a=ice-pwd:newPasswordBBBBBBBBBBBBBB\r\n")), 2);
    // Everything else stays byte for byte.
    QString back = out;
    back.replace(QStringLiteral("newPasswordBBBBBBBBBBBBBB"),
                 QStringLiteral("oldPasswordAAAAAAAAAAAAAAAA"));
    back.replace(QStringLiteral("newU"), QStringLiteral("oldUfragA"));
    EXPECT_EQ(back, offer);
}

TEST(IceCredentials, WorksWithBareLineFeedsAndWithoutCredentials) {
    const QString lf = QStringLiteral("v=0\na=ice-ufrag:abcd\na=ice-pwd:x\n");
    EXPECT_EQ(replaceIceCredentials(lf, {QStringLiteral("u"), QStringLiteral("p")}),
              QStringLiteral("v=0\na=ice-ufrag:u\na=ice-pwd:p\n"));
    EXPECT_EQ(iceUfrag(QStringLiteral("v=0\r\ns=-\r\n")), std::nullopt);
    EXPECT_EQ(iceCredentials(lf)->pwd, QStringLiteral("x"));
    // Half a pair is no credentials.
    EXPECT_FALSE(iceCredentials(QStringLiteral("v=0\na=ice-ufrag:abcd\n")));
    EXPECT_FALSE(iceCredentials(QStringLiteral("v=0\na=ice-pwd:abcd\n")));
}

TEST(IceCredentials, GeneratedCredentialsAreValidAndFresh) {
    const QRegularExpression iceChars(QStringLiteral("^[A-Za-z0-9+/]+$"));
    const IceCredentials a = generateIceCredentials();
    const IceCredentials b = generateIceCredentials();
    EXPECT_GE(a.ufrag.size(), 4);
    EXPECT_GE(a.pwd.size(), 22);
    EXPECT_TRUE(iceChars.match(a.ufrag).hasMatch());
    EXPECT_TRUE(iceChars.match(a.pwd).hasMatch());
    EXPECT_NE(a.ufrag, b.ufrag);
    EXPECT_NE(a.pwd, b.pwd);
}

}  // namespace
}  // namespace pellory::webrtc::link
