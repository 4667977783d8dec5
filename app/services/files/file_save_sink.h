#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

#include "services/files/file_save_io.h"

namespace pellory {

// Where the file-transfer service writes one incoming file. Exactly one of
// commit() and abort() ends it; abort() may follow a failed commit().
class ReceiveSink {
public:
    virtual ~ReceiveSink() = default;
    // Appends bytes (buffered: a write error may surface here or at commit).
    virtual void add(const QByteArray& bytes) = 0;
    // Moves the finished file into the download folder; gives its full path.
    virtual QCoro::Task<QString> commit() = 0;
    // Deletes what was written so far. Never throws.
    virtual QCoro::Task<> abort() = 0;
};

// A sink writing to a ".part" file in the temporary folder; throws
// FileSaveError when that file cannot be created.
QCoro::Task<std::unique_ptr<ReceiveSink>> openReceiveSink(const FileSaveEnvironment& environment,
                                                          QString offeredName);

// The file-system sink itself, for callers that need its temporary path.
class FileReceiveSink final : public ReceiveSink {
public:
    // Creates the temporary file (it must not exist yet).
    FileReceiveSink(const FileSaveEnvironment& environment, QString offeredName);

    void add(const QByteArray& bytes) override;
    QCoro::Task<QString> commit() override;
    QCoro::Task<> abort() override;

    const QString& temporaryPath() const { return temporaryPath_; }

private:
    QString commitNow();

    FileSaveEnvironment environment_;
    QString offeredName_;
    QString temporaryPath_;
    QFile file_;
    bool finished_ = false;
};

}  // namespace pellory
