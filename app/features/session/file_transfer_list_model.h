#pragma once

#include <QAbstractListModel>
#include <QMetaObject>
#include <QPointer>
#include <QVariantMap>

#include <vector>

#include "services/files/file_transfer_item.h"

namespace pellory {

class FileTransferService;

// The session's transfer list for the file panel, newest first. After each
// change of the service only the rows that changed are reported (inserted,
// removed, dataChanged), so a busy transfer or a peer's stream of refused
// offers costs the view one delegate per changed row, not a rebuild of every
// row per change.
class FileTransferListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        NameRole,
        SizeRole,
        DirectionRole,
        TransferredRole,
        ProgressRole,
        StatusRole,
        SavedPathRole,
        ReasonRole,
        StatusLineRole,
        ActiveRole,
        SendingRole,
    };

    explicit FileTransferListModel(QObject* parent = nullptr);

    // Follows `files` (none: an empty list).
    void setService(FileTransferService* files);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return static_cast<int>(rows_.size()); }

    // One row as the panel shows it: FileTransferItem::toVariant plus
    // statusLine (where a received file went, else why it ended, else the
    // status in capitals), active and sending.
    static QVariantMap rowFor(const FileTransferItem& item);

signals:
    void countChanged();

private:
    void sync();

    QPointer<FileTransferService> files_;
    QMetaObject::Connection connection_;
    std::vector<FileTransferItem> rows_;
};

}  // namespace pellory
