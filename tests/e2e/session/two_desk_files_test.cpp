// File transfers between two desks in two processes: the real signaling
// server on loopback, real webrtcbin peers with the link layer, the files
// going through the session's control channel. Each desk saves into its own
// Downloads folder and writes its ".part" files into its own TMPDIR.
//
// PELLORY_FILE_TEST_MB sets the size of the large files (default 50).
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "desk_runner.h"
#include "signal_server_process.h"
#include "xvfb_display.h"

namespace pellory::test {
namespace {

constexpr const char* kHostId = "222222222";
constexpr const char* kClientId = "111111111";
constexpr const char* kPassword = "files both ways";

using Event = DeskRunner::Event;

qint64 largeFileBytes() {
    const char* mb = std::getenv("PELLORY_FILE_TEST_MB");
    const long value = mb ? std::atol(mb) : 0;
    return qint64(value > 0 ? value : 50) * 1024 * 1024;
}

QByteArray sha256Of(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

void writeRandomFile(const QString& path, qint64 size) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 left = size; left > 0;) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()),
                                              block.size() / 4);
        const qint64 n = std::min<qint64>(left, block.size());
        ASSERT_EQ(file.write(block.constData(), n), n);
        left -= n;
    }
}

struct DeskSide {
    std::unique_ptr<DeskRunner> runner;
    QString downloads;  // where received files end up
    QString tmp;        // where ".part" files are written
    QString outbox;     // files this desk sends

    QStringList saved() const {
        return QDir(downloads).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }
    QStringList partFiles() const {
        return QDir(tmp).entryList({"*.part"}, QDir::Files | QDir::Hidden, QDir::Name);
    }
};

bool isTransfer(const Event& e, const std::string& direction, const std::string& status) {
    return e.value("ev", "") == "transfer" && e.value("direction", "") == direction &&
           (status.empty() || e.value("status", "") == status);
}
bool isEndedTransfer(const Event& e, const std::string& direction) {
    return isTransfer(e, direction, "") && e.value("status", "") != "active";
}

class TwoDeskFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.error();
        ASSERT_TRUE(display.ok()) << display.error();
        ASSERT_TRUE(dirs.isValid());
        host = startDesk(kHostId, "Host Desk", true);
        client = startDesk(kClientId, "Client Desk", false);
        ASSERT_TRUE(host.runner && client.runner);
        client.runner->send(std::string("connect ") + kHostId + " " + kPassword);
        ASSERT_GE(client.runner->waitForPhase("connected", 30000), 0) << client.runner->dump();
        ASSERT_GE(host.runner->waitForPhase("connected", 10000), 0) << host.runner->dump();
    }

    DeskSide startDesk(const std::string& id, const std::string& name, bool isHost) {
        const QString dir = dirs.path() + "/" + QString::fromStdString(id);
        DeskSide side;
        side.tmp = dir + "/tmp";
        side.outbox = dir + "/outbox";
        const QString config = dir + "/config";
        for (const auto& d : {dir, side.tmp, side.outbox, config}) QDir().mkpath(d);
        // Qt takes the Downloads folder from the user's folder list.
        QFile dirsFile(config + "/user-dirs.dirs");
        if (!dirsFile.open(QIODevice::WriteOnly)) return side;
        dirsFile.write(QStringLiteral("XDG_DOWNLOAD_DIR=\"%1/Downloads\"\n").arg(dir).toUtf8());
        dirsFile.close();
        side.downloads = dir + "/Downloads/Pellory";

        DeskRunner::Options options;
        options.id = id;
        options.name = name;
        options.signalUrl = server.wsUrl();
        options.dir = dir.toStdString();
        options.unattended = isHost ? kPassword : "";
        options.hostAgent = isHost;
        options.display = isHost ? display.name() : std::string();
        options.env = {{"XDG_CONFIG_HOME", config.toStdString()},
                       {"TMPDIR", side.tmp.toStdString()}};
        side.runner = std::make_unique<DeskRunner>(options);
        EXPECT_GE(side.runner->waitFor([](const Event& e) { return e.value("ev", "") == "ready"; },
                                       20000),
                  0)
            << name << " did not register";
        return side;
    }

    // Waits for the next offer on `side` after `from` and answers it.
    void answerOffer(DeskSide& side, std::size_t from, const char* answer) {
        ASSERT_GE(side.runner->waitFor([](const Event& e) { return e.value("ev", "") == "offer"; },
                                       20000, from),
                  0)
            << side.runner->dump();
        side.runner->send(answer);
    }

    Event waitEnded(DeskSide& side, const std::string& direction, std::size_t from, int limitMs) {
        const int at = side.runner->waitFor(
            [&](const Event& e) { return isEndedTransfer(e, direction); }, limitMs, from);
        if (at < 0) return Event::object();
        return side.runner->events[std::size_t(at)];
    }

    SignalServerProcess server;
    XvfbDisplay display{XvfbDisplay::Options{640, 480, 24, {"-noreset"}}};
    QTemporaryDir dirs;
    DeskSide host;
    DeskSide client;
};

