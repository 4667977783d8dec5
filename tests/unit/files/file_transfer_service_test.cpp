/*
 * Runs two FileTransferService desks against each other and checks whole transfers from end to
 * end: offers, acceptance, chunking, hashes, failures, cancelling, timeouts, progress pacing and
 * clearing. Each test starts a send on the client and lets the host see the offer through pump().
 * It then accepts or rejects the offer and moves the shared ManualClock forward, calling pump()
 * between steps so queued control messages and clock sleeps advance in a known order. Results are
 * checked in three places: the JSON messages the client recorded, grouped by their "t" type, each
 * side's transfer record, and the real files left under the host's Downloads and tmp folders.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>

#include <algorithm>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "run_task.h"
#include "transfer_desks.h"

using namespace pellory;
using namespace pellory::test;

namespace {

// The sha the fd message must carry when zero bytes were sent; only the empty-file and
// empty-stream cases compare against it.
constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Fixture with a client desk and a host desk that share one clock, each with its own folder tree
// under a fresh temporary directory.
class FileTransferPair : public ::testing::Test {
protected:
    // Both directions are joined, so the host's accept, reject and cancel messages reach the
    // client just as the client's offers and chunks reach the host.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        joinChannel(host_, client_);
        joinChannel(client_, host_);
    }

    // Starts a stream send from the client; the offer is on its way.
    std::unique_ptr<TaskProbe<void>> sendStream(const QString& name, qint64 announced,
                                                const QByteArray& content) {
        // The buffer is handed over unopened. The announced size may differ from content.size(),
        // which the size-mismatch test relies on.
        auto buffer = std::make_shared<QBuffer>();
        buffer->setData(content);
        return std::make_unique<TaskProbe<void>>(
            client_.service.sendFileStream(name, announced, std::move(buffer)));
    }

    // Returns the id of the first pending offer on the host after pumping, or an empty string when
    // none arrived, so callers can assert on emptiness.
    QString offeredId() {
        pump();
        const auto offers = host_.service.pendingOffers();
        return offers.isEmpty() ? QString() : offers.front().id;
    }

    // Offer arrives at the host, the host accepts, everything is delivered.
    QString acceptOffer() {
        // With bufferWaitMs at zero, the pump after acceptOffer lets acceptance, every chunk and
        // the done message bounce until nothing is in flight, so a whole send ends here.
        const QString id = offeredId();
        host_.service.acceptOffer(id);
        pump();
        return id;
    }

    // Returns "<unreadable>" when the file cannot be opened, rather than an empty array, so a
    // missing file never equals empty expected content.
    static QByteArray readFile(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

    // Declared before the desks because members are built in declaration order, so the directory
    // already has its path when the desks' roots are formed.
    QTemporaryDir dir_;
    ManualClock clock_;
    Desk client_{clock_, dir_.path() + "/client"};
    Desk host_{clock_, dir_.path() + "/host"};
};

// Chunk counts are sizes divided by 24576 and rounded up: 24577 bytes give 2 chunks, 200,000 give
// 9 (8 full chunks are 196,608 bytes) and 100,000 give 5. Zero bytes send no chunk but still one
// offer and one done message.
TEST_F(FileTransferPair, SentFilesArriveWholeAndChunkedExactly) {
    struct Case {
        const char* what;
        qsizetype size;
        bool fromStream;
        int expectedChunks;
    };
    const Case cases[] = {
        {"empty file", 0, false, 0},
        {"empty stream", 0, true, 0},
        {"exactly one chunk", 24576, true, 1},
        {"one byte over a chunk", 24577, true, 2},
        {"several read blocks", 200'000, true, 9},
        {"bytes in memory", 100'000, false, 5},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case so the fm, fc and fd counts below see only this case's messages;
        // the host's list is left alone.
        client_.sent.clear();
        // The seed differs per case so each content differs, and the index in the name keeps every
        // saved path unique.
        const QByteArray content = randomBytes(c.size, 7 + index);
        const QString name = QStringLiteral("file%1.bin").arg(index++);
        std::unique_ptr<TaskProbe<void>> sending;
        if (c.fromStream) {
            sending = sendStream(name, c.size, content);
        } else {
            sending = std::make_unique<TaskProbe<void>>(client_.service.sendFile(name, content));
        }
        const QString id = acceptOffer();
        // With no buffer wait, the send task must already have finished inside acceptOffer's pump.
        ASSERT_TRUE(sending->done());
        sending->get();

        const auto offer = client_.sentOfType("fm");
        ASSERT_EQ(offer.size(), 1u);
        EXPECT_EQ(offer[0]["size"], c.size);
        // Only a send from memory knows its hash before the offer.
        EXPECT_EQ(offer[0].contains("sha"), !c.fromStream);
        const auto chunks = client_.sentOfType("fc");
        ASSERT_EQ(static_cast<int>(chunks.size()), c.expectedChunks);
        for (size_t i = 0; i < chunks.size(); ++i) {
            // Sequence numbers start at 0 and rise by one with no gaps.
            EXPECT_EQ(chunks[i]["seq"], i);
            EXPECT_FALSE(chunks[i]["data"].get<std::string>().empty());
        }
        const auto done = client_.sentOfType("fd");
        ASSERT_EQ(done.size(), 1u);
        // Only empty content has a fixed hash known here to compare against.
        if (c.size == 0) {
            EXPECT_EQ(done[0]["sha"], kEmptySha);
        }

        const auto sent = client_.service.transfer(id);
        const auto received = host_.service.transfer(id);
        ASSERT_TRUE(sent && received);
        EXPECT_EQ(sent->status, TransferStatus::Completed);
        EXPECT_EQ(sent->transferred, c.size);
        EXPECT_EQ(received->status, TransferStatus::Completed)
            << received->reason.value_or("").toStdString();
        // Progress must be exactly 1.0 even in the empty cases, where transferred and size are
        // both 0.
        EXPECT_EQ(received->progress(), 1.0);
        ASSERT_TRUE(received->savedPath);
        EXPECT_EQ(*received->savedPath, host_.savedPath(name));
        EXPECT_EQ(readFile(*received->savedPath), content);
        // No temporary file may remain once the received file is saved.
        EXPECT_TRUE(host_.temporaryFiles().isEmpty());
    }
    // Newest first on both sides.
    EXPECT_EQ(host_.service.transfers().front().name, "file5.bin");
    EXPECT_EQ(client_.service.transfers().back().name, "file0.bin");
}

TEST_F(FileTransferPair, FileOnDiskIsSentFromItsStream) {
    const QByteArray content = randomBytes(300'000, 99);
    const QString path = dir_.path() + "/picked.dat";
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    auto file = std::make_shared<QFile>(path);  // not opened: the service opens it
    TaskProbe<void> sending(client_.service.sendFileStream("picked.dat", content.size(), file));
    acceptOffer();
    ASSERT_TRUE(sending.done());
    EXPECT_EQ(readFile(host_.savedPath("picked.dat")), content);
}

// Each case announces one size but streams another. A larger stream is caught while sending, even
// when all of it fits in one chunk. A smaller one shows up only at the end, with the sender giving
// the byte counts and the host reporting a size mismatch.
TEST_F(FileTransferPair, StreamOfAnotherSizeThanAnnouncedFailsOnBothSides) {
    struct Case {
        const char* what;
        qint64 announced;
        qsizetype actual;
        QString senderReason;
        QString receiverReason;
    };
    const Case cases[] = {
        {"larger", 30'000, 30'001, "File is larger than announced",
         "File is larger than announced"},
        {"larger within the first chunk", 10, 11, "File is larger than announced",
         "File is larger than announced"},
        {"smaller", 30'000, 29'999, "File size changed while sending (29999 of 30000 bytes)",
         "Size mismatch"},
        {"empty instead", 5, 0, "File size changed while sending (0 of 5 bytes)", "Size mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Announces c.announced bytes while the buffer holds c.actual bytes.
        auto sending = sendStream("odd.bin", c.announced, randomBytes(c.actual, 3));
        const QString id = acceptOffer();
        ASSERT_TRUE(sending->done());
        EXPECT_EQ(client_.service.transfer(id)->status, TransferStatus::Failed);
        EXPECT_EQ(client_.service.transfer(id)->reason, c.senderReason);
        EXPECT_EQ(host_.service.transfer(id)->status, TransferStatus::Cancelled);
        EXPECT_EQ(host_.service.transfer(id)->reason, c.receiverReason);
        // Neither a partial file nor a whole one may survive in Downloads or tmp.
        EXPECT_TRUE(host_.savedFiles().isEmpty());
        EXPECT_TRUE(host_.temporaryFiles().isEmpty());
    }
}

// The deadline is 120,000 ms: at 119,999 the offer is still pending and the send still running,
// and one more millisecond ends both.
TEST_F(FileTransferPair, UnansweredOfferTimesOutAfterTwoMinutes) {
    auto sending = sendStream("late.bin", 3, "abc");
    const QString id = offeredId();
    ASSERT_FALSE(id.isEmpty());
    clock_.advance(119'999);
    pump();
    EXPECT_FALSE(sending->done());
    EXPECT_EQ(host_.service.pendingOffers().size(), 1);

    clock_.advance(1);
    pump();
    ASSERT_TRUE(sending->done());
    EXPECT_EQ(client_.service.transfer(id)->status, TransferStatus::Failed);
    EXPECT_EQ(client_.service.transfer(id)->reason,
              "Receiver did not accept the file (it may need an update)");
    // The sender withdraws the offer with an fx message carrying this reason, which also clears
    // the host's pending list.
    EXPECT_EQ(client_.sentOfType("fx").at(0)["reason"], "Offer timed out");
    EXPECT_TRUE(host_.service.pendingOffers().isEmpty());
    // Accepting the withdrawn offer now does nothing.
    host_.service.acceptOffer(id);
    // Lets any reply flow; the stale accept must not produce an fa message.
    pump();
    EXPECT_TRUE(host_.sentOfType("fa").empty());
    EXPECT_TRUE(host_.temporaryFiles().isEmpty());
}

TEST_F(FileTransferPair, DeclinedOfferIsCancelledOnTheSender) {
    auto sending = sendStream("no.bin", 3, "abc");
    const QString id = offeredId();
    // Rejected before any chunk was sent; the host keeps no transfer record for a declined offer.
    host_.service.rejectOffer(id);
    pump();
    ASSERT_TRUE(sending->done());
    EXPECT_EQ(client_.service.transfer(id)->status, TransferStatus::Cancelled);
    EXPECT_EQ(client_.service.transfer(id)->reason, "Declined by receiver");
    EXPECT_TRUE(client_.sentOfType("fc").empty());
    EXPECT_TRUE(host_.service.pendingOffers().isEmpty());
    EXPECT_FALSE(host_.service.transfer(id).has_value());
}

// Runs once per side on the same desks; only client_.sent is reset between passes.
TEST_F(FileTransferPair, CancelMidTransferFromEitherSideLeavesNothing) {
    for (const bool bySender : {true, false}) {
        SCOPED_TRACE(bySender ? "by the sender" : "by the receiver");
        // Each chunk waits 10 ms of clock, so five 10 ms steps deliver exactly five chunks: 5 ×
        // 24576 = 122,880 bytes.
        client_.bufferWaitMs = 10;  // one chunk per 10 ms of clock time
        auto sending = sendStream("half.bin", 10 * 24576, randomBytes(10 * 24576, 5));
        const QString id = acceptOffer();
        for (int i = 0; i < 5; ++i) {
            clock_.advance(10);
            pump();
        }
        ASSERT_EQ(host_.service.transfer(id)->transferred, 5 * 24576);
        // One temporary file exists mid-transfer, and cancelling must remove it.
        ASSERT_EQ(host_.temporaryFiles().size(), 1);

        (bySender ? client_ : host_).service.cancelTransfer(id);
        pump();
        // The 100 ms step wakes any buffer wait the sender is still in, so it notices the cancel
        // and its task ends.
        clock_.advance(100);
        pump();
        ASSERT_TRUE(sending->done());
        const auto sent = client_.service.transfer(id);
        const auto received = host_.service.transfer(id);
        EXPECT_EQ(sent->status, TransferStatus::Cancelled);
        EXPECT_EQ(received->status, TransferStatus::Cancelled);
        // The side that cancels records no reason; the other side gets a reason naming who
        // cancelled.
        if (bySender) {
            EXPECT_EQ(sent->reason, std::nullopt);
            EXPECT_EQ(received->reason, "Cancelled by sender");
        } else {
            EXPECT_EQ(sent->reason, "Cancelled by receiver");
            EXPECT_EQ(received->reason, std::nullopt);
        }
        // At most six chunks: the five delivered plus one that may have been in its buffer wait
        // when the cancel came.
        EXPECT_LE(client_.sentOfType("fc").size(), 6u);
        EXPECT_TRUE(client_.sentOfType("fd").empty());
        EXPECT_TRUE(host_.savedFiles().isEmpty());
        EXPECT_TRUE(host_.temporaryFiles().isEmpty());
        client_.sent.clear();
    }
}

TEST_F(FileTransferPair, ProgressIsAnnouncedAtMostEveryTenthOfASecondAndNeverLagsFurther) {
    // Each chunk waits 30 ms for the channel: 20 chunks take about 600 ms.
    client_.bufferWaitMs = 30;
    // Twenty full chunks of kChunkBytes, so there are many progress steps to pace.
    const qint64 size = 20 * FileTransferService::kChunkBytes;
    auto sending = sendStream("paced.bin", size, randomBytes(size, 11));
    const QString id = acceptOffer();

    struct Shown {
        WallTime at;
        qint64 transferred;
        TransferStatus status;
    };
    std::vector<Shown> shown[2];  // what each changed() showed: host, client
    std::vector<QMetaObject::Connection> connections;
    for (int side = 0; side < 2; ++side) {
        Desk& desk = side == 0 ? host_ : client_;
        connections.push_back(
            QObject::connect(&desk.service, &FileTransferService::changed, [&, side] {
                Desk& d = side == 0 ? host_ : client_;
                if (const auto item = d.service.transfer(id))
                    shown[side].push_back({clock_.now(), item->transferred, item->status});
            }));
    }
    // The host's real progress, looked at every 5 ms.
    std::vector<std::pair<WallTime, qint64>> received;
    // Steps 5 ms at a time up to a 3000 ms cap, stopping as soon as the send task ends.
    for (int ms = 0; ms < 3000 && !sending->done(); ms += 5) {
        clock_.advance(5);
        pump();
        const qint64 now = host_.service.transfer(id)->transferred;
        // Records a timestamp only when the host's byte count has moved.
        if (received.empty() || received.back().second != now)
            received.push_back({clock_.now(), now});
    }
    pump();
    // Disconnected so later changed() signals from the fixture's services cannot reach lambdas
    // that reference these vectors.
    for (const auto& c : connections) QObject::disconnect(c);
    ASSERT_TRUE(sending->done());

    for (int side = 0; side < 2; ++side) {
        SCOPED_TRACE(side == 0 ? "host" : "client");
        const auto& list = shown[side];
        // At least three updates are required: early progress, further progress and completion.
        ASSERT_GE(list.size(), 3u);
        // Progress while running: no closer together than the interval.
        for (size_t i = 1; i < list.size(); ++i) {
            // Only Active updates are paced; the final Completed update may follow sooner than the
            // interval.
            if (list[i].status != TransferStatus::Active) continue;
            EXPECT_GE(list[i].at - list[i - 1].at, FileTransferService::kProgressInterval) << i;
        }
        // The end at once and exact.
        EXPECT_EQ(list.back().status, TransferStatus::Completed);
        EXPECT_EQ(list.back().transferred, size);
    }
    // Every step of the host's progress is shown within the interval.
    const auto& host = shown[0];
    for (const auto& [at, bytes] : received) {
        // A step with b bytes at time t counts as reported when some host update at or after t, no
        // more than kProgressInterval later, shows at least b bytes.
        const bool reported = std::any_of(host.begin(), host.end(), [&](const Shown& s) {
            return s.at >= at && s.at - at <= FileTransferService::kProgressInterval &&
                   s.transferred >= bytes;
        });
        EXPECT_TRUE(reported) << bytes << " bytes";
    }
}

TEST_F(FileTransferPair, CancellingAnEndedTransferChangesNothing) {
    auto sending = sendStream("done.txt", 3, "abc");
    const QString id = acceptOffer();
    ASSERT_TRUE(sending->done());
    // Snapshots of both sent lists, used to prove that cancelling an ended transfer sends nothing.
    const size_t clientSent = client_.sent.size();
    const size_t hostSent = host_.sent.size();
    int changes = 0;
    QObject::connect(&host_.service, &FileTransferService::changed, [&] { ++changes; });
    QObject::connect(&client_.service, &FileTransferService::changed, [&] { ++changes; });

    client_.service.cancelTransfer(id);
    host_.service.cancelTransfer(id);
    pump();
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(client_.sent.size(), clientSent);
    EXPECT_EQ(host_.sent.size(), hostSent);
    EXPECT_EQ(client_.service.transfer(id)->status, TransferStatus::Completed);
    EXPECT_EQ(host_.service.transfer(id)->status, TransferStatus::Completed);
    EXPECT_EQ(readFile(host_.savedPath("done.txt")), "abc");
}

// The capacity is three chunks, so the fourth add throws in FullDiskSink. The host stops at 3 ×
// 24576 = 73,728 bytes and fails with the sink's message after "Write failed: ".
TEST_F(FileTransferPair, ReceiverDiskFullFailsBothWithTheWriteError) {
    host_.diskCapacity = 3 * 24576;
    client_.bufferWaitMs = 10;  // still sending when the receiver's answer comes
    auto sending = sendStream("big.bin", 8 * 24576, randomBytes(8 * 24576, 11));
    const QString id = acceptOffer();
    // Up to eight 10 ms steps, leaving early once the sender's task has ended.
    for (int i = 0; i < 8 && !sending->done(); ++i) {
        clock_.advance(10);
        pump();
    }
    ASSERT_TRUE(sending->done());
    // Fewer than all 8 chunks go out, because the host's failure reaches the sender mid-send.
    EXPECT_LT(client_.sentOfType("fc").size(), 8u);
    EXPECT_TRUE(client_.sentOfType("fd").empty());
    const auto received = host_.service.transfer(id);
    EXPECT_EQ(received->status, TransferStatus::Failed);
    EXPECT_EQ(received->reason, "Write failed: No space left on device");
    EXPECT_EQ(received->transferred, 3 * 24576);
    // The sender hears the receiver's reason.
    EXPECT_EQ(client_.service.transfer(id)->status, TransferStatus::Cancelled);
    EXPECT_EQ(client_.service.transfer(id)->reason, "Write failed: No space left on device");
    EXPECT_TRUE(host_.savedFiles().isEmpty());
    EXPECT_TRUE(host_.temporaryFiles().isEmpty());
}

TEST_F(FileTransferPair, ReceiverThatCannotCreateTheFileTellsTheSender) {
    // openDeskSink throws before any sink exists. The host fails with that error, while the sender
    // is given a generic reason.
    host_.cannotCreateFiles = true;
    auto sending = sendStream("x.bin", 3, "abc");
    const QString id = acceptOffer();
    ASSERT_TRUE(sending->done());
    EXPECT_EQ(host_.service.transfer(id)->status, TransferStatus::Failed);
    EXPECT_EQ(host_.service.transfer(id)->reason, "Cannot create file: Permission denied");
    EXPECT_EQ(client_.service.transfer(id)->status, TransferStatus::Cancelled);
    EXPECT_EQ(client_.service.transfer(id)->reason, "Receiver cannot save the file");
}

TEST_F(FileTransferPair, ChannelTroubleFailsTheSendWithItsReason) {
    // The offer cannot be sent at all.
    client_.channelOpen = false;
    // The bound send function returns false while the channel is closed. This desk was joined
    // without waitForOpen, so the send fails at once.
    TaskProbe<void> unsent(client_.service.sendFile("a.txt", "abc"));
    ASSERT_TRUE(unsent.done());
    EXPECT_EQ(client_.service.transfers().front().reason, "Connection closed");
    client_.channelOpen = true;

    // The buffer never drains: the first chunk fails with the engine's error.
    client_.bufferNeverDrains = true;
    // waitDeskBuffer throws on the first chunk. Its message becomes the sender's reason, while the
    // host is told only "Sender error".
    auto stuck = sendStream("b.txt", 3, "abc");
    const QString id = acceptOffer();
    ASSERT_TRUE(stuck->done());
    EXPECT_EQ(client_.service.transfer(id)->status, TransferStatus::Failed);
    EXPECT_EQ(client_.service.transfer(id)->reason, "Data channel is not draining");
    EXPECT_EQ(host_.service.transfer(id)->status, TransferStatus::Cancelled);
    EXPECT_EQ(host_.service.transfer(id)->reason, "Sender error");
    EXPECT_TRUE(host_.temporaryFiles().isEmpty());
    client_.bufferNeverDrains = false;

    // The channel closes during the transfer.
    client_.bufferWaitMs = 10;
    // Four chunks are sent. After one 10 ms step exactly one chunk is out, and closing the channel
    // then makes the next send fail, so transferred stops at 24576.
    auto cut = sendStream("c.bin", 4 * 24576, randomBytes(4 * 24576, 2));
    const QString cutId = acceptOffer();
    clock_.advance(10);
    pump();
    client_.channelOpen = false;
    clock_.advance(10);
    pump();
    ASSERT_TRUE(cut->done());
    EXPECT_EQ(client_.service.transfer(cutId)->reason, "Connection closed during transfer");
    EXPECT_EQ(client_.service.transfer(cutId)->transferred, 24576);
}

// A file picked just after the session connected, before the control
// channel is open: the send waits for the channel instead of failing. It
// goes out once the channel opens, fails when the channel never opens, and
// ends without a word when cancelled or cleared while waiting.
TEST_F(FileTransferPair, SendBeforeTheChannelOpensWaitsForIt) {
    // Rebinds the client so sends wait in waitDeskChannel. It polls every 15 ms and gives up after
    // channelOpenLimitMs (30,000) or once sessionEnded is set.
    joinChannel(client_, host_, /*waitForOpen=*/true);
    client_.channelOpen = false;
    TaskProbe<void> early(client_.service.sendFile("early.txt", "abc"));
    pump();
    // 5,000 ms is within the limit, so the send keeps waiting as Active with nothing sent.
    clock_.advance(5000);
    pump();
    EXPECT_FALSE(early.done());
    EXPECT_TRUE(client_.sent.empty());
    ASSERT_EQ(client_.service.transfers().size(), 1);
    EXPECT_EQ(client_.service.transfers().front().status, TransferStatus::Active);
    client_.channelOpen = true;
    // 15 ms lets the poll's sleep end so it sees the open channel.
    clock_.advance(15);
    const QString id = acceptOffer();
    ASSERT_FALSE(id.isEmpty()) << "the offer went out once the channel opened";
    ASSERT_TRUE(early.done());
    EXPECT_EQ(client_.service.transfer(id)->status, TransferStatus::Completed);
    EXPECT_EQ(readFile(host_.savedPath("early.txt")), "abc");

    // Each case starts a fresh send with the channel closed, then runs meanwhile while the send
    // waits.
    struct Case {
        const char* what;
        std::function<void(const QString& id)> meanwhile;
        std::optional<TransferStatus> status;  // none: the item is gone
        QString reason;
    };
    const std::vector<Case> cases{
        {"never opens", [&](const QString&) { clock_.advance(30000); }, TransferStatus::Failed,
         "Connection closed"},
        {"cancelled while waiting",
         [&](const QString& id) {
             // Opening the channel and stepping 15 ms after the cancel wakes the poll, which shows
             // that a cancelled send still sends no fm message.
             client_.service.cancelTransfer(id);
             client_.channelOpen = true;
             clock_.advance(15);
         },
         TransferStatus::Cancelled, ""},
        {"session ends while waiting",
         [&](const QString&) {
             // clear() removes the item, and sessionEnded makes the poll return false on its next
             // wake.
             client_.service.clear();
             client_.sessionEnded = true;
             clock_.advance(15);
         },
         std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        client_.channelOpen = false;
        client_.sessionEnded = false;
        client_.sent.clear();
        TaskProbe<void> waiting(client_.service.sendFile("w.txt", "abc"));
        // The new send is the newest item, so front() holds its id.
        const QString waitingId = client_.service.transfers().front().id;
        pump();
        c.meanwhile(waitingId);
        pump();
        ASSERT_TRUE(waiting.done());
        EXPECT_TRUE(client_.sentOfType("fm").empty());
        const auto item = client_.service.transfer(waitingId);
        // Whether the item exists must match whether the case expects a status; the session-end
        // case expects no item at all.
        ASSERT_EQ(item.has_value(), c.status.has_value());
        if (item) {
            EXPECT_EQ(item->status, *c.status);
            EXPECT_EQ(item->reason.value_or(""), c.reason);
        }
    }
    // Opening the channel after the loop must not release any of the waited sends to the host.
    client_.channelOpen = true;
    pump();
    EXPECT_TRUE(host_.service.pendingOffers().isEmpty());
}

