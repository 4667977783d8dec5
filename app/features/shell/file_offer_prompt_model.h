#pragma once

#include <QObject>
#include <QString>

#include <optional>

#include "services/files/file_transfer_item.h"

namespace pellory {

class FileTransferService;

// The incoming-file question that sits above every screen. It asks about one
// offer at a time, the oldest first: the next one is asked only after the
// current one was answered, withdrawn or timed out.
class FileOfferPromptModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool open READ open NOTIFY changed)
    Q_PROPERTY(QString offerId READ offerId NOTIFY changed)
    Q_PROPERTY(QString fileName READ fileName NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)

public:
    explicit FileOfferPromptModel(FileTransferService& files, QObject* parent = nullptr);

    bool open() const { return shown_.has_value(); }
    QString offerId() const { return shown_ ? shown_->id : QString(); }
    QString fileName() const { return shown_ ? shown_->name : QString(); }
    QString message() const;

    Q_INVOKABLE void accept();
    Q_INVOKABLE void decline();

signals:
    void changed();

private:
    void refresh();

    FileTransferService& files_;
    std::optional<FileOffer> shown_;
};

}  // namespace pellory