TEST_F(TwoDeskFilesTest, BothDirectionsAtOnceArriveByteIdenticalAndASecondCopyGetsItsOwnName) {
    const qint64 size = largeFileBytes();
    // Leading dots are dropped from a received name.
    const QString fromClient = client.outbox + "/..client data.bin";
    const QString fromHost = host.outbox + "/host data.bin";
    writeRandomFile(fromClient, size);
    writeRandomFile(fromHost, size + 12345);

    auto hostFrom = host.runner->events.size();
    auto clientFrom = client.runner->events.size();
    client.runner->send("send " + fromClient.toStdString());
    host.runner->send("send " + fromHost.toStdString());
    answerOffer(host, hostFrom, "accept-file");
    answerOffer(client, clientFrom, "accept-file");

    const int limit = 60000 + int(size / (256 * 1024)) * 1000;  // at least 256 KB/s
    const Event atHost = waitEnded(host, "receiving", hostFrom, limit);
    const Event atClient = waitEnded(client, "receiving", clientFrom, limit);
    ASSERT_EQ(atHost.value("status", ""), "completed") << host.runner->dump();
    ASSERT_EQ(atClient.value("status", ""), "completed") << client.runner->dump();
    EXPECT_EQ(atHost["size"], size);
    EXPECT_EQ(atClient["size"], size + 12345);
    EXPECT_EQ(host.saved(), QStringList{"client data.bin"});
    EXPECT_EQ(client.saved(), QStringList{"host data.bin"});
    EXPECT_EQ(QString::fromStdString(atHost.value("savedPath", "")),
              host.downloads + "/client data.bin");
    EXPECT_EQ(sha256Of(host.downloads + "/client data.bin"), sha256Of(fromClient));
    EXPECT_EQ(sha256Of(client.downloads + "/host data.bin"), sha256Of(fromHost));
    EXPECT_TRUE(host.partFiles().isEmpty()) << host.partFiles().join(",").toStdString();
    EXPECT_TRUE(client.partFiles().isEmpty()) << client.partFiles().join(",").toStdString();
    // The senders saw theirs complete too.
    EXPECT_EQ(waitEnded(client, "sending", clientFrom, 10000).value("status", ""), "completed");
    EXPECT_EQ(waitEnded(host, "sending", hostFrom, 10000).value("status", ""), "completed");

    // The same name again: stored beside the first, which stays as it was.
    hostFrom = host.runner->events.size();
    client.runner->send("send " + fromClient.toStdString());
    answerOffer(host, hostFrom, "accept-file");
    const Event again = waitEnded(host, "receiving", hostFrom, limit);
    ASSERT_EQ(again.value("status", ""), "completed") << host.runner->dump();
    const QString secondPath = QString::fromStdString(again.value("savedPath", ""));
    EXPECT_NE(secondPath, host.downloads + "/client data.bin");
    EXPECT_TRUE(QFileInfo(secondPath).fileName().endsWith("_client data.bin"))
        << secondPath.toStdString();
    EXPECT_EQ(host.saved().size(), 2);
    EXPECT_EQ(sha256Of(secondPath), sha256Of(fromClient));
    EXPECT_EQ(sha256Of(host.downloads + "/client data.bin"), sha256Of(fromClient));
}

