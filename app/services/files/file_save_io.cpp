/*
 * Performs the file-system steps that put a received file in place. downloadFolder finds or
 * creates the destination folder, and chooseTargetPath picks a free name in it.
 * moveWithoutReplacing then moves the finished temporary file there and never overwrites an
 * existing file. It tries an atomic rename first and falls back to copy-then-delete only when
 * renaming is impossible. Every failure surfaces as FileSaveError through fail.
 */
#include "services/files/file_save_io.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "services/files/received_file_name.h"

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace pellory {
namespace {

// The split decides the fallback: an existing target is an error, while notPossible leads to
// copying.
enum class RenameResult { moved, targetExists, notPossible };

// An atomic rename that fails instead of replacing an existing target.
RenameResult renameWithoutReplacing(const QString& from, const QString& to, QString& error) {
#ifdef Q_OS_WIN
    const std::wstring src = QDir::toNativeSeparators(from).toStdWString();
    const std::wstring dst = QDir::toNativeSeparators(to).toStdWString();
    // With flags 0, MoveFileExW fails when the target exists and does not copy across volumes, so
    // those cases come back as errors.
    if (MoveFileExW(src.c_str(), dst.c_str(), 0)) return RenameResult::moved;
    const DWORD code = GetLastError();
    error = QStringLiteral("rename failed, error %1").arg(code);
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
        return RenameResult::targetExists;
    }
    return RenameResult::notPossible;
#else
    // link() refuses an existing target atomically; the temporary name is
    // removed once the file is in place.
    const QByteArray src = QFile::encodeName(from);
    const QByteArray dst = QFile::encodeName(to);
    // link fails when the target exists, with EEXIST, and across file systems, so the second case
    // reaches the copy fallback.
    if (::link(src.constData(), dst.constData()) == 0) {
        ::unlink(src.constData());
        return RenameResult::moved;
    }
    const int code = errno;
    error = QString::fromLocal8Bit(std::strerror(code));
    return code == EEXIST ? RenameResult::targetExists : RenameResult::notPossible;
#endif
}

[[noreturn]] void fail(const QString& what, const QString& path, const QString& error) {
    throw FileSaveError(QStringLiteral("%1 %2: %3").arg(what, path, error).toStdString());
}

void copyWithoutReplacing(const QString& from, const QString& to) {
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly)) fail("Cannot read", from, source.errorString());
    QFile target(to);
    // NewOnly fails when the target exists, also when it appeared just now.
    if (!target.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        fail("Cannot create", to, target.errorString());
    }
    QByteArray block;
    // The file is read in 1 MiB blocks. read returns an empty block both at the end and on error,
    // which is why the source's error is checked after the loop.
    while (!(block = source.read(1 << 20)).isEmpty()) {
        if (target.write(block) != block.size()) {
            const QString error = target.errorString();
            target.close();
            // The partial target is removed so that no truncated file is left under the final
            // name.
            target.remove();
            fail("Cannot write", to, error);
        }
    }
    if (source.error() != QFileDevice::NoError || !target.flush()) {
        const QString error =
            source.error() != QFileDevice::NoError ? source.errorString() : target.errorString();
        target.close();
        target.remove();
        fail("Cannot copy to", to, error);
    }
    target.close();
}

}  // namespace

FileSaveEnvironment FileSaveEnvironment::system(Clock& clock) {
    return FileSaveEnvironment{
        clock,
        [] { return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation); },
        [] { return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation); },
        [] { return QDir::tempPath(); },
    };
}

QString downloadFolder(const FileSaveEnvironment& environment) {
    QString base = environment.downloadsLocation ? environment.downloadsLocation() : QString();
    if (base.isEmpty() && environment.documentsLocation) base = environment.documentsLocation();
    if (base.isEmpty()) throw FileSaveError("No Downloads or Documents folder is known");
    // The subfolder is appended to whichever base was found first, with Downloads preferred over
    // Documents.
    const QString folder = QDir(base).filePath(QStringLiteral("Pellory"));
    if (!QDir().mkpath(folder)) fail("Cannot create", folder, QStringLiteral("mkpath failed"));
    return folder;
}

QString chooseTargetPath(const QString& folder, const QString& offeredName, std::int64_t nowMs) {
    const QString name =
        QString::fromStdString(sanitizeReceivedFileName(offeredName.toUtf8().toStdString()));
    const QDir dir(folder);
    const QString candidate = dir.filePath(name);
    // exists() follows links; a dangling link still occupies the name.
    if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink()) return candidate;
    // For example, a taken "report.pdf" at nowMs 1234 becomes "1234_report.pdf". This name is not
    // checked again, and moveWithoutReplacing throws if it is also taken.
    return dir.filePath(QStringLiteral("%1_%2").arg(nowMs).arg(name));
}

void moveWithoutReplacing(const QString& from, const QString& to) {
    QString error;
    switch (renameWithoutReplacing(from, to, error)) {
        case RenameResult::moved:
            return;
        case RenameResult::targetExists:
            // fail throws, so this case never falls through to the copy.
            fail("Cannot store", to, QStringLiteral("the file exists"));
        case RenameResult::notPossible:
            break;
    }
    // Another drive or a file system without renames: copy, then delete.
    copyWithoutReplacing(from, to);
    // The result is ignored: the file is already in place, and a leftover source is only a stray
    // temporary file.
    QFile::remove(from);
}

}  // namespace pellory
