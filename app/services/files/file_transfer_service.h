#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "base/clock.h"
#include "services/files/file_messages.h"
#include "services/files/file_transfer_item.h"
#include "services/signaling/signaling_message.h"

namespace pellory {

class Clock;
class ReceiveSink;

// Runs file transfers in both directions over the session's control channel:
// offers, accept/decline, chunks, the SHA-256 check and cancelling. The
// session engine binds the two functions below when it is created and hands
// every received file message ("fm", "fa", "fc", "fd", "fx") to
// handleControlMessage.
//
// What it guarantees: a received file reaches the download folder only when
// every announced byte arrived and the SHA-256 matches; every problem ends
// one transfer only (with a reason in its item and, where the peer must
// know, an "fx"); no error reaches the callers. A file sent from a stream is
// never held whole: at most one partial chunk plus one read block, and the
// control channel's buffer is drained before every chunk.
//
// Lifetime: created once per run. Outgoing sends are coroutines that refer
// to the service; they end at the latest at the next clear().
class FileTransferService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY changed)
    // Newest first; see FileTransferItem::toVariant for the members.
    Q_PROPERTY(QVariantList transfers READ transfersForView NOTIFY changed)
    // In arrival order; see FileOffer::toVariant.
    Q_PROPERTY(QVariantList pendingOffers READ pendingOffersForView NOTIFY changed)
public:
    // Sends one control message given as UTF-8; true when it was handed to
    // an open channel.
    using SendControl = std::function<bool(const QByteArray& utf8)>;
    // Returns once the control channel's send buffer has drained enough;
    // throws when it does not drain.
    using WaitForBufferLow = std::function<QCoro::Task<>()>;
    // Returns true once the control channel is open, false when it will not
    // open: no session, the session ended, or it did not open in time.
    using WaitForChannel = std::function<QCoro::Task<bool>()>;
    // Opens the place an accepted file is written to; throws when it cannot.
    using OpenReceiveSink =
        std::function<QCoro::Task<std::unique_ptr<ReceiveSink>>(const QString& offeredName)>;

    static constexpr qint64 kChunkBytes = 24576;
    static constexpr qint64 kMaxFileBytes = 2147483648LL;  // 2048 MB
    static constexpr std::chrono::milliseconds kOfferTimeout{120'000};
    // Offers waiting for the user's answer. A peer cannot grow the list
    // (and the prompt that walks it) without bound: an offer beyond it is
    // answered "fx" at once and leaves no row.
    static constexpr qsizetype kMaxPendingOffers = 64;
    // Transfers kept in the list. Beyond it the oldest ended ones are
    // dropped; running transfers always stay.
    static constexpr std::size_t kMaxKeptTransfers = 256;
    // Bytes read from a stream at a time.
    static constexpr qint64 kReadBlockBytes = 65536;
    // Progress alone (bytes moved, nothing else changed) is announced at
    // most this often: chunks come hundreds of times a second and every
    // changed() makes the views rebuild the transfer list. A held-back
    // report follows within this time; every other change, the end of a
    // transfer included, is announced at once.
    static constexpr std::chrono::milliseconds kProgressInterval{100};

    // Production form: the system clock and received files saved in the
    // user's download folder.
    explicit FileTransferService(QObject* parent = nullptr);
    // For tests and embedding: time from `clock` (which must outlive the
    // service) and received files written to sinks from `openReceiveSink`.
    FileTransferService(Clock& clock, OpenReceiveSink openReceiveSink, QObject* parent = nullptr);
    ~FileTransferService() override;

    // Without `waitForChannel` an offer is sent at once and fails when the
    // channel is not open yet.
    void bindSession(SendControl sendControl, WaitForBufferLow waitForBufferLow,
                     WaitForChannel waitForChannel = {});

    // Whether incoming offers are allowed (the host's "allow file transfer").
    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled);

    // A decoded file message from the peer; handled strictly in arrival order.
    void handleControlMessage(const OrderedJson& message);
    // A control text as received (UTF-8): takes it when it is an "fc" chunk
    // in the shape senders write, without the general JSON parser, and
    // handles it in order with the other messages. False for any other text,
    // which the caller decodes and gives to handleControlMessage.
    bool handleChunkText(std::string_view text);
    // Ends every transfer and offer: the session is over.
    void clear();

    // Sends bytes held in memory (hash computed first, offered with "sha").
    QCoro::Task<> sendFile(QString name, QByteArray bytes);
    // Sends `size` bytes read from `stream` in blocks (hash sent in "fd").
    // The stream is opened for reading when it is not open yet.
    QCoro::Task<> sendFileStream(QString name, qint64 size, std::shared_ptr<QIODevice> stream);

    // The offer prompt's answers; an ID that is not pending does nothing.
    Q_INVOKABLE void acceptOffer(const QString& id);
    Q_INVOKABLE void rejectOffer(const QString& id);
    // From the transfer list, for either direction; ended transfers stay as
    // they are.
    Q_INVOKABLE void cancelTransfer(const QString& id);

    // Copies of the current state.
    QList<FileTransferItem> transfers() const;  // newest first
    QList<FileOffer> pendingOffers() const;     // arrival order
    std::optional<FileTransferItem> transfer(const QString& id) const;

    QVariantList transfersForView() const;
    QVariantList pendingOffersForView() const;

