/*
 * Mirrors a FileTransferService's transfer list into rows_, a copy that views read through
 * rowCount, data and roleNames. setService swaps the single connection to the service's changed
 * signal and resyncs at once, so a null service empties the list. sync diffs the service's current
 * list against rows_ by each item's serial. It removes, inserts and updates rows with the matching
 * model signals, and emits countChanged only when the total differs. rowFor builds one whole row
 * as a map for callers outside the model.
 */
#include "features/session/file_transfer_list_model.h"

#include <unordered_set>

#include "services/files/file_transfer_service.h"

namespace pellory {

FileTransferListModel::FileTransferListModel(QObject* parent) : QAbstractListModel(parent) {}

void FileTransferListModel::setService(FileTransferService* files) {
    // Setting the same service again neither reconnects nor resyncs.
    if (files == files_) return;
    // Drops the old service's connection before following the new one; disconnecting an empty
    // connection has no effect.
    disconnect(connection_);
    files_ = files;
    if (files_) {
        connection_ = connect(files_, &FileTransferService::changed, this, [this] { sync(); });
    }
    sync();
}

int FileTransferListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariantMap FileTransferListModel::rowFor(const FileTransferItem& item) {
    QVariantMap row = item.toVariant();
    // Fallback order is the saved path, then the reason, then the status name in capitals; an
    // empty optional and an empty string both fall through to the next.
    QString line = item.savedPath.value_or(QString());
    if (line.isEmpty()) line = item.reason.value_or(QString());
    if (line.isEmpty()) line = toString(item.status).toUpper();
    row.insert(QStringLiteral("statusLine"), line);
    row.insert(QStringLiteral("active"), item.status == TransferStatus::Active);
    row.insert(QStringLiteral("sending"), item.direction == TransferDirection::Sending);
    return row;
}

QVariant FileTransferListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
    const FileTransferItem& item = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case IdRole:
            return item.id;
        case NameRole:
            return item.name;
        case SizeRole:
            return item.size;
        case DirectionRole:
            return toString(item.direction);
        case TransferredRole:
            return item.transferred;
        case ProgressRole:
            return item.progress();
        case StatusRole:
            return toString(item.status);
        case SavedPathRole:
            return item.savedPath.value_or(QString());
        case ReasonRole:
            return item.reason.value_or(QString());
        case StatusLineRole:
            // Goes through rowFor so the statusLine role and the map from rowFor always agree.
            return rowFor(item).value(QStringLiteral("statusLine"));
        case ActiveRole:
            return item.active();
        case SendingRole:
            return item.direction == TransferDirection::Sending;
        default:
            return {};
    }
}

QHash<int, QByteArray> FileTransferListModel::roleNames() const {
    return {
        {IdRole, "transferId"},
        {NameRole, "name"},
        {SizeRole, "size"},
        {DirectionRole, "direction"},
        {TransferredRole, "transferred"},
        {ProgressRole, "progress"},
        {StatusRole, "status"},
        {SavedPathRole, "savedPath"},
        {ReasonRole, "reason"},
        {StatusLineRole, "statusLine"},
        {ActiveRole, "active"},
        {SendingRole, "sending"},
    };
}

void FileTransferListModel::sync() {
    const QList<FileTransferItem> next = files_ ? files_->transfers() : QList<FileTransferItem>();
    const int before = count();

    // The service only adds rows at the top and drops rows anywhere; it
    // never reorders them. So: drop the rows that left, then walk both lists
    // in step, inserting the new rows and refreshing the ones that changed.
    std::unordered_set<quint64> kept;
    kept.reserve(static_cast<std::size_t>(next.size()));
    for (const auto& item : next) kept.insert(item.serial);
    // Walks backwards so that removing a row does not shift the rows still to be checked.
    for (int row = count() - 1; row >= 0; --row) {
        if (kept.contains(rows_[static_cast<std::size_t>(row)].serial)) continue;
        beginRemoveRows({}, row, row);
        rows_.erase(rows_.begin() + row);
        endRemoveRows();
    }
    for (int row = 0; row < next.size(); ++row) {
        const FileTransferItem& item = next[row];
        const auto at = static_cast<std::size_t>(row);
        // Example: with rows_ A,B and next C,A,B, row 0 holds A, not C, so C is inserted there; A
        // and B then line up at rows 1 and 2 and are only compared.
        if (at < rows_.size() && rows_[at].serial == item.serial) {
            // Uses FileTransferItem's equality, so an unchanged item sends no signal.
            if (rows_[at] == item) continue;
            rows_[at] = item;
            emit dataChanged(index(row), index(row));
            continue;
        }
        beginInsertRows({}, row, row);
        rows_.insert(rows_.begin() + row, item);
        endInsertRows();
    }
    // Only when rows were reordered after all: what is left over goes.
    if (rows_.size() > static_cast<std::size_t>(next.size())) {
        beginRemoveRows({}, static_cast<int>(next.size()), count() - 1);
        rows_.resize(static_cast<std::size_t>(next.size()));
        endRemoveRows();
    }
    if (count() != before) emit countChanged();
}

}  // namespace pellory
