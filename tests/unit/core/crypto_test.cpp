/*
 * Checks the crypto helpers HMAC-SHA256, PBKDF2-SHA256, SHA-256 and constantTimeEquals against
 * fixed expected outputs. toHex turns each digest into lowercase hex for comparison. Each case
 * carries a label so that a failing row can be identified.
 */
#include <gtest/gtest.h>

#include <QByteArray>

#include "core/crypto.h"

using pellory::hmacSha256;
using pellory::pbkdf2Sha256;
using pellory::sha256;
using pellory::toHex;

namespace {

// Builds n copies of c, used for the long repeated keys and data below.
QByteArray repeat(char c, int n) { return QByteArray(n, c); }

struct HmacCase {
    const char* name;
    QByteArray key;
    QByteArray data;
    const char* expected;
};

// RFC 4231, test cases 1-4, 6 and 7 (case 5 is a truncated output).
TEST(Crypto, HmacSha256MatchesRfc4231) {
    QByteArray key4;
    // key4 holds the bytes 1 through 25 in order.
    for (int i = 1; i <= 25; ++i) key4.append(char(i));
    const HmacCase cases[] = {
        {"1", repeat('\x0b', 20), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", repeat('\xaa', 20), repeat('\xdd', 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", key4, repeat('\xcd', 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"6", repeat('\xaa', 131), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", repeat('\xaa', 131),
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toHex(hmacSha256(c.key, c.data)), QString::fromLatin1(c.expected)) << c.name;
    }
}

struct Pbkdf2Case {
    QByteArray password;
    QByteArray salt;
    int iterations;
    int length;
    const char* expected;
};

// RFC 7914 section 11 and the widely published PBKDF2-HMAC-SHA256 vectors
// (the RFC 6070 inputs with SHA-256).
TEST(Crypto, Pbkdf2Sha256MatchesPublishedVectors) {
    // The output lengths 16, 32, 40 and 64 cover output shorter than, equal to and longer than one
    // 32-byte SHA-256 block, the longer ones spanning two blocks.
    const Pbkdf2Case cases[] = {
        {"passwd", "salt", 1, 64,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000, 64,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
        {"password", "salt", 1, 32,
         "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        {"password", "salt", 4096, 32,
         "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
         "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
        {QByteArray("pass\0word", 9), QByteArray("sa\0lt", 5), 4096, 16,
         "89b69d0516f829893c696226650a8687"},
    };
    for (const auto& c : cases) {
        // constData in the label stops at an embedded zero, so that row prints only "pass".
        EXPECT_EQ(toHex(pbkdf2Sha256(c.password, c.salt, c.iterations, c.length)),
                  QString::fromLatin1(c.expected))
            << c.password.constData() << " / " << c.iterations;
    }
}

TEST(Crypto, Sha256OfKnownTexts) {
    EXPECT_EQ(toHex(sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // An empty input must still hash to a full digest.
    EXPECT_EQ(toHex(sha256("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Crypto, ConstantTimeEqualsComparesSizeAndEveryByte) {
    EXPECT_TRUE(pellory::constantTimeEquals("abcdef", "abcdef"));
    EXPECT_FALSE(pellory::constantTimeEquals("abcdef", "abcdeF"));
    // A difference in length alone must make the comparison fail, and so must an empty string
    // against a non-empty one.
    EXPECT_FALSE(pellory::constantTimeEquals("abcdef", "abcde"));
    EXPECT_FALSE(pellory::constantTimeEquals("", "a"));
    EXPECT_TRUE(pellory::constantTimeEquals("", ""));
}

}  // namespace