// Cancelled at about half way by either end: both ends show it cancelled,
// nothing is stored and no ".part" stays behind.
TEST_F(TwoDeskFilesTest, CancelledHalfWayBySenderOrReceiverLeavesNothing) {
    const qint64 size = largeFileBytes();
    const QString path = client.outbox + "/half.bin";
    writeRandomFile(path, size);
    for (const bool bySender : {true, false}) {
        SCOPED_TRACE(bySender ? "cancelled by the sender" : "cancelled by the receiver");
        const auto hostFrom = host.runner->events.size();
        const auto clientFrom = client.runner->events.size();
        client.runner->send("send " + path.toStdString());
        answerOffer(host, hostFrom, "accept-file");
        const int half = host.runner->waitFor(
            [&](const Event& e) {
                return isTransfer(e, "receiving", "") &&
                       (e.value("transferred", qint64(0)) * 2 >= size ||
                        e.value("status", "") != "active");
            },
            120000, hostFrom);
        ASSERT_GE(half, 0) << host.runner->dump();
        ASSERT_EQ(host.runner->events[std::size_t(half)].value("status", ""), "active")
            << "ended before it could be cancelled: " << host.runner->dump();
        (bySender ? client : host).runner->send("cancel-file");

        EXPECT_EQ(waitEnded(host, "receiving", hostFrom, 20000).value("status", ""), "cancelled")
            << host.runner->dump();
        EXPECT_EQ(waitEnded(client, "sending", clientFrom, 20000).value("status", ""), "cancelled")
            << client.runner->dump();
        EXPECT_TRUE(host.saved().isEmpty()) << host.saved().join(",").toStdString();
        EXPECT_TRUE(host.partFiles().isEmpty()) << host.partFiles().join(",").toStdString();
    }
}

// Sent the moment the session is connected, before the control channel
// has opened: the offer waits for the channel, the receiver declines it.
TEST_F(TwoDeskFilesTest, DeclinedOfferStoresNothing) {
    const QString path = client.outbox + "/unwanted.txt";
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not wanted here\n");
    }
    const auto hostFrom = host.runner->events.size();
    const auto clientFrom = client.runner->events.size();
    client.runner->send("send " + path.toStdString());
    answerOffer(host, hostFrom, "reject-file");
    const Event sent = waitEnded(client, "sending", clientFrom, 20000);
    EXPECT_EQ(sent.value("status", ""), "cancelled") << client.runner->dump();
    EXPECT_EQ(sent.value("reason", ""), "Declined by receiver") << client.runner->dump();
    EXPECT_TRUE(host.saved().isEmpty());
    EXPECT_TRUE(host.partFiles().isEmpty());
}

// The sending process dies mid-transfer. The host sends, so that the
// receiver is the client, whose session ends within seconds of losing the
// link (a host waits two minutes for its client to come back). The
// receiving item never completes, leaves the list when the session ends,
// and its ".part" file is removed with it.
TEST_F(TwoDeskFilesTest, SenderKilledMidTransferLeavesNothingOnTheReceiver) {
    const qint64 size = largeFileBytes();
    const QString path = host.outbox + "/doomed.bin";
    writeRandomFile(path, size);
    const auto clientFrom = client.runner->events.size();
    host.runner->send("send " + path.toStdString());
    answerOffer(client, clientFrom, "accept-file");
    const int started = client.runner->waitFor(
        [&](const Event& e) {
            return isTransfer(e, "receiving", "") && e.value("transferred", qint64(0)) > 0;
        },
        60000, clientFrom);
    ASSERT_GE(started, 0) << client.runner->dump();
    ASSERT_EQ(client.runner->events[std::size_t(started)].value("status", ""), "active");
    EXPECT_FALSE(client.partFiles().isEmpty()) << "the receiver writes into a .part file";
    host.runner->kill();

    // The link layer notices the silence, restarts go unanswered and the
    // seamless reconnect finds the desk offline.
    const int removed = client.runner->waitFor(
        [](const Event& e) {
            return e.value("ev", "") == "transfer-removed" &&
                   e.value("direction", "") == "receiving";
        },
        90000, std::size_t(started));
    ASSERT_GE(removed, 0) << client.runner->dump();
    EXPECT_EQ(client.runner->events[std::size_t(removed)].value("status", ""), "active")
        << "ended by the session's end, not by the transfer";
    EXPECT_LT(client.runner->waitFor(
                  [](const Event& e) { return isTransfer(e, "receiving", "completed"); }, 0,
                  clientFrom),
              0)
        << client.runner->dump();
    EXPECT_TRUE(client.saved().isEmpty()) << client.saved().join(",").toStdString();
    EXPECT_TRUE(client.partFiles().isEmpty()) << client.partFiles().join(",").toStdString();
}

