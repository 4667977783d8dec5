#pragma once

// Two file-transfer services joined back to back the way a session joins
// them: what one sends on its control channel arrives at the other through
// the event loop. Received files go to real folders under a temporary
// directory; only the disk filling up is simulated.

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "manual_clock.h"
#include "services/files/file_save_io.h"
#include "services/files/file_save_sink.h"
#include "services/files/file_transfer_service.h"

namespace pellory::test {

// A sink whose disk is full after `capacity` bytes.
class FullDiskSink final : public ReceiveSink {
public:
    FullDiskSink(std::unique_ptr<ReceiveSink> inner, qint64 capacity)
        : inner_(std::move(inner)), capacity_(capacity) {}
    void add(const QByteArray& bytes) override {
        if (written_ + bytes.size() > capacity_) throw FileSaveError("No space left on device");
        written_ += bytes.size();
        inner_->add(bytes);
    }
    QCoro::Task<QString> commit() override { return inner_->commit(); }
    QCoro::Task<> abort() override { return inner_->abort(); }

private:
    std::unique_ptr<ReceiveSink> inner_;
    qint64 capacity_;
    qint64 written_ = 0;
};

struct Desk;
QCoro::Task<std::unique_ptr<ReceiveSink>> openDeskSink(Desk* desk, QString name);
QCoro::Task<> waitDeskBuffer(Desk* desk);

// One side: its service, its folders and what it sent.
struct Desk {
    Desk(ManualClock& clock, const QString& root)
        : clock(clock),
          root(root),
          environment{clock, [root] { return root + "/Downloads"; },
                      [root] { return root + "/Documents"; }, [root] { return root + "/tmp"; }},
          service(clock, [this](const QString& name) { return openDeskSink(this, name); }) {
        QDir().mkpath(root + "/Downloads");
        QDir().mkpath(root + "/tmp");
    }

    ManualClock& clock;
    QString root;
    FileSaveEnvironment environment;
    FileTransferService service;

    bool channelOpen = true;
    // For a binding that waits for the channel to open: the session ended,
    // and how long the wait lasts before giving up.
    bool sessionEnded = false;
    int channelOpenLimitMs = 30000;
    std::vector<OrderedJson> sent;
    // Each chunk waits this long on the clock for the buffer to drain.
    int bufferWaitMs = 0;
    bool bufferNeverDrains = false;
    std::optional<qint64> diskCapacity;
    bool cannotCreateFiles = false;

    QStringList savedFiles() const {
        return QDir(root + "/Downloads/Pellory").entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }
    QStringList temporaryFiles() const {
        return QDir(root + "/tmp").entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }
    QString savedPath(const QString& name) const { return root + "/Downloads/Pellory/" + name; }
    std::vector<OrderedJson> sentOfType(const std::string& t) const {
        std::vector<OrderedJson> out;
        for (const auto& m : sent) {
            if (m.value("t", "") == t) out.push_back(m);
        }
        return out;
    }
};

inline QCoro::Task<std::unique_ptr<ReceiveSink>> openDeskSink(Desk* desk, QString name) {
    if (desk->cannotCreateFiles) throw FileSaveError("Permission denied");
    std::unique_ptr<ReceiveSink> sink = co_await openReceiveSink(desk->environment, name);
    if (desk->diskCapacity)
        sink = std::make_unique<FullDiskSink>(std::move(sink), *desk->diskCapacity);
    co_return sink;
}

inline QCoro::Task<> waitDeskBuffer(Desk* desk) {
    if (desk->bufferWaitMs > 0) co_await desk->clock.sleep(Millis(desk->bufferWaitMs));
    if (desk->bufferNeverDrains) throw std::runtime_error("Data channel is not draining");
}

// Polls the desk's channel the way the session engine does.
inline QCoro::Task<bool> waitDeskChannel(Desk* desk) {
    const auto deadline = desk->clock.now() + Millis(desk->channelOpenLimitMs);
    while (!desk->channelOpen) {
        if (desk->sessionEnded || desk->clock.now() >= deadline) co_return false;
        co_await desk->clock.sleep(Millis(15));
    }
    co_return true;
}

// Counts messages delivered through the event loop, so pump() knows when
// the conversation has gone quiet.
inline int& deliveries() {
    static int count = 0;
    return count;
}

// Hands a received control text to the service the way the session engine
// does: chunks of the usual shape straight, anything else as JSON.
inline void deliverControlText(FileTransferService& service, const std::string& text) {
    if (service.handleChunkText(text)) return;
    const auto message = OrderedJson::parse(text, nullptr, false);
    if (message.is_object()) service.handleControlMessage(message);
}

// Binds `from`'s control channel to `to`. With `waitForOpen`, a send waits
// for a closed channel to open instead of failing at once.
inline void joinChannel(Desk& from, Desk& to, bool waitForOpen = false) {
    from.service.bindSession(
        [&from, &to](const QByteArray& text) {
            if (!from.channelOpen) return false;
            auto message = OrderedJson::parse(text.toStdString());
            from.sent.push_back(message);
            QMetaObject::invokeMethod(
                &to.service,
                [&to, text] {
                    ++deliveries();
                    deliverControlText(to.service, text.toStdString());
                },
                Qt::QueuedConnection);
            return true;
        },
        [&from]() { return waitDeskBuffer(&from); },
        waitForOpen ? FileTransferService::WaitForChannel([&from] { return waitDeskChannel(&from); })
                    : FileTransferService::WaitForChannel());
}

// Delivers messages until none is in flight.
inline void pump() {
    for (int quiet = 0; quiet < 3;) {
        const int before = deliveries();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents();
        quiet = deliveries() == before ? quiet + 1 : 0;
    }
}

inline QByteArray randomBytes(qsizetype size, quint32 seed) {
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) bytes[i] = static_cast<char>(generator.generate() & 0xFF);
    return bytes;
}

}  // namespace pellory::test
