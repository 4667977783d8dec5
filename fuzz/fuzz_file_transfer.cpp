// The receive side of file transfer: a peer's file messages ("fm", "fa",
// "fc", "fd", "fx"), one JSON text per line, handled by FileTransferService
// (chunks of the usual shape through its own reader, the rest as JSON)
// with every offer accepted or declined (first byte) and a disk that may
// fill up (second byte). Whatever the peer sends: nothing is committed that
// is not exactly the announced size, no sink is written after it ended,
// every sink is committed or aborted once the session is cleared, and a
// running transfer always has exactly one open sink.
#include <QByteArray>
#include <QCoreApplication>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "base/clock.h"
#include "fuzz_check.h"
#include "services/files/file_save_sink.h"
#include "services/files/file_transfer_service.h"

namespace {

using pellory::FileTransferService;
using pellory::ReceiveSink;

// Time stands still; timers never fire (only the sending side uses them).
class StillClock final : public pellory::Clock {
public:
    pellory::WallTime now() const override {
        return pellory::WallTime(std::chrono::seconds(1767225600));
    }
    pellory::TimerHandle singleShot(pellory::Millis, std::function<void()>) override { return {}; }
    pellory::TimerHandle periodic(pellory::Millis, std::function<void()>) override { return {}; }
};

struct SinkRecord {
    std::string bytes;
    int commits = 0;
    int aborts = 0;
    bool ended() const { return commits + aborts > 0; }
};

class MemorySink final : public ReceiveSink {
public:
    MemorySink(std::shared_ptr<SinkRecord> record, int index, std::size_t capacity)
        : record_(std::move(record)), index_(index), capacity_(capacity) {}
    void add(const QByteArray& bytes) override {
        FUZZ_CHECK(!record_->ended());
        if (capacity_ && record_->bytes.size() + bytes.size() > capacity_) {
            throw pellory::FileSaveError("No space left on device");
        }
        record_->bytes.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }
    QCoro::Task<QString> commit() override {
        FUZZ_CHECK(!record_->ended());
        ++record_->commits;
        co_return QStringLiteral("mem:%1").arg(index_);
    }
    QCoro::Task<> abort() override {
        ++record_->aborts;
        co_return;
    }

private:
    std::shared_ptr<SinkRecord> record_;
    int index_;
    std::size_t capacity_;
};

QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "fuzz_file_transfer";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    application();
    if (size < 2) return 0;
    const std::uint8_t decisions = data[0];
    const std::size_t capacity = data[1];  // bytes the disk takes; 0: unlimited
    std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);

    StillClock clock;
    std::vector<std::shared_ptr<SinkRecord>> sinks;
    FileTransferService service(
        clock, [&](const QString&) -> QCoro::Task<std::unique_ptr<ReceiveSink>> {
            auto record = std::make_shared<SinkRecord>();
            sinks.push_back(record);
            return
                [](std::unique_ptr<ReceiveSink> sink) -> QCoro::Task<std::unique_ptr<ReceiveSink>> {
                    co_return sink;
                }(std::make_unique<MemorySink>(record, static_cast<int>(sinks.size() - 1),
                                                      capacity));
        });
    std::vector<std::string> sent;
    service.bindSession(
        [&](const QByteArray& text) {
            sent.push_back(text.toStdString());
            return true;
        },
        []() -> QCoro::Task<> { co_return; });

    int offerIndex = 0;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // As the session engine hands texts over: chunks of the usual shape
        // straight, anything else as JSON.
        if (!service.handleChunkText(line)) {
            const auto message = nlohmann::ordered_json::parse(line, nullptr, false);
            if (message.is_discarded()) continue;
            service.handleControlMessage(message);
        }
        for (const auto& offer : service.pendingOffers()) {
            FUZZ_CHECK(!offer.name.isEmpty());
            FUZZ_CHECK(offer.size >= 0 && offer.size <= FileTransferService::kMaxFileBytes);
            if ((decisions >> (offerIndex++ % 8)) & 1) {
                service.acceptOffer(offer.id);
            } else {
                service.rejectOffer(offer.id);
            }
        }
    }

    int running = 0;
    for (const auto& item : service.transfers()) {
        FUZZ_CHECK(item.direction == pellory::TransferDirection::Receiving);
        FUZZ_CHECK(item.transferred >= 0 && item.transferred <= item.size);
        if (item.active()) ++running;
        if (item.status == pellory::TransferStatus::Completed) {
            FUZZ_CHECK(item.savedPath.has_value());
            const int index = item.savedPath->mid(4).toInt();
            FUZZ_CHECK(index >= 0 && index < static_cast<int>(sinks.size()));
            FUZZ_CHECK(sinks[static_cast<std::size_t>(index)]->commits == 1);
            FUZZ_CHECK(static_cast<qint64>(sinks[static_cast<std::size_t>(index)]->bytes.size()) ==
                       item.size);
        } else {
            FUZZ_CHECK(!item.savedPath.has_value());
        }
    }
    int open = 0;
    for (const auto& sink : sinks) {
        FUZZ_CHECK(sink->commits <= 1);
        if (!sink->ended()) ++open;
    }
    FUZZ_CHECK(open == running);
    for (const auto& text : sent)
        FUZZ_CHECK(!nlohmann::ordered_json::parse(text, nullptr, false).is_discarded());

    service.clear();
    for (const auto& sink : sinks) FUZZ_CHECK(sink->ended());
    FUZZ_CHECK(service.transfers().isEmpty() && service.pendingOffers().isEmpty());
    return 0;
}