// A small tmpfs mounted over a folder for the life of the object; needs the
// right to mount (root). Lazily unmounted, so an open file cannot keep it.
class SmallDisk {
public:
    SmallDisk(const QString& where, const char* size) : where_(where) {
        QDir().mkpath(where);
        const std::string options = std::string("size=") + size + ",mode=0700";
        if (::mount("tmpfs", QFile::encodeName(where).constData(), "tmpfs", 0,
                    options.c_str()) != 0) {
            error_ = std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (error_.empty()) ::umount2(QFile::encodeName(where_).constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return error_.empty(); }
    const std::string& error() const { return error_; }

private:
    QString where_;
    std::string error_;
};

// The receiver's disk fills up. Where the ".part" file is written: the
// write fails mid-transfer, the sender hears the receiver's reason, nothing
// stays behind. Where received files are stored: moving the verified file
// into place fails, nothing appears under the name and no ".part" stays.
TEST_F(TwoDeskFilesTest, ReceiverDiskFullFailsAndLeavesNothing) {
    const qint64 size = 16 * 1024 * 1024;
    const QString path = client.outbox + "/big.bin";
    writeRandomFile(path, size);
    {
        SmallDisk full(host.tmp, "4m");
        if (!full.mounted()) {
            GTEST_SKIP() << "cannot mount a small tmpfs: " << full.error();
        }
        const auto hostFrom = host.runner->events.size();
        const auto clientFrom = client.runner->events.size();
        client.runner->send("send " + path.toStdString());
        answerOffer(host, hostFrom, "accept-file");
        const Event received = waitEnded(host, "receiving", hostFrom, 60000);
        EXPECT_EQ(received.value("status", ""), "failed") << host.runner->dump();
        const std::string reason = received.value("reason", "");
        EXPECT_EQ(reason.rfind("Write failed: ", 0), 0u) << reason;
        EXPECT_NE(reason.find("No space left on device"), std::string::npos) << reason;
        const Event sent = waitEnded(client, "sending", clientFrom, 20000);
        EXPECT_EQ(sent.value("status", ""), "cancelled") << client.runner->dump();
        EXPECT_EQ(sent.value("reason", ""), reason) << client.runner->dump();
        EXPECT_TRUE(host.partFiles().isEmpty()) << host.partFiles().join(",").toStdString();
        EXPECT_TRUE(host.saved().isEmpty()) << host.saved().join(",").toStdString();
    }
    {
        // The download folder is host.downloads' parent; Pellory/ is made in it.
        SmallDisk full(QFileInfo(host.downloads).path(), "4m");
        ASSERT_TRUE(full.mounted()) << full.error();
        const auto hostFrom = host.runner->events.size();
        client.runner->send("send " + path.toStdString());
        answerOffer(host, hostFrom, "accept-file");
        const Event received =
            waitEnded(host, "receiving", hostFrom, 60000 + int(size / (256 * 1024)) * 1000);
        EXPECT_EQ(received.value("status", ""), "failed") << host.runner->dump();
        EXPECT_NE(received.value("reason", "").find("No space left on device"), std::string::npos)
            << received.value("reason", "");
        EXPECT_TRUE(host.saved().isEmpty()) << host.saved().join(",").toStdString();
        EXPECT_TRUE(host.partFiles().isEmpty()) << host.partFiles().join(",").toStdString();
    }
}

}  // namespace
}  // namespace pellory::test