signals:
    void changed();

private:
    struct Outgoing;
    struct Incoming;
    struct ReceivedChunk;
    using Job = std::function<QCoro::Task<>()>;

    QCoro::Task<> sendFromStream(QString name, qint64 size, std::shared_ptr<QIODevice> stream,
                                 std::string knownSha);
    QCoro::Task<> runOutgoing(std::shared_ptr<Outgoing> out, std::shared_ptr<QIODevice> stream,
                              std::string knownSha);
    QCoro::Task<bool> sendChunk(std::shared_ptr<Outgoing> out, QByteArray bytes);
    void forgetOutgoing(const std::shared_ptr<Outgoing>& out);

    void enqueue(Job job);
    QCoro::Task<> drainWork();
    QCoro::Task<> handle(FileMessage message);
    QCoro::Task<> handleOffer(FileOfferMessage offer);
    void handleAccept(const FileAcceptMessage& accept);
    static std::optional<QByteArray> decodeChunkData(std::string_view base64);
    void enqueueChunk(ReceivedChunk chunk);
    QCoro::Task<> handleChunk(ReceivedChunk chunk);
    QCoro::Task<> handleDone(FileDoneMessage done);
    QCoro::Task<> handleCancel(FileCancelMessage cancel);
    QCoro::Task<> openAccepted(FileOffer offer, std::shared_ptr<FileTransferItem> item,
                               quint64 epoch);
    QCoro::Task<> failIncoming(std::shared_ptr<Incoming> in, QString reason, bool tellPeer);
    std::shared_ptr<Incoming> takeIncoming(const QString& id);

    // changed() now, or (progress only) within kProgressInterval.
    void notifyChanged();
    void notifyProgress();

    bool send(const FileMessage& message);
    void sendCancel(const QString& id, const QString& reason);
    void insertItem(std::shared_ptr<FileTransferItem> item);
    QString newTransferId() const;

    std::unique_ptr<Clock> ownedClock_;
    Clock& clock_;
    OpenReceiveSink openReceiveSink_;
    SendControl sendControl_;
    WaitForBufferLow waitForBufferLow_;
    WaitForChannel waitForChannel_;
    bool enabled_ = true;

    std::vector<std::shared_ptr<FileTransferItem>> transfers_;  // newest first
    quint64 lastSerial_ = 0;
    QList<FileOffer> pendingOffers_;
    std::map<QString, std::shared_ptr<Outgoing>> outgoing_;
    std::map<QString, std::shared_ptr<Incoming>> incoming_;

    // Received messages (and accepting an offer) run one after another.
    std::deque<Job> work_;
    bool working_ = false;
    // Counts clear() calls, so work begun before one stops after it.
    quint64 epoch_ = 0;

    WallTime lastNotified_{};
    TimerHandle progressReport_;
};

}  // namespace pellory
