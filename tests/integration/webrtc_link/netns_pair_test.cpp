/*
 * Tests NetnsPair by running the probe program as a real UDP echo server in side B and pinging it
 * from side A. The first test checks that the link works, that cut() stops it and restore() brings
 * it back, and that `ip netns list` no longer shows either namespace once the pair is destroyed.
 * The second test checks that two pairs alive at the same time get different names and cannot
 * reach each other. Both tests skip when the first pair cannot be set up.
 */
#include "netns_pair.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace pellory::test {
namespace {

using Side = NetnsPair::Side;

// Pings B's echo from A; true when every ping came back.
bool reachable(const NetnsPair& pair, int count = 2) {
    QProcess ping;
    // The probe's ping mode exits 0 only when every one of `count` pings is answered, each within
    // 300 ms.
    pair.start(ping, Side::A, QStringLiteral(LINK_UDP_PROBE),
               {"ping", pair.address(Side::B), "40400", QString::number(count), "300"});
    // A crash, a timeout or a missed reply each count as unreachable.
    return ping.waitForFinished(10000) && ping.exitStatus() == QProcess::NormalExit &&
           ping.exitCode() == 0;
}

QString namespaces() {
    QProcess list;
    list.start(QStringLiteral("ip"), {"netns", "list"});
    list.waitForFinished(5000);
    return QString::fromLocal8Bit(list.readAll());
}

TEST(NetnsPair, CutAndRestoreTheLinkBetweenTwoProcesses) {
    QString a, b;
    {
        // The scope ends before the final checks, so the pair's destructor must have removed both
        // namespaces by then.
        NetnsPair pair;
        if (!pair.ok())
            GTEST_SKIP() << "network namespaces unavailable: " << pair.error().toStdString();
        a = pair.name(Side::A);
        b = pair.name(Side::B);
        EXPECT_TRUE(namespaces().contains(a));

        QProcess echo;
        pair.start(echo, Side::B, QStringLiteral(LINK_UDP_PROBE), {"echo", "40400"});
        // The probe prints "ready" only after binding, so pinging before this line could lose the
        // first datagrams.
        ASSERT_TRUE(echo.waitForReadyRead(5000)) << echo.errorString().toStdString();
        ASSERT_EQ(echo.readLine().trimmed(), "ready");

        EXPECT_TRUE(reachable(pair));
        ASSERT_TRUE(pair.cut()) << pair.error().toStdString();
        EXPECT_FALSE(reachable(pair));
        ASSERT_TRUE(pair.restore()) << pair.error().toStdString();
        EXPECT_TRUE(reachable(pair));

        echo.kill();
        echo.waitForFinished(2000);
    }
    const QString after = namespaces();
    EXPECT_FALSE(after.contains(a));
    EXPECT_FALSE(after.contains(b));
}

TEST(NetnsPair, PairsDoNotShareAPath) {
    NetnsPair first;
    NetnsPair second;
    if (!first.ok())
        GTEST_SKIP() << "network namespaces unavailable: " << first.error().toStdString();
    ASSERT_TRUE(second.ok()) << second.error().toStdString();
    EXPECT_NE(first.name(Side::A), second.name(Side::A));
    QProcess echo;
    first.start(echo, Side::B, QStringLiteral(LINK_UDP_PROBE), {"echo", "40400"});
    ASSERT_TRUE(echo.waitForReadyRead(5000));
    EXPECT_TRUE(reachable(first));
    // The same address in the second pair is another, silent machine.
    EXPECT_FALSE(reachable(second, 1));
    echo.kill();
    echo.waitForFinished(2000);
}

}  // namespace
}  // namespace pellory::test