TEST_F(FileTransferPair, ClearEndsEverythingQuietly) {
    client_.bufferWaitMs = 10;
    auto running = sendStream("run.bin", 4 * 24576, randomBytes(4 * 24576, 4));
    // One chunk goes out after this step, so a transfer is running with a temporary file on the
    // host.
    const QString runningId = acceptOffer();
    clock_.advance(10);
    pump();
    // The second offer reaches the host but is never accepted, so it stays pending.
    auto waiting = sendStream("wait.bin", 3, "abc");
    pump();
    ASSERT_EQ(host_.service.pendingOffers().size(), 1);
    ASSERT_EQ(host_.temporaryFiles().size(), 1);
    // Turned off so the loop below can check that clear() turns enabled back on.
    host_.service.setEnabled(false);

    const size_t sentBefore = client_.sent.size();
    client_.service.clear();
    host_.service.clear();
    // The clock step ends the running sender's buffer wait so its task sees the clear and
    // finishes.
    clock_.advance(200);
    pump();
    EXPECT_TRUE(running->done());
    EXPECT_TRUE(waiting->done());
    // Clearing sends nothing to the peer.
    EXPECT_EQ(client_.sent.size(), sentBefore);  // nothing more said to the peer
    for (Desk* desk : {&client_, &host_}) {
        EXPECT_TRUE(desk->service.transfers().isEmpty());
        EXPECT_TRUE(desk->service.pendingOffers().isEmpty());
        EXPECT_TRUE(desk->service.enabled());
    }
    EXPECT_TRUE(host_.temporaryFiles().isEmpty());
    EXPECT_TRUE(host_.savedFiles().isEmpty());
    EXPECT_FALSE(host_.service.transfer(runningId).has_value());
}

TEST_F(FileTransferPair, ProgressIsVisibleToTheScreens) {
    client_.bufferWaitMs = 10;
    // After one 10 ms step, 1 of the 4 chunks has arrived, which gives the 0.25 progress checked
    // below.
    auto sending = sendStream("p.bin", 4 * 24576, randomBytes(4 * 24576, 8));
    const QString id = acceptOffer();
    clock_.advance(10);
    pump();
    // Rows from transfersForView are maps with string id, direction and status fields and a
    // numeric progress field.
    const QVariantMap row = host_.service.transfersForView().front().toMap();
    EXPECT_EQ(row["id"].toString(), id);
    EXPECT_EQ(row["direction"].toString(), "receiving");
    EXPECT_EQ(row["status"].toString(), "active");
    EXPECT_DOUBLE_EQ(row["progress"].toDouble(), 0.25);
    EXPECT_EQ(client_.service.transfersForView().front().toMap()["direction"].toString(),
              "sending");
    // The remaining three chunks need 30 ms, well within 100 ms.
    clock_.advance(100);
    pump();
    EXPECT_TRUE(sending->done());
}

}  // namespace
