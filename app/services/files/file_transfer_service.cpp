/*
 * Runs file transfers with a peer over a control channel supplied by bindSession. A send goes
 * offer, wait for accept, numbered chunks, then a done message carrying the SHA-256. A receive
 * needs the user's acceptance before a sink is opened, and its bytes are checked against the
 * announced size and checksum before commit. Incoming messages become jobs that drainWork runs one
 * at a time in arrival order, even while sink calls suspend. Outgoing and incoming maps share
 * FileTransferItem rows with transfers_, the newest-first list the screens read. clear() bumps
 * epoch_ so jobs already under way drop their results, and changed() is throttled for progress.
 */
#include "services/files/file_transfer_service.h"

#include <QBuffer>
#include <QLoggingCategory>
#include <QRandomGenerator>

#include <algorithm>
#include <coroutine>
#include <exception>
#include <stdexcept>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "base/system_clock.h"
#include "core/background.h"
#include "core/crypto.h"
#include "services/files/file_chunk_text.h"
#include "services/files/file_save_io.h"
#include "services/files/file_save_sink.h"
#include "services/files/received_file_name.h"

Q_LOGGING_CATEGORY(lcFileTransfer, "pellory.files")

namespace pellory {
namespace {

// The three ends of a sender's wait: an accept message, a decline (peer cancel, user cancel or
// clear()), or the offer timer.
enum class Acceptance { Accepted, Declined, TimedOut };

// The sender's one-shot wait for the receiver's decision. The first answer
// wins; the waiting send resumes right away, inside the call that answered.
// Awaited through wait(): the promise may copy what it is given to await, so
// the awaiter only refers to this object.
class AcceptanceWait {
public:
    AcceptanceWait() = default;
    AcceptanceWait(const AcceptanceWait&) = delete;
    AcceptanceWait& operator=(const AcceptanceWait&) = delete;

    // Only one waiter is kept. The handle is taken out before resuming, so a complete() called
    // from inside the resumed send finds value_ set and returns. Example: the timer firing after
    // an accept changes nothing.
    void complete(Acceptance outcome) {
        if (value_) return;
        value_ = outcome;
        if (auto waiting = std::exchange(waiter_, {})) waiting.resume();
    }

    class Awaiter {
    public:
        explicit Awaiter(AcceptanceWait& wait) : wait_(&wait) {}
        // An answer that came before the send awaited lets it continue without suspending.
        bool await_ready() const noexcept { return wait_->value_.has_value(); }
        void await_suspend(std::coroutine_handle<> waiting) noexcept { wait_->waiter_ = waiting; }
        Acceptance await_resume() const noexcept { return *wait_->value_; }

