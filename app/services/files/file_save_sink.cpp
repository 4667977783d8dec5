/*
 * Writes a received file to a private temporary file and, on commit, moves it into the download
 * folder under a free name. The constructor creates the file, add appends the bytes of each chunk,
 * and exactly one of commit or abort ends it. finished_ guards against writing or committing after
 * either one. abort also removes the temporary file when it is used after a failed commit.
 */
#include "services/files/file_save_sink.h"

#include <QDir>
#include <QRandomGenerator>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/clock.h"

namespace pellory {
namespace {

QString temporaryName(Clock& clock) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(clock.now().time_since_epoch())
            .count();
    // The random part makes a clash between sinks opened in the same microsecond unlikely. If a
    // clash happens anyway, the NewOnly open in the constructor fails.
    const quint32 random = QRandomGenerator::system()->generate();
    // For example, micros 42 and random 255 give "pellory_rx_42_ff.part".
    return QStringLiteral("pellory_rx_%1_%2.part").arg(micros).arg(random, 0, 16);
}

}  // namespace

FileReceiveSink::FileReceiveSink(const FileSaveEnvironment& environment, QString offeredName)
    : environment_(environment), offeredName_(std::move(offeredName)) {
    const QString folder = environment_.tempLocation ? environment_.tempLocation() : QString();
    if (folder.isEmpty()) throw FileSaveError("No temporary folder is known");
    temporaryPath_ = QDir(folder).filePath(temporaryName(environment_.clock));
    file_.setFileName(temporaryPath_);
    // NewOnly: never write through a file or link someone else put there.
    // Owner-only: the temporary folder is shared with every user.
    if (!file_.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                    QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        throw FileSaveError(QStringLiteral("Cannot create %1: %2")
                                .arg(temporaryPath_, file_.errorString())
                                .toStdString());
    }
}

void FileReceiveSink::add(const QByteArray& bytes) {
    if (finished_) throw FileSaveError("The file is already finished");
    // A full disk first shows as a short write that carries no error; the
    // write of the rest then fails with the system's reason.
    qint64 done = 0;
    while (done < bytes.size()) {
        // errno is cleared so that an error left over from an earlier call is not reported as this
        // write's reason.
        errno = 0;
        const qint64 n = file_.write(bytes.constData() + done, bytes.size() - done);
        if (n > 0) {
            done += n;
            continue;
        }
        const int code = errno;
        QString why = file_.errorString();
        // Qt may report no error, or only a generic one. In that case the system's own errno text
        // replaces it.
        if (code != 0 && (file_.error() == QFileDevice::NoError ||
                          why == QLatin1String("Unknown error"))) {
            why = QString::fromLocal8Bit(std::strerror(code));
        }
        throw FileSaveError(
            QStringLiteral("Cannot write %1: %2").arg(temporaryPath_, why).toStdString());
    }
}

QString FileReceiveSink::commitNow() {
    if (finished_) throw FileSaveError("The file is already finished");
    // finished_ is set before anything can fail, so a failed commit cannot be retried and add then
    // throws. Only abort's removal remains useful.
    finished_ = true;
    const bool flushed = file_.flush();
    // The error text is read before close, which can reset it.
    const QString flushError = file_.errorString();
    file_.close();
    if (!flushed || file_.error() != QFileDevice::NoError) {
        throw FileSaveError(
            QStringLiteral("Cannot write %1: %2").arg(temporaryPath_, flushError).toStdString());
    }
    // The file is closed before it is moved, so the copy fallback reads its complete contents.
    const QString folder = downloadFolder(environment_);
    const QString target = chooseTargetPath(folder, offeredName_, environment_.clock.nowMs());
    moveWithoutReplacing(temporaryPath_, target);
    return target;
}

// The work runs synchronously inside the task, and any FileSaveError reaches whoever awaits it.
QCoro::Task<QString> FileReceiveSink::commit() { co_return commitNow(); }

QCoro::Task<> FileReceiveSink::abort() {
    try {
        if (!finished_) {
            finished_ = true;
            file_.close();
        }
        // After a successful move the temporary path no longer exists, so only a leftover file is
        // removed.
        if (QFile::exists(temporaryPath_)) QFile::remove(temporaryPath_);
    } catch (...) {
        // Cleaning up never fails a second time.
    }
    co_return;
}

QCoro::Task<std::unique_ptr<ReceiveSink>> openReceiveSink(const FileSaveEnvironment& environment,
                                                          QString offeredName) {
    co_return std::make_unique<FileReceiveSink>(environment, std::move(offeredName));
}

}  // namespace pellory
