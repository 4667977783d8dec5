#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

namespace pellory {

enum class TransferDirection { Sending, Receiving };
enum class TransferStatus { Active, Completed, Failed, Cancelled };

// One row of the transfer list the screens show.
struct FileTransferItem {
    QString id;    // shared by both peers
    QString name;  // sanitized on the receiving side
    qint64 size = 0;
    TransferDirection direction = TransferDirection::Sending;
    // Bytes handed to the channel (sending) or written (receiving) so far.
    qint64 transferred = 0;
    TransferStatus status = TransferStatus::Active;
    std::optional<QString> savedPath;  // completed received files only
    std::optional<QString> reason;     // why it failed or was cancelled
    // Given by the service when the row is listed, unique within its run:
    // tells rows apart where ids do not (a peer may reuse an id).
    quint64 serial = 0;

    bool operator==(const FileTransferItem&) const = default;

    // transferred / size within 0..1; 1 for an empty file.
    double progress() const {
        if (size <= 0) return 1.0;
        const double p = static_cast<double>(transferred) / static_cast<double>(size);
        return p < 0 ? 0 : (p > 1 ? 1 : p);
    }
    bool active() const { return status == TransferStatus::Active; }
    // Leaves the active state once; later attempts change nothing. True when
    // this call changed the status.
    bool finish(TransferStatus to, std::optional<QString> why = std::nullopt) {
        if (!active()) return false;
        status = to;
        reason = std::move(why);
        return true;
    }

    // For QML: id, name, size, direction ("sending"/"receiving"),
    // transferred, progress, status ("active", "completed", "failed",
    // "cancelled"), savedPath and reason ("" when absent).
    QVariantMap toVariant() const;
};

// An incoming offer waiting for the user's decision.
struct FileOffer {
    QString id;
    QString name;  // sanitized
    qint64 size = 0;
    QString sha;  // announced hex SHA-256, "" when none

    // For QML: id, name, size, sha.
    QVariantMap toVariant() const;
};

QString toString(TransferDirection direction);
QString toString(TransferStatus status);

}  // namespace pellory