    private:
        AcceptanceWait* wait_;
    };
    Awaiter wait() { return Awaiter(*this); }

private:
    std::optional<Acceptance> value_;
    std::coroutine_handle<> waiter_;
};

QString fromStd(const std::string& text) { return QString::fromStdString(text); }

// Only A–Z change, so an upper-case hex checksum from the peer matches the lowercase text toHex
// produces.
std::string asciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Gives what() for standard exceptions and fixed text for anything else. The result becomes a
// row's failure reason.
QString errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

// Owns a sink until its abort has finished.
QCoro::Task<> abortSink(std::unique_ptr<ReceiveSink> sink) {
    // A null sink is allowed, because the sink may already have been moved out or never opened.
    if (sink) co_await sink->abort();
}

// Takes the environment by value, so the coroutine frame holds its own copy while openReceiveSink
// runs.
QCoro::Task<std::unique_ptr<ReceiveSink>> openInDownloads(FileSaveEnvironment environment,
                                                          QString offeredName) {
    co_return co_await openReceiveSink(environment, std::move(offeredName));
}

}  // namespace

// One send's state. cancelled is set by the user, the peer or clear(). peerReason keeps the peer's
// cancel text. sent counts only the bytes that sendControl_ accepted.
struct FileTransferService::Outgoing {
    std::shared_ptr<FileTransferItem> item;
    AcceptanceWait accepted;
    bool cancelled = false;
    std::optional<QString> peerReason;
    // Advanced only after a chunk was handed over, so the sequence numbers stay consecutive from
    // 0.
    std::int64_t nextSeq = 0;
    qint64 sent = 0;
};

// One accepted receive. announcedSha comes from the offer and may be empty. hash covers exactly
// the bytes the sink accepted.
struct FileTransferService::Incoming {
    std::shared_ptr<FileTransferItem> item;
    std::string announcedSha;
    std::unique_ptr<ReceiveSink> sink;
    Sha256Hash hash;
};

// A chunk reduced to its id and decoded bytes, so that it can wait in the job queue.
struct FileTransferService::ReceivedChunk {
    QString id;
    // nullopt when "data" was not strict Base64 (or not a text).
    std::optional<QByteArray> bytes;
};

FileTransferService::FileTransferService(QObject* parent)
    : QObject(parent), ownedClock_(std::make_unique<SystemClock>()), clock_(*ownedClock_) {
    // Sinks go to the system save locations, with times taken from clock_.
    openReceiveSink_ = [environment = FileSaveEnvironment::system(clock_)](const QString& name) {
        return openInDownloads(environment, name);
    };
}

// The caller's clock must outlive the service. ownedClock_ stays empty.
FileTransferService::FileTransferService(Clock& clock, OpenReceiveSink openReceiveSink,
                                         QObject* parent)
    : QObject(parent), clock_(clock), openReceiveSink_(std::move(openReceiveSink)) {}

FileTransferService::~FileTransferService() {
    // Nothing half-received may stay behind in the temporary folder.
    for (auto& [id, in] : incoming_)
        runInBackground(QStringLiteral("file abort"), abortSink(std::move(in->sink)));
}

// All three callbacks may be empty. send() then reports failure, and the waits are skipped.
void FileTransferService::bindSession(SendControl sendControl, WaitForBufferLow waitForBufferLow,
                                      WaitForChannel waitForChannel) {
    sendControl_ = std::move(sendControl);
    waitForBufferLow_ = std::move(waitForBufferLow);
    waitForChannel_ = std::move(waitForChannel);
}

void FileTransferService::setEnabled(bool enabled) {
    // Emits only on a real change. enabled_ is consulted only when an offer arrives, so transfers
    // already running go on.
    if (enabled_ == enabled) return;
    enabled_ = enabled;
    notifyChanged();
}

// --- state for others ---

QList<FileTransferItem> FileTransferService::transfers() const {
    // Copies the rows, so the caller's list does not follow later changes.
    QList<FileTransferItem> items;
    items.reserve(static_cast<qsizetype>(transfers_.size()));
    for (const auto& item : transfers_) items.append(*item);
    return items;
}

QList<FileOffer> FileTransferService::pendingOffers() const { return pendingOffers_; }

std::optional<FileTransferItem> FileTransferService::transfer(const QString& id) const {
    // Searches newest first, so an id reused by the peer yields its newest row.
    for (const auto& item : transfers_) {
        if (item->id == id) return *item;
    }
    return std::nullopt;
}

QVariantList FileTransferService::transfersForView() const {
    QVariantList list;
    for (const auto& item : transfers_) list.append(item->toVariant());
    return list;
}

QVariantList FileTransferService::pendingOffersForView() const {
    QVariantList list;
    for (const auto& offer : pendingOffers_) list.append(offer.toVariant());
    return list;
}

// --- helpers ---

bool FileTransferService::send(const FileMessage& message) {
    // Returns false when no channel is bound or sendControl_ refuses. The replace error handler
    // turns invalid UTF-8 into replacement characters instead of throwing.
    if (!sendControl_) return false;
    const std::string text = encodeFileMessage(message).dump(
        -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return sendControl_(QByteArray::fromStdString(text));
}

void FileTransferService::notifyChanged() {
    // This emission covers any progress report still scheduled, so that report is cancelled.
    // lastNotified_ is the time notifyProgress measures from.
    progressReport_.cancel();
    lastNotified_ = clock_.now();
    emit changed();
}

void FileTransferService::notifyProgress() {
    // At most one report per kProgressInterval. Example: with a 200 ms interval and the last
    // notice 50 ms ago, a report is scheduled 150 ms later. A negative gap, from a clock that went
    // back, reports at once.
    if (progressReport_.active()) return;  // a report is already on its way
    const auto since = clock_.now() - lastNotified_;
    if (since < std::chrono::milliseconds(0) || since >= kProgressInterval) {
        notifyChanged();
        return;
    }
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(kProgressInterval - since);
    progressReport_ = clock_.singleShot(wait, [this] { notifyChanged(); });
}

void FileTransferService::sendCancel(const QString& id, const QString& reason) {
    send(FileCancelMessage{id.toStdString(), reason.toStdString()});
}

void FileTransferService::insertItem(std::shared_ptr<FileTransferItem> item) {
    // Rows are numbered before insertion at the front. Trimming walks from the oldest end and
    // removes finished rows only. Active rows are never dropped, so the list can stay above
    // kMaxKeptTransfers.
    item->serial = ++lastSerial_;
    transfers_.insert(transfers_.begin(), std::move(item));
    // Oldest first, from the end of the newest-first list.
    for (auto it = transfers_.end();
         transfers_.size() > kMaxKeptTransfers && it != transfers_.begin();) {
        --it;
        if (!(*it)->active()) it = transfers_.erase(it);
    }
}

QString FileTransferService::newTransferId() const {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(clock_.now().time_since_epoch())
            .count();
    const quint32 random = QRandomGenerator::system()->generate();
    // Microseconds from the clock's epoch, then a random 32-bit value in hex, for example
    // "ft-123456-ab12".
    return QStringLiteral("ft-%1-%2").arg(micros).arg(random, 0, 16);
}

// --- sending ---

QCoro::Task<> FileTransferService::sendFile(QString name, QByteArray bytes) {
    // The whole buffer is hashed up front so the offer can announce the checksum.
    const std::string sha = sha256(bytes).toHex().toStdString();
    const qint64 size = bytes.size();
    auto buffer = std::make_shared<QBuffer>();
    buffer->setData(std::move(bytes));
    buffer->open(QIODevice::ReadOnly);
    co_await sendFromStream(std::move(name), size, std::move(buffer), sha);
}

QCoro::Task<> FileTransferService::sendFileStream(QString name, qint64 size,
                                                  std::shared_ptr<QIODevice> stream) {
    // An empty checksum means the offer announces none, and the receiver relies on the one in the
    // done message.
    co_await sendFromStream(std::move(name), size, std::move(stream), std::string());
}

QCoro::Task<> FileTransferService::sendFromStream(QString name, qint64 size,
                                                  std::shared_ptr<QIODevice> stream,
                                                  std::string knownSha) {
    auto out = std::make_shared<Outgoing>();
    out->item = std::make_shared<FileTransferItem>();
    out->item->id = newTransferId();
    out->item->name = std::move(name);
    out->item->size = size;
    out->item->direction = TransferDirection::Sending;
    // The row is registered before any await, so it is listed at once.
    insertItem(out->item);
    outgoing_[out->item->id] = out;
    notifyChanged();

    std::exception_ptr error;
    try {
        co_await runOutgoing(out, std::move(stream), std::move(knownSha));
    } catch (...) {
        error = std::current_exception();
    }
    // Anything runOutgoing throws fails the row and tells the peer. finish() changes nothing if
    // the row had already ended.
    if (error) {
        out->item->finish(TransferStatus::Failed, errorText(error));
        sendCancel(out->item->id, QStringLiteral("Sender error"));
    }
    forgetOutgoing(out);
    notifyChanged();
}

void FileTransferService::forgetOutgoing(const std::shared_ptr<Outgoing>& out) {
    // Erases only if the map still holds this very object. After clear() it holds none of them.
    const auto it = outgoing_.find(out->item->id);
    if (it != outgoing_.end() && it->second == out) outgoing_.erase(it);
}

QCoro::Task<> FileTransferService::runOutgoing(std::shared_ptr<Outgoing> out,
                                               std::shared_ptr<QIODevice> stream,
                                               std::string knownSha) {
    FileTransferItem& item = *out->item;
    const std::string id = item.id.toStdString();

    // A file picked right after the session connected may come before the
    // control channel has opened: wait for it rather than fail the send.
    if (waitForChannel_) {
        // Without the wait, a file picked right after connecting would fail.
        auto opening = waitForChannel_();
        const bool open = co_await std::move(opening);
        // Cancelled or cleared (the session ended) meanwhile: the item says
        // so already.
        if (out->cancelled) co_return;
        if (!open) {
            item.finish(TransferStatus::Failed, QStringLiteral("Connection closed"));
            co_return;
        }
    }
    if (!send(FileOfferMessage{id, item.name.toStdString(), item.size, knownSha})) {
        item.finish(TransferStatus::Failed, QStringLiteral("Connection closed"));
        co_return;
    }

    // The timer holds out, so complete() stays valid if it fires late. The timer is ignored once
    // another answer has come.
    TimerHandle timeout =
        clock_.singleShot(kOfferTimeout, [out] { out->accepted.complete(Acceptance::TimedOut); });
    const Acceptance acceptance = co_await out->accepted.wait();
    timeout.cancel();
    if (acceptance == Acceptance::TimedOut) {
        item.finish(TransferStatus::Failed,
                    QStringLiteral("Receiver did not accept the file (it may need an update)"));
        sendCancel(item.id, QStringLiteral("Offer timed out"));
        co_return;
    }
    if (acceptance == Acceptance::Declined) {
        item.finish(TransferStatus::Cancelled,
                    out->peerReason.value_or(QStringLiteral("Declined by receiver")));
        co_return;
    }

    // Stream problems are raised only after acceptance. sendFromStream turns them into a failed
    // row and a cancel to the peer.
    if (!stream) throw std::runtime_error("Nothing to read the file from");
    if (!stream->isOpen() && !stream->open(QIODevice::ReadOnly)) {
        throw std::runtime_error(
            QStringLiteral("Cannot read the file: %1").arg(stream->errorString()).toStdString());
    }

    Sha256Hash hash;
    QByteArray pending;  // less than one chunk between blocks
    bool stopped = false;
    // Reads kReadBlockBytes, hashes it, then sends whole kChunkBytes chunks and keeps the
    // remainder. Example: a block of 2.5 chunks with nothing pending sends two chunks and keeps
    // half a chunk.
    while (!stopped) {
        if (out->cancelled) break;
        const QByteArray block = stream->read(kReadBlockBytes);
        // On sequential devices an empty read counts as the end of the data.
        if (block.isEmpty()) {
            // An empty read of a file that is not at its end is a read error.
            if (!stream->isSequential() && !stream->atEnd()) {
                throw std::runtime_error(QStringLiteral("Cannot read the file: %1")
                                             .arg(stream->errorString())
                                             .toStdString());
            }
            break;
        }
        hash.add(block);
        pending += block;
        // Checked before these bytes go out. Example: with 10 announced, 8 sent and 3 pending, 11
        // > 10 fails.
        if (out->sent + pending.size() > item.size) {
            item.finish(TransferStatus::Failed, QStringLiteral("File is larger than announced"));
            notifyChanged();
            break;
        }
        qsizetype offset = 0;
        while (pending.size() - offset >= kChunkBytes) {
            auto chunk = sendChunk(out, pending.mid(offset, kChunkBytes));
            // false means cancelled or the channel closed. stopped keeps the tail from being sent.
            if (!co_await std::move(chunk)) {
                stopped = true;
                break;
            }
            offset += kChunkBytes;
        }
        pending.remove(0, offset);
        // A cancel or a failure may have ended the row during the awaits.
        if (!item.active()) break;
    }
    // The tail, shorter than a chunk, goes out only after a normal end of the stream.
    if (!stopped && item.active() && !out->cancelled && !pending.isEmpty()) {
        auto last = sendChunk(out, pending);
        co_await std::move(last);
    }

    // Order of outcomes: cancelled; failed, with the reason passed to the peer; exact count, so
    // done with the hash of every byte read; otherwise short. Example: 90 of 100 bytes read gives
    // "File size changed while sending (90 of 100 bytes)".
    if (out->cancelled) {
        item.finish(TransferStatus::Cancelled);
    } else if (item.status == TransferStatus::Failed) {
        sendCancel(item.id, item.reason.value_or(QStringLiteral("Sender failed")));
    } else if (out->sent == item.size) {
        if (send(FileDoneMessage{id, hash.result().toHex().toStdString()})) {
            item.finish(TransferStatus::Completed);
        } else {
            item.finish(TransferStatus::Failed,
                        QStringLiteral("Connection closed before the transfer finished"));
        }
    } else {
        item.finish(TransferStatus::Failed,
                    QStringLiteral("File size changed while sending (%1 of %2 bytes)")
                        .arg(out->sent)
                        .arg(item.size));
        sendCancel(item.id, QStringLiteral("Size mismatch"));
    }
}

QCoro::Task<bool> FileTransferService::sendChunk(std::shared_ptr<Outgoing> out, QByteArray bytes) {
    // Checked again after the buffer wait, because a cancel can arrive during it.
    if (out->cancelled) co_return false;
    if (waitForBufferLow_) co_await waitForBufferLow_();
    if (out->cancelled) co_return false;
    const std::string text =
        encodeFileChunkText(out->item->id.toStdString(), out->nextSeq,
                            std::string_view(bytes.constData(), std::size_t(bytes.size())));
    if (!sendControl_ || !sendControl_(QByteArray::fromStdString(text))) {
        out->item->finish(TransferStatus::Failed,
                          QStringLiteral("Connection closed during transfer"));
        notifyChanged();
        co_return false;
    }
    ++out->nextSeq;
    // sent and transferred move only after a successful hand-over.
    out->sent += bytes.size();
    out->item->transferred = out->sent;
    notifyProgress();
    co_return true;
}

// --- receiving: one message after another ---

void FileTransferService::handleControlMessage(const OrderedJson& message) {
    // Messages that are not file messages, or that do not decode, are dropped. Every variant has
    // an id.
    auto decoded = decodeFileMessage(message);
    if (!decoded) return;
    const std::string& id =
        std::visit([](const auto& m) -> const std::string& { return m.id; }, *decoded);
    // No transfer can carry such an id, so nothing can answer to it either.
    if (!isValidTransferId(id)) {
        // Only offers are logged; other kinds with such ids cannot belong to any transfer.
        if (std::holds_alternative<FileOfferMessage>(*decoded)) {
            qCWarning(lcFileTransfer).noquote()
                << QStringLiteral("Pellory: file offer with an unusable id ignored: ") +
                       QString::fromStdString(logExcerpt(id));
        }
        return;
    }
    if (auto* chunk = std::get_if<FileChunkMessage>(&*decoded)) {
        ReceivedChunk received{fromStd(chunk->id), std::nullopt};
        // A chunk with no data, or with data that is not Base64, keeps nullopt. handleChunk then
        // fails its transfer as "Corrupt chunk".
        if (chunk->data) received.bytes = decodeChunkData(*chunk->data);
        enqueueChunk(std::move(received));
        return;
    }
    // Uses the same queue as chunks, so every message keeps its arrival order.
    enqueue([this, m = std::move(*decoded)]() { return handle(m); });
}

bool FileTransferService::handleChunkText(std::string_view text) {
    // The strict decoding checks the data's characters: located, not
    // scanned, so that each is looked at once.
    const auto scanned = locateFileChunkText(text);
    // false tells the caller to parse the text the general way; true means the chunk was taken.
    if (!scanned) return false;
    // A chunk for an id no transfer can have: taken, and ignored.
    if (!isValidTransferId(scanned->id)) return true;
    auto bytes = decodeChunkData(scanned->base64);
    // Not Base64 after all: the general path reads it and fails the
    // transfer with the usual reason.
    if (!bytes) return false;
    QString id = QString::fromLatin1(scanned->id.data(), qsizetype(scanned->id.size()));
    enqueueChunk(ReceivedChunk{std::move(id), std::move(bytes)});
    return true;
}

std::optional<QByteArray> FileTransferService::decodeChunkData(std::string_view base64) {
    // Decoded straight into the block that is then written and hashed.
    const auto size = strictBase64DecodedSize(base64);
    if (!size) return std::nullopt;
    QByteArray bytes(qsizetype(*size), Qt::Uninitialized);
    if (!decodeStrictBase64Into(base64, bytes.data())) return std::nullopt;
    return bytes;
}

void FileTransferService::enqueueChunk(ReceivedChunk chunk) {
    enqueue([this, c = std::move(chunk)]() { return handleChunk(c); });
}

void FileTransferService::enqueue(Job job) {
    work_.push_back(std::move(job));
    // Only one drainWork runs. Jobs added while a job is suspended are picked up by the same loop.
    if (working_) return;
    working_ = true;
    runInBackground(QStringLiteral("file transfer work"), drainWork());
}

QCoro::Task<> FileTransferService::drainWork() {
    while (!work_.empty()) {
        Job job = std::move(work_.front());
        work_.pop_front();
        std::exception_ptr error;
        try {
            co_await job();
        } catch (...) {
            error = std::current_exception();
        }
        // A failing job is logged and the queue goes on.
        if (error) {
            qCDebug(lcFileTransfer).noquote()
                << QStringLiteral("Pellory: file transfer message failed: ") + errorText(error);
        }
    }
    working_ = false;
}

QCoro::Task<> FileTransferService::handle(FileMessage message) {
    if (auto* offer = std::get_if<FileOfferMessage>(&message)) {
        co_await handleOffer(std::move(*offer));
    } else if (auto* accept = std::get_if<FileAcceptMessage>(&message)) {
        handleAccept(*accept);
    } else if (auto* done = std::get_if<FileDoneMessage>(&message)) {
        co_await handleDone(std::move(*done));
    } else if (auto* cancel = std::get_if<FileCancelMessage>(&message)) {
        co_await handleCancel(std::move(*cancel));
    }
}

QCoro::Task<> FileTransferService::handleOffer(FileOfferMessage offer) {
    const QString id = fromStd(offer.id);
    // A repeated offer id, whether already receiving or still pending, is ignored without a reply.
    if (incoming_.contains(id)) co_return;
    if (std::any_of(pendingOffers_.begin(), pendingOffers_.end(),
                    [&](const FileOffer& o) { return o.id == id; })) {
        co_return;
    }
    const QString name = fromStd(sanitizeReceivedFileName(offer.name));

    std::optional<QString> refusal;
    // Refusals are checked in order: disabled, negative size, above kMaxFileBytes, malformed
    // checksum. The MB figure is truncated: 52428800 bytes shows as 50.
    if (!enabled_) {
        refusal = QStringLiteral("File transfer is disabled on this desk");
    } else if (offer.size < 0) {
        refusal = QStringLiteral("Invalid file size");
    } else if (offer.size > kMaxFileBytes) {
        refusal = QStringLiteral("File too large (limit %1 MB)").arg(kMaxFileBytes / 1048576);
    } else if (!offer.sha.empty() && !isSha256Hex(offer.sha)) {
        refusal = QStringLiteral("Invalid checksum");
    }
    if (refusal) {
        auto item = std::make_shared<FileTransferItem>();
        item->id = id;
        item->name = name;
        // A negative announced size shows as 0.
        item->size = std::max<qint64>(0, offer.size);
        item->direction = TransferDirection::Receiving;
        item->finish(TransferStatus::Failed, *refusal);
        insertItem(std::move(item));
        notifyChanged();
        sendCancel(id, *refusal);
        co_return;
    }
    // Checked after the refusal rules, so a refused offer still gets its reason.
    if (pendingOffers_.size() >= kMaxPendingOffers) {
        // Nothing visible changes: no row, no notice.
        sendCancel(id, QStringLiteral("Too many files waiting for an answer"));
        co_return;
    }
    pendingOffers_.append(FileOffer{id, name, offer.size, fromStd(offer.sha)});
    notifyChanged();
}

void FileTransferService::handleAccept(const FileAcceptMessage& accept) {
    const auto it = outgoing_.find(fromStd(accept.id));
    if (it == outgoing_.end()) return;
    // Keep it alive: the send resumed here may finish and forget it.
    const auto out = it->second;
    // A second accept is ignored by the wait.
    out->accepted.complete(Acceptance::Accepted);
}

std::shared_ptr<FileTransferService::Incoming> FileTransferService::takeIncoming(
    const QString& id) {
    const auto it = incoming_.find(id);
    // nullptr when no receive with this id is running.
    if (it == incoming_.end()) return nullptr;
    auto in = std::move(it->second);
    incoming_.erase(it);
    return in;
}

QCoro::Task<> FileTransferService::failIncoming(std::shared_ptr<Incoming> in, QString reason,
                                                bool tellPeer) {
    // Erases only if the map still holds this object. The peer hears of it only when tellPeer is
    // true; failures at done time pass false.
    const auto it = incoming_.find(in->item->id);
    if (it != incoming_.end() && it->second == in) incoming_.erase(it);
    in->item->finish(TransferStatus::Failed, reason);
    co_await abortSink(std::move(in->sink));
    notifyChanged();
    if (tellPeer) sendCancel(in->item->id, reason);
}

QCoro::Task<> FileTransferService::handleChunk(ReceivedChunk chunk) {
    const auto it = incoming_.find(chunk.id);
    // Chunks for ids not receiving are dropped: not accepted yet, already ended or cleared.
    if (it == incoming_.end()) co_return;
    const auto in = it->second;
    FileTransferItem& item = *in->item;

    if (!chunk.bytes) {
        co_await failIncoming(in, QStringLiteral("Corrupt chunk"), true);
        co_return;
    }
    const QByteArray& data = *chunk.bytes;
    const auto length = static_cast<qint64>(data.size());
    // Example: with 100 announced and 90 received, a 20-byte chunk fails the transfer before
    // anything is written.
    if (item.transferred + length > item.size) {
        co_await failIncoming(in, QStringLiteral("Received more data than announced"), true);
        co_return;
    }
    std::optional<QString> writeError;
    try {
        in->sink->add(data);
    } catch (const std::exception& e) {
        writeError = QStringLiteral("Write failed: ") + QString::fromUtf8(e.what());
    }
    if (writeError) {
        co_await failIncoming(in, *writeError, true);
        co_return;
    }
    // Hashed and counted only after the sink took the bytes.
    in->hash.add(data);
    item.transferred += length;
    notifyProgress();
}

QCoro::Task<> FileTransferService::handleDone(FileDoneMessage done) {
    const auto it = incoming_.find(fromStd(done.id));
    if (it == incoming_.end()) co_return;
    const auto in = it->second;
    FileTransferItem& item = *in->item;

    // Checked in order: byte count, presence of a checksum, agreement between the offer's and
    // done's checksums, then the computed hash. The done checksum takes precedence; the offer's is
    // the fallback.
    if (item.transferred != item.size) {
        co_await failIncoming(
            in,
            QStringLiteral("Size mismatch (%1 of %2 bytes)").arg(item.transferred).arg(item.size),
            false);
        co_return;
    }
    const std::string expected = !done.sha.empty() ? done.sha : in->announcedSha;
    if (expected.empty()) {
        co_await failIncoming(in, QStringLiteral("Missing checksum"), false);
        co_return;
    }
    if (!in->announcedSha.empty() && !done.sha.empty() && in->announcedSha != done.sha) {
        co_await failIncoming(in, QStringLiteral("Checksum mismatch"), false);
        co_return;
    }
    const std::string actual = in->hash.result().toHex().toStdString();
    if (actual != asciiLower(expected)) {
        co_await failIncoming(in, QStringLiteral("Checksum mismatch"), false);
        co_return;
    }

    // Removed before commit, so cancelTransfer, clear() and the destructor cannot abort this sink
    // while commit runs. The local owns it.
    incoming_.erase(it);
    std::unique_ptr<ReceiveSink> sink = std::move(in->sink);
    std::exception_ptr error;
    try {
        item.savedPath = co_await sink->commit();
        item.finish(TransferStatus::Completed);
    } catch (...) {
        error = std::current_exception();
    }
    // Per the sink contract, a failed commit is followed by abort().
    if (error) {
        item.savedPath.reset();
        item.finish(TransferStatus::Failed, errorText(error));
        co_await abortSink(std::move(sink));
    }
    notifyChanged();
}

QCoro::Task<> FileTransferService::handleCancel(FileCancelMessage cancel) {
    const QString id = fromStd(cancel.id);
    const std::optional<QString> reason =
        cancel.reason ? std::optional<QString>(fromStd(*cancel.reason)) : std::nullopt;

    // One id may match a send, a pending offer and a receive; each is ended. complete() resumes a
    // send still waiting for its answer. If the send is already past the wait, it stops at its
    // next cancelled check.
    if (const auto it = outgoing_.find(id); it != outgoing_.end()) {
        const auto out = it->second;
        out->cancelled = true;
        out->peerReason = reason;
        out->item->finish(TransferStatus::Cancelled,
                          reason.value_or(QStringLiteral("Cancelled by receiver")));
        out->accepted.complete(Acceptance::Declined);
    }
    pendingOffers_.removeIf([&](const FileOffer& o) { return o.id == id; });
    if (auto in = takeIncoming(id)) {
        in->item->finish(TransferStatus::Cancelled,
                         reason.value_or(QStringLiteral("Cancelled by sender")));
        co_await abortSink(std::move(in->sink));
    }
    notifyChanged();
}

// --- the user's decisions ---

void FileTransferService::acceptOffer(const QString& id) {
    // The row appears at once. The sink is opened later by a queued job that carries the current
    // epoch.
    const auto it = std::find_if(pendingOffers_.begin(), pendingOffers_.end(),
                                 [&](const FileOffer& o) { return o.id == id; });
    if (it == pendingOffers_.end()) return;
    FileOffer offer = *it;
    pendingOffers_.erase(it);
    auto item = std::make_shared<FileTransferItem>();
    item->id = offer.id;
    item->name = offer.name;
    item->size = offer.size;
    item->direction = TransferDirection::Receiving;
    insertItem(item);
    notifyChanged();
    // Runs in the message order, so that an "fx" the sender sent meanwhile
    // finds the transfer registered.
    enqueue([this, offer = std::move(offer), item, epoch = epoch_]() {
        return openAccepted(offer, item, epoch);
    });
}

QCoro::Task<> FileTransferService::openAccepted(FileOffer offer,
                                                std::shared_ptr<FileTransferItem> item,
                                                quint64 epoch) {
    std::unique_ptr<ReceiveSink> sink;
    std::exception_ptr error;
    try {
        sink = co_await openReceiveSink_(offer.name);
        if (!sink) throw std::runtime_error("No place to save the file");
    } catch (...) {
        error = std::current_exception();
    }
    // Checked before the error, because after clear() the row is gone and nothing may go to the
    // peer.
    if (epoch != epoch_) {
        // The session ended while the file was being created.
        co_await abortSink(std::move(sink));
        co_return;
    }
    if (error) {
        item->finish(TransferStatus::Failed,
                     QStringLiteral("Cannot create file: ") + errorText(error));
        sendCancel(offer.id, QStringLiteral("Receiver cannot save the file"));
        notifyChanged();
        co_return;
    }
    // The row was ended by cancelTransfer's last loop, since it was in neither map yet.
    if (!item->active()) {
        // Cancelled by the user before the file existed: the sender must
        // still hear of it, or it would wait for an answer that never comes.
        co_await abortSink(std::move(sink));
        sendCancel(offer.id, QStringLiteral("Cancelled by receiver"));
        co_return;
    }

    auto in = std::make_shared<Incoming>();
    in->item = item;
    in->announcedSha = offer.sha.toStdString();
    in->sink = std::move(sink);
    incoming_[offer.id] = in;
    notifyChanged();
    // If accept cannot be sent, the receive is unregistered and its sink aborted.
    if (!send(FileAcceptMessage{offer.id.toStdString()})) {
        const auto found = incoming_.find(offer.id);
        if (found != incoming_.end() && found->second == in) incoming_.erase(found);
        item->finish(TransferStatus::Failed, QStringLiteral("Connection closed"));
        co_await abortSink(std::move(in->sink));
        notifyChanged();
    }
}

void FileTransferService::rejectOffer(const QString& id) {
    // A cancel goes out only if the offer was pending, so repeated rejections send one.
    const auto removed = pendingOffers_.removeIf([&](const FileOffer& o) { return o.id == id; });
    if (removed == 0) return;
    notifyChanged();
    sendCancel(id, QStringLiteral("Declined by receiver"));
}

void FileTransferService::cancelTransfer(const QString& id) {
    // The row is finished and the cancel sent before complete(), which resumes the send
    // synchronously. The send then sees cancelled, and its finish() does nothing.
    if (const auto it = outgoing_.find(id); it != outgoing_.end()) {
        const auto out = it->second;
        out->cancelled = true;
        out->item->finish(TransferStatus::Cancelled);
        sendCancel(id, QStringLiteral("Cancelled by sender"));
        notifyChanged();
        out->accepted.complete(Acceptance::Declined);
        return;
    }
    if (auto in = takeIncoming(id)) {
        in->item->finish(TransferStatus::Cancelled);
        // Aborted in the background because this method does not suspend.
        runInBackground(QStringLiteral("file abort"), abortSink(std::move(in->sink)));
        sendCancel(id, QStringLiteral("Cancelled by receiver"));
        notifyChanged();
        return;
    }
    // Rows in neither map, such as an accepted file whose sink is still opening, are only marked
    // Cancelled.
    for (const auto& item : transfers_) {
        if (item->id == id && item->finish(TransferStatus::Cancelled)) {
            notifyChanged();
            return;
        }
    }
}

void FileTransferService::clear() {
    // Stale jobs compare epoch_. Swapping the maps out makes lookups by resumed coroutines fail.
    // enabled_ goes back to true.
    ++epoch_;
    auto incoming = std::exchange(incoming_, {});
    auto outgoing = std::exchange(outgoing_, {});
    transfers_.clear();
    pendingOffers_.clear();
    enabled_ = true;
    for (auto& [id, in] : incoming) {
        runInBackground(QStringLiteral("file abort"), abortSink(std::move(in->sink)));
    }
    for (auto& [id, out] : outgoing) out->cancelled = true;
    // The sends resume here, see the cancellation and end without a word to
    // the peer (the session is gone).
    for (auto& [id, out] : outgoing) out->accepted.complete(Acceptance::Declined);
    notifyChanged();
}

}  // namespace pellory
