#include "services/files/file_transfer_service.h"

#include <stdexcept>

namespace pellory {

// Placeholder until the transfer protocol lands: the engine can already bind
// to it. Sending fails loudly; received messages are dropped.
FileTransferService::FileTransferService(QObject* parent) : QObject(parent) {}
FileTransferService::~FileTransferService() = default;

void FileTransferService::bindSession(SendControl sendControl, WaitForBufferLow waitForBufferLow) {
    sendControl_ = std::move(sendControl);
    waitForBufferLow_ = std::move(waitForBufferLow);
}

void FileTransferService::setEnabled(bool enabled) {
    if (enabled_ == enabled) return;
    enabled_ = enabled;
    emit changed();
}

void FileTransferService::handleControlMessage(const OrderedJson&) {}

void FileTransferService::clear() { enabled_ = true; }

QCoro::Task<> FileTransferService::sendFile(QString, QByteArray) {
    throw std::runtime_error("file transfer is not available yet");
    co_return;
}

QCoro::Task<> FileTransferService::sendFileStream(QString, qint64, std::shared_ptr<QIODevice>) {
    throw std::runtime_error("file transfer is not available yet");
    co_return;
}

}  // namespace pellory
